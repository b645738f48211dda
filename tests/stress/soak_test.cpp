// Restarting the engine over and over: no thread, descriptor or memory left behind.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "fast_interface.h"
#include "sim_control.h"
#include "vantrocontrol.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

size_t countEntries(const char *dir)
{
    DIR *d = opendir(dir);
    if (!d)
        return 0;
    size_t n = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.')
            ++n;
    }
    closedir(d);
    return n;
}
size_t threads() { return countEntries("/proc/self/task"); }
size_t descriptors() { return countEntries("/proc/self/fd"); }  // includes the one opendir holds

std::atomic<unsigned long> g_completed{0};
void onComplete(unsigned int, unsigned long) { g_completed.fetch_add(1); }
void onStatus(_STATUS, _STATUS) {}

TEST(Soak, TwoHundredRestartsWithTrafficLeaveNothingBehind)
{
    vantro::stress::FastInterface device;
    // One cycle first: runtimes start helpers of their own with the first thread (the thread
    // sanitizer's background thread), and those are not the engine's.
    ASSERT_EQ(RailInitialize(0x3F8, 0, 0, 1, onStatus), 0u);
    ASSERT_EQ(RailFinalize(), 0u);
    const size_t threadsBefore = threads();
    const size_t fdsBefore = descriptors();

    constexpr int kCycles = 200;
    double slowestStopMs = 0, totalStopMs = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        ASSERT_EQ(RailInitialize(0x3F8, 0, cycle % 3, 1 + cycle % 16, onStatus), 0u)
            << "cycle " << cycle;
        g_completed = 0;
        for (unsigned i = 0; i < 40; ++i)
            ASSERT_EQ(RailEnqueueCommand(0x0100 | (i % 80 + 1), i % 7 == 0, onComplete, i), 0u);
        // Some traffic has gone out before the stop; the rest is dropped by it.
        ASSERT_TRUE(vantro::test::waitUntil([] { return g_completed.load() >= 10; }, 60s))
            << "cycle " << cycle;
        const auto start = Clock::now();
        ASSERT_EQ(RailFinalize(), 0u) << "cycle " << cycle;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        slowestStopMs = std::max(slowestStopMs, ms);
        totalStopMs += ms;
        ASSERT_EQ(g_pRailModule, nullptr);
    }

    // A joined thread leaves /proc a moment after pthread_join returns: the kernel reaps it.
    EXPECT_TRUE(vantro::test::waitUntil([&] { return threads() == threadsBefore; }, 10s))
        << threads() << " threads, " << threadsBefore << " before";
    EXPECT_EQ(descriptors(), fdsBefore);
    // A generous guard only; the measurement is printed.
    EXPECT_LT(slowestStopMs, 10000.0);
    std::printf("soak: %d restarts, RailFinalize mean %.2f ms, slowest %.2f ms\n", kCycles,
                totalStopMs / kCycles, slowestStopMs);
}

} // namespace
