// The engine on the tty device over a pseudo-terminal with the synthesised handshake, the
// simulated interface at the far end (a whole-program run, not Google Benchmark).
//
// usage: tty_line_bench [--json]
// Queues 500 two-byte train commands and times their completions: bytes per second on the
// line. Then lets the engine poll 4 modules with an empty queue: the median poll cycle.
#include "pty_interface.h"
#include "vantrocontrol.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_mutex;
std::vector<Clock::time_point> g_completions;

void onCompletion(unsigned int, unsigned long)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_completions.push_back(Clock::now());
}

void onStatus(_STATUS, _STATUS) {}

size_t completions()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_completions.size();
}

} // namespace

int main(int argc, char **argv)
{
    const bool json = argc > 1 && std::strcmp(argv[1], "--json") == 0;
    char pattern[] = "/tmp/vantro-tty-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    const std::string dir = pattern;
    constexpr unsigned kCommands = 500, kModules = 4;
    double bytesPerSecond = 0, cycleMs = 0;
    size_t cycles = 0;
    {
        vantro::test::PtyInterface line(dir + "/line");
        setenv("VANTRO_DEVICE", line.link().c_str(), 1);
        if (RailInitialize(0x3F8, 0, 0, kModules, onStatus) != 0)
            return 1;
        if (!line.waitUntil([&] { return line.polls() > 0; }))
            return 1;
        for (unsigned i = 0; i < kCommands; ++i)
            RailEnqueueCommand(0x0500 | (i % 80 + 1), 0, onCompletion, i);
        if (!line.waitUntil([] { return completions() == kCommands; }, std::chrono::seconds(120)))
            return 1;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            // From the first command's completion to the last: 2 bytes per command after it.
            const double seconds =
                std::chrono::duration<double>(g_completions.back() - g_completions.front()).count();
            bytesPerSecond = 2.0 * (kCommands - 1) / seconds;
        }
        // Polls with an empty queue.
        const size_t pollsBefore = line.polls();
        if (!line.waitUntil([&] { return line.polls() >= pollsBefore + 101; }, std::chrono::seconds(120)))
            return 1;
        const std::vector<vantro::line::Nanos> polls = line.pollTimes();
        std::vector<double> gaps;
        for (size_t i = pollsBefore + 1; i < polls.size(); ++i)
            gaps.push_back((polls[i] - polls[i - 1]) / 1e6);
        std::sort(gaps.begin(), gaps.end());
        cycles = gaps.size();
        cycleMs = gaps[gaps.size() / 2];
        RailFinalize();
    }
    std::string rm = "rm -rf '" + dir + "'";
    if (std::system(rm.c_str()) != 0)
        return 1;
    const double lineMs = (1 + 2 * kModules) * vantro::line::kByteTime / 1e6;
    if (json)
        std::printf("{\"bytes_per_s\": %.2f, \"commands\": %u, \"poll_cycle_ms\": %.3f, "
                    "\"poll_cycles\": %zu, \"poll_line_ms\": %.3f, \"modules\": %u, "
                    "\"cts_delay_us\": %lld}\n",
                    bytesPerSecond, kCommands, cycleMs, cycles, lineMs, kModules,
                    static_cast<long long>(vantro::line::kDefaultProcessing / 1000));
    else
        std::printf("%.1f bytes/s over %u commands; poll cycle of %u modules %.2f ms (line time "
                    "%.2f ms), median of %zu\n",
                    bytesPerSecond, kCommands, kModules, cycleMs, lineMs, cycles);
    return 0;
}
