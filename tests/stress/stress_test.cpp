// Many client threads against one engine: nothing lost, nothing invented, nothing twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "fast_interface.h"
#include "sim_trace.h"
#include "vantro_sim.h"
#include "sim_control.h"
#include "vantrocontrol.h"

namespace {

using namespace std::chrono_literals;

constexpr unsigned kThreads = 8;
constexpr unsigned kPerThread = 10000;

// A user value names the thread, the command's place in that thread's order and its priority.
unsigned long userValue(unsigned thread, unsigned seq, bool priority)
{
    return (static_cast<unsigned long>(thread) << 20) | (priority ? 1ul << 19 : 0) | seq;
}
unsigned threadOf(unsigned long user) { return static_cast<unsigned>(user >> 20); }
unsigned seqOf(unsigned long user) { return static_cast<unsigned>(user & 0x7FFFF); }
bool priorityOf(unsigned long user) { return (user >> 19) & 1; }

// The command word of a command: never 0; two bytes, the first never a one-byte word or a
// poll byte.
// The clients here queue no solenoid-off: the ones on the line are the line's own, at each
// start and right after each switching word. Checks that, and gives the words without them.
std::vector<uint32_t> clientWords(const std::vector<uint32_t> &line)
{
    std::vector<uint32_t> words;
    for (size_t i = 0; i < line.size(); ++i) {
        const uint32_t high = line[i] >> 8;
        if ((high == 0x21 || high == 0x22) && i + 1 < line.size()) {
            EXPECT_EQ(0x20u, line[i + 1]) << "after word " << i << " (" << std::hex << line[i] << ")";
        }
        if (line[i] != 0x20)
            words.push_back(line[i]);
    }
    return words;
}

uint32_t commandWord(unsigned thread, unsigned seq)
{
    static const std::vector<uint8_t> firstBytes = [] {
        std::vector<uint8_t> bytes;
        for (unsigned b = 1; b < 0x80; ++b) {
            if (b != 0x20 && b != 0x60 && b != 0x61)
                bytes.push_back(static_cast<uint8_t>(b));
        }
        return bytes;
    }();
    const uint8_t first = firstBytes[thread * 15 + (seq >> 8) % 15];
    return static_cast<uint32_t>(first) << 8 | (seq & 0xFF);
}

struct Completion {
    unsigned result;
    unsigned long user;
};

std::mutex g_completionMutex;
std::vector<Completion> g_completions;
std::atomic<unsigned long> g_completionCount{0};
std::atomic<unsigned long> g_statusReports{0};

void onComplete(unsigned int result, unsigned long user)
{
    {
        std::lock_guard<std::mutex> guard(g_completionMutex);
        g_completions.push_back({result, user});
    }
    g_completionCount.fetch_add(1);
}

void onStatus(_STATUS, _STATUS)
{
    g_statusReports.fetch_add(1);
}

TEST(Stress, EightClientsWithPrioritiesPollsAndClearsLoseAndInventNothing)
{
    vantro::stress::FastInterface device;
    g_completions.clear();
    g_completionCount = 0;
    g_statusReports = 0;

    // Timed polls every 2 ms go ahead of the queue, so polls run while the queue is full too.
    ASSERT_EQ(RailInitialize(0x3F8, 0, 2, 4, onStatus), 0u);

    std::atomic<bool> producing{true};
    std::atomic<unsigned long> cleared{0};
    std::atomic<unsigned> enqueueFailures{0}, clearFailures{0};

    std::thread clearer([&] {
        std::mt19937 random(7);
        while (producing.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(1000 + random() % 4000));
            unsigned long dropped = 0;
            if (RailClearQueue(&dropped) != 0)
                clearFailures.fetch_add(1);
            cleared.fetch_add(dropped);
        }
    });

    std::vector<std::thread> producers;
    for (unsigned t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            for (unsigned seq = 0; seq < kPerThread; ++seq) {
                const bool priority = seq % 10 == 3;
                const RCSTATUS rc = RailEnqueueCommand(commandWord(t, seq), priority ? 1 : 0,
                                                       onComplete, userValue(t, seq, priority));
                if (rc != 0) {
                    enqueueFailures.fetch_add(1);
                    std::fprintf(stderr, "enqueue %u/%u: 0x%x\n", t, seq, rc);
                }
                // Paced a little, so that the line carries a good share before a clear.
                if (seq % 8 == 7)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }
    for (std::thread &producer : producers)
        producer.join();
    producing = false;
    clearer.join();

    // What was neither cleared nor sent yet is still on its way out.
    const unsigned long queued = static_cast<unsigned long>(kThreads) * kPerThread;
    const bool drained = vantro::test::waitUntil(
        [&] { return g_completionCount.load() + cleared.load() >= queued; }, 300s);
    unsigned long leftOver = 0;
    EXPECT_EQ(RailClearQueue(&leftOver), 0u);
    ASSERT_EQ(RailFinalize(), 0u);
    ASSERT_TRUE(drained) << g_completionCount.load() << " sent + " << cleared.load()
                         << " cleared of " << queued
                         << ", " << leftOver << " still queued";

    EXPECT_EQ(enqueueFailures.load(), 0u);
    EXPECT_EQ(clearFailures.load(), 0u);
    EXPECT_EQ(leftOver, 0u);
    EXPECT_GT(device.polls(), 0u);

    const std::vector<Completion> completions = g_completions;
    const std::vector<uint32_t> words = clientWords(device.commandWords());

    // Sent plus cleared is what was queued; every completion has a word on the line.
    EXPECT_EQ(completions.size() + cleared.load(), queued);
    ASSERT_EQ(words.size(), completions.size());

    std::set<unsigned long> seen;
    std::map<unsigned, long> lastNormalSeq;
    unsigned priorities = 0;
    for (size_t k = 0; k < completions.size(); ++k) {
        const Completion &c = completions[k];
        const unsigned t = threadOf(c.user), seq = seqOf(c.user);
        ASSERT_EQ(c.result, 0u) << "completion " << k;
        ASSERT_LT(t, kThreads) << "invented user value " << c.user;
        ASSERT_LT(seq, kPerThread) << "invented user value " << c.user;
        ASSERT_EQ(priorityOf(c.user), seq % 10 == 3) << "invented user value " << c.user;
        ASSERT_TRUE(seen.insert(c.user).second) << "completed twice: " << c.user;
        // The k-th command on the line is the k-th one completed: the line and the
        // completions tell the same story.
        ASSERT_EQ(words[k], commandWord(t, seq)) << "word " << k;
        if (priorityOf(c.user)) {
            ++priorities;
            continue;
        }
        auto last = lastNormalSeq.find(t);
        if (last != lastNormalSeq.end()) {
            ASSERT_GT(static_cast<long>(seq), last->second) << "thread " << t << " out of order";
        }
        lastNormalSeq[t] = seq;
    }
    EXPECT_GT(priorities, 0u);
    std::printf("stress: %zu sent, %lu cleared, %lu polls, %lu status reports\n",
                completions.size(), cleared.load(), device.polls(), g_statusReports.load());
}

// The same on the simulated layout, at the real line's pace, so fewer commands: the words
// the simulator's trace shows the PC sending match the completions one for one.
TEST(Stress, ClientsOnTheSimulatedLineMatchTheTrace)
{
    char pattern[] = "/tmp/vantro-stress-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string trace = std::string(pattern) + "/trace";
    vantro::sim::Simulator &sim = vantro::sim::Simulator::instance();
    sim.clearFaults();
    sim.resetLayout();
    sim.traceTo(trace);
    g_completions.clear();
    g_completionCount = 0;

    constexpr unsigned kSimThreads = 4, kSimPerThread = 40;
    ASSERT_EQ(RailInitialize(0x3F8, 0, 0, 2, onStatus), 0u);
    std::atomic<unsigned long> cleared{0};
    std::vector<std::thread> producers;
    for (unsigned t = 0; t < kSimThreads; ++t) {
        producers.emplace_back([&, t] {
            for (unsigned seq = 0; seq < kSimPerThread; ++seq) {
                const bool priority = seq % 10 == 3;
                ASSERT_EQ(RailEnqueueCommand(commandWord(t, seq), priority, onComplete,
                                             userValue(t, seq, priority)),
                          0u);
                std::this_thread::sleep_for(std::chrono::milliseconds(20 + 3 * t));
            }
        });
    }
    std::thread clearer([&] {
        for (int i = 0; i < 2; ++i) {
            std::this_thread::sleep_for(500ms);
            unsigned long dropped = 0;
            EXPECT_EQ(RailClearQueue(&dropped), 0u);
            cleared.fetch_add(dropped);
        }
    });
    for (std::thread &producer : producers)
        producer.join();
    clearer.join();
    const unsigned long queued = kSimThreads * kSimPerThread;
    const bool drained = vantro::test::waitUntil(
        [&] { return g_completionCount.load() + cleared.load() >= queued; }, 120s);
    ASSERT_EQ(RailFinalize(), 0u);
    // A completion means the last byte went to the UART; its line is traced once it is out.
    vantro::test::waitUntil([&] { return sim.lineIdle(); }, 10s);
    sim.traceTo("");
    ASSERT_TRUE(drained) << g_completionCount.load() << " sent + " << cleared.load()
                         << " cleared of " << queued;

    const std::vector<Completion> completions = g_completions;
    const std::vector<uint32_t> words = clientWords(vantro::test::commandWords(vantro::test::readTrace(trace)));
    EXPECT_EQ(completions.size() + cleared.load(), queued);
    ASSERT_EQ(words.size(), completions.size());
    std::set<unsigned long> seen;
    for (size_t k = 0; k < completions.size(); ++k) {
        EXPECT_EQ(completions[k].result, 0u);
        EXPECT_TRUE(seen.insert(completions[k].user).second);
        EXPECT_EQ(words[k], commandWord(threadOf(completions[k].user), seqOf(completions[k].user)))
            << "word " << k;
    }
    std::printf("stress on the simulated line: %zu sent, %lu cleared\n", completions.size(),
                cleared.load());
}

} // namespace
