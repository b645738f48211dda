// Where the pump thread's CPU time goes on the simulated layout.
//
// Runs the engine in this process against the simulator behind a thin counting device: every
// register access and delay is counted and register accesses are timed, so the pump thread's
// CPU time splits into the simulated UART's work (done inline, on the pump thread, inside
// in8/out8) and the pump's own. Phases: idle with polls running, clear to send held, and for
// comparison a thread that only sleeps the back-off's pattern. One JSON object per phase.
//
// usage: pump_bench [modules] [seconds]
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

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
void countingDelay(void *, unsigned ms)
{
    ++g_counts.delays;
    g_counts.delayMillis += ms;
    struct timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0) {
    }
}

vantro_device g_counting = {"counting-sim", nullptr, nullptr, countingMap, countingUnmap,
                            countingIn8,    countingOut8, countingDelay};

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
               access = g_counts.accessNanos;
    const double cpu0 = threadCpu(tid);
    const auto wall0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = threadCpu(tid) - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    const double n = static_cast<double>(g_counts.passes - passes);
    const double accessSeconds = static_cast<double>(g_counts.accessNanos - access) / 1e9;
    std::printf("{\"phase\": \"%s\", \"seconds\": %.2f, \"pump_cpu_share\": %.5f, "
                "\"passes_per_s\": %.1f, \"reads_per_s\": %.1f, \"writes_per_s\": %.1f, "
                "\"delays_per_s\": %.1f, \"delay_ms_per_s\": %.1f, "
                "\"cpu_us_per_pass\": %.2f, \"sim_access_us_per_pass\": %.2f, "
                "\"sim_access_share\": %.5f}\n",
                name, wall, cpu / wall, n / wall,
                static_cast<double>(g_counts.reads - reads) / wall,
                static_cast<double>(g_counts.writes - writes) / wall,
                static_cast<double>(g_counts.delays - delays) / wall,
                static_cast<double>(g_counts.delayMillis - delayMillis) / wall,
                n > 0 ? cpu * 1e6 / n : 0.0, n > 0 ? accessSeconds * 1e6 / n : 0.0,
                accessSeconds / wall);
    std::fflush(stdout);
}

// The back-off's sleeps alone: a thread that sleeps 0, 1, 2, 3 ms over and over, as the pump
// does between the bytes of a poll's answer, and touches no device.
void sleepPattern(double seconds)
{
    std::atomic<long> tid{0};
    std::atomic<bool> stop{false};
    std::atomic<long> sleeps{0};
    std::thread sleeper([&] {
        tid = static_cast<long>(syscall(SYS_gettid));
        while (!stop) {
            for (unsigned ms = 0; ms < 4; ++ms) {
                struct timespec left = {0, static_cast<long>(ms) * 1000000L};
                while (nanosleep(&left, &left) != 0) {
                }
                ++sleeps;
            }
        }
    });
    while (tid == 0)
        std::this_thread::yield();
    const double cpu0 = threadCpu(tid);
    const long sleeps0 = sleeps;
    const auto wall0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = threadCpu(tid) - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    const double n = static_cast<double>(sleeps - sleeps0);
    stop = true;
    sleeper.join();
    std::printf("{\"phase\": \"sleeps only\", \"seconds\": %.2f, \"cpu_share\": %.5f, "
                "\"delays_per_s\": %.1f, \"cpu_us_per_delay\": %.2f}\n",
                wall, cpu / wall, n / wall, n > 0 ? cpu * 1e6 / n : 0.0);
    std::fflush(stdout);
}

void ignoreStatus(_STATUS, _STATUS) {}

} // namespace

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
    phase("idle", seconds);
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
