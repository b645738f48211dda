// Sensor latency on the simulated layout: the time from a contact change in the simulator to
// the client's contact callback (through libvantro), over 200 changes, each at a random moment
// of the poll cycle. Prints one JSON object on stdout.
//
// usage: sensor_bench <modules 1-16>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vantro.h"
#include "vantro_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
// A byte is 11 bits at 2400 baud, so it takes 11 x 1000 / 2400 = 4.583 ms on the line.
constexpr double kFrameMs = 11.0 * 1000.0 / 2400.0;

// Sorts its own copy and reads index p x size, cut to a whole number and held to the last index.
// With 200 values, 0.5 reads index 100 and 0.99 index 198; 1.0 gives 200, held to 199, which is
// the maximum. 0.0 gives the minimum.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The contact callback's record of the change being waited for.
std::mutex g_mutex;
// Written and compared under g_mutex, so the callback cannot match against a half-changed set. The
// -1 values match nothing the bench picks.
int g_wantModule = -1, g_wantContact = -1;
bool g_wantValue = false;
std::atomic<bool> g_arrived{false};
Clock::time_point g_arrival;

void recordContact(int module, int contact, bool value)
{
    // Taken before the lock, so that time spent waiting for the mutex does not count as latency.
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(g_mutex);
    if (module == g_wantModule && contact == g_wantContact && value == g_wantValue &&
        !g_arrived) {
        // Stored before the flag goes up, because the waiting loop reads the flag without the
        // lock. A repeated report finds the flag up and leaves this time alone.
        g_arrival = now;
        g_arrived = true;
    }
}

int sensor(unsigned modules)
{
    constexpr int kChanges = 200;
    auto &sim = vantro::sim::Simulator::instance();
    sim.setTrainsRunning(false);
    if (!initVantro(modules, recordContact, 0, 0x3F8)) {
        std::fprintf(stderr, "initVantro failed\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // One byte plus two for each module: 4 modules make 9 frames, or 41.25 ms.
    const double cycleMs = (1 + 2 * modules) * kFrameMs;
    std::mt19937 random(11);
    std::uniform_int_distribution<unsigned> pickModule(0, modules - 1);
    std::uniform_int_distribution<unsigned> pickContact(1, 16);
    std::uniform_real_distribution<double> phase(0.0, cycleMs);
    std::vector<double> latencies;
    bool on[16][17] = {};
    for (int i = 0; i < kChanges; ++i) {
        const unsigned m = pickModule(random), c = pickContact(random);
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(phase(random)));
        {
            // The expected change is set before the contact moves; otherwise a quick callback
            // would be compared with the previous change and ignored.
            std::lock_guard<std::mutex> lock(g_mutex);
            g_wantModule = static_cast<int>(m);
            g_wantContact = static_cast<int>(c);
            g_wantValue = !on[m][c];
            g_arrived = false;
        }
        const auto changed = Clock::now();
        sim.setContact(m, c, on[m][c] ? vantro::sim::ContactMode::Off
                                      : vantro::sim::ContactMode::On);
        on[m][c] = !on[m][c];
        const auto deadline = changed + std::chrono::seconds(5);
        // The 200 microsecond step does not blur the result, since the callback takes the arrival
        // time itself.
        while (!g_arrived && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (!g_arrived) {
            std::fprintf(stderr, "change %d (module %u contact %u) never reported\n", i, m, c);
            return 1;
        }
        std::lock_guard<std::mutex> lock(g_mutex);
        latencies.push_back(std::chrono::duration<double, std::milli>(g_arrival - changed).count());
    }
    for (unsigned m = 0; m < modules; ++m)
        for (unsigned c = 1; c <= 16; ++c)
            sim.setContact(m, c, vantro::sim::ContactMode::Track);
    closeVantro();
    std::printf("{\"modules\": %u, \"changes\": %d, \"cycle_line_ms\": %.3f, \"median_ms\": %.3f, "
                "\"p99_ms\": %.3f, \"min_ms\": %.3f, \"max_ms\": %.3f}\n",
                modules, kChanges, cycleMs, percentile(latencies, 0.5),
                percentile(latencies, 0.99), percentile(latencies, 0.0),
                percentile(latencies, 1.0));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2) {
        const unsigned long modules = std::strtoul(argv[1], nullptr, 10);
        // Text that is no number parses as 0 and is refused here. The upper bound also keeps
        // module numbers within the 16 rows of on.
        if (modules >= 1 && modules <= 16)
            return sensor(static_cast<unsigned>(modules));
    }
    std::fprintf(stderr, "usage: sensor_bench <modules 1-16>\n");
    return 2;
}
