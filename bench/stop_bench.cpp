// Emergency stop on the simulated layout: with 1,000 train commands waiting, the time from
// stop(1) to the stop byte's start on the line.
//
// Each trial queues 1,000 two-byte train commands, lets them flow for a random while, calls
// stop(1) and finds the stop byte in the line trace. Trace times are the moments a byte has
// fully arrived at the interface; the byte went onto the line one frame (11 bits at 2400 baud)
// earlier. Prints one JSON object on stdout.
//
// usage: stop_bench [trials]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vantro.h"
#include "vantro_sim.h"
#include "vantrocontrol.h"

namespace {

constexpr double kFrameMicros = 11.0 * 1e6 / 2400.0;  // 4583.3
constexpr int kWaiting = 1000;

struct TraceByte {
    uint64_t micros;
    bool fromPc;
    unsigned byte;
};

std::vector<TraceByte> readTrace(const std::string &path)
{
    std::vector<TraceByte> bytes;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        TraceByte b{};
        std::string direction, hex;
        if (fields >> b.micros >> direction >> hex) {
            b.fromPc = direction == "TX";
            b.byte = static_cast<unsigned>(std::stoul(hex, nullptr, 16));
            bytes.push_back(b);
        }
    }
    return bytes;
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void ignoreContact(int, int, bool) {}

} // namespace

int main(int argc, char **argv)
{
    const int trials = argc > 1 ? std::atoi(argv[1]) : 30;
    char dir[] = "/tmp/vantro-stop-XXXXXX";
    if (!mkdtemp(dir)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string tracePath = std::string(dir) + "/line.trace";
    auto &sim = vantro::sim::Simulator::instance();
    sim.setTrainsRunning(false);
    sim.traceTo(tracePath);

    if (!initVantro(4, ignoreContact, 0, 0x3F8)) {
        std::fprintf(stderr, "initVantro failed\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::mt19937 random(7);
    std::uniform_int_distribution<int> flow(30, 120);
    std::vector<double> latencies;  // ms, stop(1) to the stop byte's start on the line
    std::vector<double> spacing;    // ms between the starts of the bytes just before the stop
    int afterFirstByte = 0;         // trials where stop(1) came between a command's two bytes
    for (int trial = 0; trial < trials; ++trial) {
        const size_t seen = readTrace(tracePath).size();
        // Train ids 40..79 at speed 0: words 0x28..0x4F, two bytes each, nothing moves.
        for (int i = 0; i < kWaiting; ++i)
            setTrain(40 + i % 40, 0, false, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(flow(random)));
        const uint64_t called = sim.micros();
        stop(1);

        bool found = false;
        for (int wait = 0; wait < 1000 && !found; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const auto trace = readTrace(tracePath);
            std::vector<const TraceByte *> sent;
            for (size_t i = seen; i < trace.size(); ++i)
                if (trace[i].fromPc)
                    sent.push_back(&trace[i]);
            for (size_t i = 0; i < sent.size(); ++i) {
                if (sent[i]->byte != 0x61 || sent[i]->micros < called)
                    continue;
                const double start = static_cast<double>(sent[i]->micros) - kFrameMicros;
                latencies.push_back((start - static_cast<double>(called)) / 1000.0);
                // The byte before it went out after the call: the stop waited for the
                // second byte of the command already on the line.
                if (i >= 1 && static_cast<double>(sent[i - 1]->micros) - kFrameMicros >
                                  static_cast<double>(called))
                    ++afterFirstByte;
                if (i >= 2)
                    spacing.push_back(
                        static_cast<double>(sent[i - 1]->micros - sent[i - 2]->micros) / 1000.0);
                found = true;
                break;
            }
        }
        if (!found) {
            std::fprintf(stderr, "trial %d: no stop byte on the line\n", trial);
            return 1;
        }
        RailClearQueue(nullptr);
        go(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    closeVantro();
    sim.traceTo("");
    unlink(tracePath.c_str());
    rmdir(dir);

    std::printf("{\"trials\": %d, \"waiting\": %d, \"median_ms\": %.3f, \"p90_ms\": %.3f, "
                "\"max_ms\": %.3f, \"min_ms\": %.3f, \"between_bytes\": %d, "
                "\"byte_spacing_ms\": %.3f, \"frame_ms\": %.3f}\n",
                trials, kWaiting, percentile(latencies, 0.5), percentile(latencies, 0.9),
                percentile(latencies, 1.0), percentile(latencies, 0.0), afterFirstByte,
                spacing.empty() ? 0.0 : percentile(spacing, 0.5), kFrameMicros / 1000.0);
    return 0;
}
