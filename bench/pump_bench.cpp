// Where the pump thread's CPU time goes on the simulated layout.
//
// Runs the engine in this process against the simulator behind a thin counting device: every
// register access is counted and timed, so the pump thread's CPU time splits into the
// simulated UART's work (done inline, on the pump thread, inside in8/out8) and the pump's own.
// The device has no delay of its own, so the pump sleeps in the platform's delay() as it does
// on the simulated device; this program's delay() stands in front of it through the dynamic
// linker (as a preloaded library would), counts the pump's calls and times each one.
// Phases: idle with polls running, clear to send held, and for comparison a thread that only
// sleeps the back-off's pattern through the same delay(). One JSON object per phase, then one
// with the pump's delays by length while idle.
//
// usage: pump_bench [modules] [seconds]
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "vantro_device.h"
#include "vantro_platform.h"
#include "vantro_sim.h"
#include "vantrocontrol.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Counters {
    std::atomic<long> passes{0};     // modem status reads: one per pass of the pump loop
    std::atomic<long> reads{0};
    std::atomic<long> writes{0};
    std::atomic<long> delays{0};
    std::atomic<long> delayMillis{0};
    std::atomic<long> sleeps{0};       // delays of 1 ms or more: the ones that sleep
    std::atomic<long> accessNanos{0};  // wall time inside the simulator's in8/out8
    std::atomic<long> pumpTid{0};
};
Counters g_counts;
const vantro_device *g_sim = nullptr;

int countingMap(void *, uint64_t base, size_t len, uintptr_t *handle)
{
    g_counts.pumpTid = static_cast<long>(syscall(SYS_gettid));
    return g_sim->map(g_sim->context, base, len, handle);
}
int countingUnmap(void *, uintptr_t handle, size_t len)
{
    return g_sim->unmap(g_sim->context, handle, len);
}
uint8_t countingIn8(void *, uintptr_t port)
{
    const auto start = Clock::now();
    const uint8_t value = g_sim->in8(g_sim->context, port);
    g_counts.accessNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(
                                Clock::now() - start).count();
    ++g_counts.reads;
    if ((port & 7) == 6)
        ++g_counts.passes;
    return value;
}
void countingOut8(void *, uintptr_t port, uint8_t value)
{
    const auto start = Clock::now();
    g_sim->out8(g_sim->context, port, value);
    g_counts.accessNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(
                                Clock::now() - start).count();
    ++g_counts.writes;
}
vantro_device g_counting = {"counting-sim", nullptr, nullptr, countingMap, countingUnmap,
                            countingIn8,    countingOut8, nullptr};

// The pump's delays while idle, by length (0 to 3 ms), in microseconds each.
constexpr unsigned kTimedLengths = 4;
std::mutex g_timedLock;
std::vector<double> g_timed[kTimedLengths];
std::atomic<bool> g_timing{false};

long ownTid()
{
    static thread_local const long tid = static_cast<long>(syscall(SYS_gettid));
    return tid;
}

// Time one thread of this process has run on a CPU, in seconds (the scheduler's own count,
// in nanoseconds, not the clock-tick sampled utime and stime).
double threadCpu(long tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    unsigned long long ns = 0;
    in >> ns;
    return static_cast<double>(ns) / 1e9;
}

void phase(const char *name, double seconds)
{
    const long tid = g_counts.pumpTid;
    const long passes = g_counts.passes, reads = g_counts.reads, writes = g_counts.writes,
               delays = g_counts.delays, delayMillis = g_counts.delayMillis,
               sleeps = g_counts.sleeps, access = g_counts.accessNanos;
    const double cpu0 = threadCpu(tid);
    const auto wall0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = threadCpu(tid) - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    const double n = static_cast<double>(g_counts.passes - passes);
    const double accessSeconds = static_cast<double>(g_counts.accessNanos - access) / 1e9;
    std::printf("{\"phase\": \"%s\", \"seconds\": %.2f, \"pump_cpu_share\": %.5f, "
                "\"passes_per_s\": %.1f, \"reads_per_s\": %.1f, \"writes_per_s\": %.1f, "
                "\"delays_per_s\": %.1f, \"sleeps_per_s\": %.1f, \"delay_ms_per_s\": %.1f, "
                "\"cpu_us_per_pass\": %.2f, \"sim_access_us_per_pass\": %.2f, "
                "\"sim_access_share\": %.5f}\n",
                name, wall, cpu / wall, n / wall,
                static_cast<double>(g_counts.reads - reads) / wall,
                static_cast<double>(g_counts.writes - writes) / wall,
                static_cast<double>(g_counts.delays - delays) / wall,
                static_cast<double>(g_counts.sleeps - sleeps) / wall,
                static_cast<double>(g_counts.delayMillis - delayMillis) / wall,
                n > 0 ? cpu * 1e6 / n : 0.0, n > 0 ? accessSeconds * 1e6 / n : 0.0,
                accessSeconds / wall);
    std::fflush(stdout);
}

// The back-off's sleeps alone: a thread that calls delay() with 0, 1, 2, 3 ms over and over,
// as the pump does between the bytes of a poll's answer, and touches no device.
void sleepPattern(double seconds)
{
    std::atomic<long> tid{0};
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0}, sleeps{0};
    std::thread sleeper([&] {
        tid = ownTid();
        while (!stop) {
            for (unsigned ms = 0; ms < 4; ++ms) {
                delay(ms);
                ++calls;
                sleeps += ms > 0;
            }
        }
    });
    while (tid == 0)
        std::this_thread::yield();
    const double cpu0 = threadCpu(tid);
    const long calls0 = calls, sleeps0 = sleeps;
    const auto wall0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = threadCpu(tid) - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    const double n = static_cast<double>(calls - calls0), slept = static_cast<double>(sleeps - sleeps0);
    stop = true;
    sleeper.join();
    std::printf("{\"phase\": \"sleeps only\", \"seconds\": %.2f, \"cpu_share\": %.5f, "
                "\"delays_per_s\": %.1f, \"sleeps_per_s\": %.1f, \"cpu_us_per_delay\": %.2f, "
                "\"cpu_us_per_sleep\": %.2f}\n",
                wall, cpu / wall, n / wall, slept / wall, n > 0 ? cpu * 1e6 / n : 0.0,
                slept > 0 ? cpu * 1e6 / slept : 0.0);
    std::fflush(stdout);
}

double percentile(std::vector<double> &sorted, double p)
{
    if (sorted.empty())
        return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

// The pump's own delays while it was idle, by length: how long each took, and by how much
// it overshot what was asked for.
void printDelays()
{
    std::lock_guard<std::mutex> guard(g_timedLock);
    std::printf("{\"phase\": \"delays\", \"lengths\": [");
    for (unsigned ms = 0; ms < kTimedLengths; ++ms) {
        std::vector<double> &t = g_timed[ms];
        std::sort(t.begin(), t.end());
        double sum = 0;
        for (double us : t)
            sum += us;
        const double asked = 1000.0 * ms;
        std::printf("%s{\"ms\": %u, \"samples\": %zu, \"mean_us\": %.2f, "
                    "\"overshoot_median_us\": %.2f, \"overshoot_p99_us\": %.2f, "
                    "\"overshoot_max_us\": %.2f}",
                    ms ? ", " : "", ms, t.size(), t.empty() ? 0.0 : sum / static_cast<double>(t.size()),
                    percentile(t, 0.5) - asked, percentile(t, 0.99) - asked,
                    (t.empty() ? 0.0 : t.back()) - asked);
    }
    std::printf("]}\n");
    std::fflush(stdout);
}

void ignoreStatus(_STATUS, _STATUS) {}

} // namespace

// In front of the platform's delay(): the engine's calls come here first.
extern "C" unsigned int delay(unsigned int ms)
{
    using Delay = unsigned int (*)(unsigned int);
    static const Delay platformDelay = reinterpret_cast<Delay>(dlsym(RTLD_NEXT, "delay"));
    if (platformDelay == nullptr) {
        std::fprintf(stderr, "pump_bench: the platform's delay() not found\n");
        std::abort();
    }
    if (ownTid() != g_counts.pumpTid.load())
        return platformDelay(ms);
    ++g_counts.delays;
    g_counts.delayMillis += ms;
    if (ms > 0)
        ++g_counts.sleeps;
    if (!g_timing.load() || ms >= kTimedLengths)
        return platformDelay(ms);
    const auto start = Clock::now();
    const unsigned int rc = platformDelay(ms);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    std::lock_guard<std::mutex> guard(g_timedLock);
    g_timed[ms].push_back(us);
    return rc;
}

int main(int argc, char **argv)
{
    const unsigned long modules = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
    auto &sim = vantro::sim::Simulator::instance();
    sim.setTrainsRunning(false);
    g_sim = vantro_sim_device();
    vantro_platform_set_device(&g_counting);
    if (RailInitialize(0x3F8, 0, 0, modules, ignoreStatus) != 0) {
        std::fprintf(stderr, "RailInitialize failed\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (g_counts.pumpTid == 0) {
        std::fprintf(stderr, "the pump never mapped the ports\n");
        return 1;
    }
    g_timing = true;
    phase("idle", seconds);
    g_timing = false;
    printDelays();
    sim.holdCts(true);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    phase("cts held", seconds);
    sim.holdCts(false);
    sleepPattern(seconds);

    // The engine's statistics go to stdout; keep it to the JSON lines.
    std::fflush(stdout);
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;
    RailFinalize();
    vantro_platform_set_device(nullptr);
    return 0;
}
