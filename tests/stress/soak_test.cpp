// Restarting the engine over and over: no thread, descriptor or memory left behind, and no
// word on the line that nobody queued.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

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
    device.clear();
    // Low bytes 0x30 to 0x57: no first byte, poll or one-byte command is among them, so a word
    // the interface completed from parts of two is never one of these.
    std::map<uint32_t, size_t> accepted;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        ASSERT_EQ(RailInitialize(0x3F8, 0, cycle % 3, 1 + cycle % 16, onStatus), 0u)
            << "cycle " << cycle;
        g_completed = 0;
        for (unsigned i = 0; i < 40; ++i) {
            const uint32_t word = 0x0100 | (0x30 + i);
            ASSERT_EQ(RailEnqueueCommand(word, i % 7 == 0, onComplete, i), 0u);
            ++accepted[word];
        }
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
    // That holds for the first cycle's threads too, which may still be counted before.
    EXPECT_TRUE(vantro::test::waitUntil([&] { return threads() <= threadsBefore; }, 10s))
        << threads() << " threads, " << threadsBefore << " before";
    EXPECT_EQ(descriptors(), fdsBefore);
    // A generous guard only; the measurement is printed.
    EXPECT_LT(slowestStopMs, 10000.0);
    const std::vector<uint32_t> decoded = device.commandWords();
    accepted[0x20] = kCycles + 1;  // each start's solenoid-off, the first cycle's too
    std::map<uint32_t, size_t> counted;
    for (uint32_t word : decoded)
        ++counted[word];
    size_t unqueued = 0;
    for (const auto &[word, count] : counted) {
        const auto it = accepted.find(word);
        const size_t allowed = it == accepted.end() ? 0 : it->second;
        if (count > allowed) {
            ADD_FAILURE() << "decoded " << count << " times, queued " << allowed << ": " << std::hex
                          << word;
            unqueued += count - allowed;
        }
    }
    std::printf("soak: %d restarts, RailFinalize mean %.2f ms, slowest %.2f ms; %zu words "
                "decoded, %zu nobody queued\n",
                kCycles, totalStopMs / kCycles, slowestStopMs, decoded.size(), unqueued);
}

} // namespace

namespace {

std::atomic<unsigned long> g_sent{0};
void onSent(unsigned int, unsigned long) { g_sent.fetch_add(1); }

} // namespace

// A client queuing while another thread starts the engine: every command the engine accepted
// goes out (none is dropped by the start), every other one was refused.
TEST(Soak, CommandsAcceptedWhileTheEngineStartsAreKept)
{
    vantro::stress::FastInterface device;
    constexpr int kRounds = 20;
    unsigned long acceptedTotal = 0;
    for (int round = 0; round < kRounds; ++round) {
        g_sent = 0;
        std::atomic<bool> started{false};
        std::atomic<unsigned long> accepted{0};
        std::thread client([&] {
            // Until the start has returned, and some more after.
            for (unsigned n = 0; !started.load() || n % 64 != 0; ++n) {
                if (RailEnqueueCommand(0x0100 | (0x30 + n % 40), 0, onSent, n) == 0)
                    accepted.fetch_add(1);
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 5)));
        ASSERT_EQ(RailInitialize(0x3F8, 0, 0, 1, onStatus), 0u) << "round " << round;
        started = true;
        client.join();
        EXPECT_TRUE(vantro::test::waitUntil([&] { return g_sent.load() == accepted.load(); }, 60s))
            << "round " << round << ": " << accepted.load() << " accepted, " << g_sent.load()
            << " sent";
        ASSERT_EQ(RailFinalize(), 0u);
        acceptedTotal += accepted.load();
    }
    std::printf("start: %d rounds, %lu commands accepted while starting or just after, all sent\n",
                kRounds, acceptedTotal);
}
