#include "engine_test.h"
#include "fake_interface.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <future>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <pthread.h>

#include "sim_control.h"

using namespace enginetest;
using namespace std::chrono_literals;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

void OtherStatusCallback(_STATUS, _STATUS) {}

// Thread creations to let through before the next one fails with EAGAIN; -1: none fails.
// The engine reaches pthread_create through the dynamic linker, so this program's own
// definition (below) stands in and counts.
std::atomic<int> g_threadsBeforeFailure{-1};

class Exported : public ::testing::Test {
protected:
    void SetUp() override
    {
        Recorder::Get().Reset();
        // The pump finds no device behind the port and ends; no traffic, no reports.
        device.failMap(ENODEV);
    }
    void TearDown() override
    {
        RailFinalize();
        ASSERT_EQ(nullptr, g_pRailModule);
    }
    RCSTATUS Initialize(unsigned long pollInterval = 0)
    {
        return RailInitialize(0x3F8, 0, pollInterval, 1, &Recorder::StatusCallback);
    }
    // RailFinalize, guarded against a hang; the engine needs far less.
    RCSTATUS FinalizeWithinGuard()
    {
        auto result = std::async(std::launch::async, [] { return RailFinalize(); });
        if (result.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "RailFinalize did not return";
            return result.get();
        }
        return result.get();
    }

    vantro::test::ScriptedDevice device;
};

} // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                              void *(*start)(void *), void *arg)
{
    using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    for (int left = g_threadsBeforeFailure.load(); left >= 0;) {
        if (g_threadsBeforeFailure.compare_exchange_weak(left, left - 1)) {
            if (left == 0)
                return EAGAIN;
            break;
        }
    }
    return next(thread, attr, start, arg);
}

TEST_F(Exported, CallsWithoutAModule)
{
    unsigned long dropped = 77;
    EXPECT_EQ(RC_NOT_INITIALIZED, RailEnqueueCommand(0x60, 0, nullptr, 0));
    EXPECT_EQ(RC_NOT_INITIALIZED, RailEnqueueCommand(0, 0, nullptr, 0));  // before the argument check
    EXPECT_EQ(RC_NOT_INITIALIZED, RailClearQueue(&dropped));
    EXPECT_EQ(RC_NOT_INITIALIZED, RailClearQueue(nullptr));
    EXPECT_EQ(77u, dropped);
    EXPECT_EQ(0u, RailFinalize());
    EXPECT_EQ(0u, RailFinalize());
    _RAILHEALTH health;
    health.bytesSent = 5;
    health.pumpRunning = 1;
    EXPECT_EQ(RC_NOT_INITIALIZED, RailGetHealth(&health));
    EXPECT_EQ(0u, health.bytesSent);
    EXPECT_EQ(0, health.pumpRunning);
    EXPECT_EQ(static_cast<RCSTATUS>(EINVAL), RailGetHealth(nullptr));
    char reason[16] = "stale";
    EXPECT_EQ(RC_NOT_INITIALIZED, RailGetLineReason(reason, sizeof reason));
    EXPECT_STREQ("", reason);
    EXPECT_EQ(static_cast<RCSTATUS>(EINVAL), RailGetLineReason(nullptr, sizeof reason));
    reason[0] = 'x';
    EXPECT_EQ(static_cast<RCSTATUS>(EINVAL), RailGetLineReason(reason, 0));
    EXPECT_EQ('x', reason[0]);
}

// The pump that finds no device ends at once; its health tells why, and what still waits.
TEST_F(Exported, HealthTellsTheErrorThatEndedThePump)
{
    CaptureStderr();
    ASSERT_EQ(0u, Initialize());
    _RAILHEALTH health{};
    ASSERT_TRUE(vantro::test::waitUntil(
        [&] { return RailGetHealth(&health) == 0 && !health.pumpRunning; }, 20s));
    EXPECT_EQ(static_cast<RCSTATUS>(ENODEV), health.lastError);
    // The device told no reason of its own: the engine's names the step and the error.
    char reason[256];
    ASSERT_EQ(0u, RailGetLineReason(reason, sizeof reason));
    EXPECT_STREQ("cannot map the UART's ports (No such device)", reason);
    EXPECT_EQ(0u, RailEnqueueCommand(0x60, 0, nullptr, 0));
    EXPECT_EQ(0u, RailEnqueueCommand(0x61, 1, nullptr, 0));
    ASSERT_EQ(0u, RailGetHealth(&health));
    EXPECT_EQ(2u, health.commandsWaiting);
    EXPECT_EQ(0u, health.bytesSent);
    EXPECT_EQ(0u, health.bytesReceived);
    EXPECT_EQ(0u, health.responses);
    CaptureStdout();
    EXPECT_EQ(0u, FinalizeWithinGuard());
    GetCapturedStdout();
    EXPECT_NE(std::string::npos, GetCapturedStderr().find("ERROR: Internal error RCSTATUS 0x13"));
}

TEST_F(Exported, InitializeRefusesMissingArguments)
{
    const struct { unsigned long port, modules; void (*callback)(_STATUS, _STATUS); } cases[] = {
        {0, 1, &Recorder::StatusCallback}, {0x3F8, 0, &Recorder::StatusCallback}, {0x3F8, 1, nullptr},
        {0, 0, nullptr},
        // Counts the poll byte cannot carry: from 64 on it would be a single-module poll.
        {0x3F8, 64, &Recorder::StatusCallback}, {0x3F8, 0xC5, &Recorder::StatusCallback},
        {0x3F8, 1ul << 63, &Recorder::StatusCallback}, {0x3F8, ~0ul, &Recorder::StatusCallback},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(static_cast<RCSTATUS>(EINVAL), RailInitialize(c.port, 0, 0, c.modules, c.callback));
        EXPECT_EQ(nullptr, g_pRailModule);
    }
    EXPECT_EQ(0, device.mapCount() + device.unmapCount());
}

TEST_F(Exported, SixtyThreeModulesAreTheMost)
{
    CaptureStderr();
    EXPECT_EQ(0u, RailInitialize(0x3F8, 0, 0, 63, &Recorder::StatusCallback));
    EXPECT_EQ(0u, FinalizeWithinGuard());
    GetCapturedStderr();
}

// Command words are 32 bits: a wider one is refused like the zero word, not cut to its low bits.
// Wider words exist only where unsigned long has more than 32 bits (not on 32-bit ARM).
TEST_F(Exported, WordsWiderThanThirtyTwoBitsAreRefused)
{
    CaptureStderr();
    ASSERT_EQ(0u, Initialize());
    struct Case { unsigned long word; RCSTATUS result; };
    std::vector<Case> cases{{0xFFFFFFFFul, 0}, {0x10060ul, 0}};
    for (unsigned long long wide : {0x100000000ull, 0x100000060ull, 0x8000000000000020ull, ~0ull})
        if (wide <= std::numeric_limits<unsigned long>::max())
            cases.push_back({static_cast<unsigned long>(wide), EINVAL});
    unsigned long accepted = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(c.result, RailEnqueueCommand(c.word, 0, &Recorder::Completion, 1));
        accepted += c.result == 0;
    }
    unsigned long dropped = 0;
    EXPECT_EQ(0u, RailClearQueue(&dropped));
    EXPECT_EQ(accepted, dropped);
    EXPECT_EQ(0u, FinalizeWithinGuard());
    GetCapturedStderr();
}

TEST_F(Exported, SecondInitializeLeavesTheFirstModule)
{
    CaptureStderr();
    ASSERT_EQ(0u, RailInitialize(0x2F8, 12345, 70, 4, &Recorder::StatusCallback));
    RailModule *first = g_pRailModule;
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(RC_ALREADY_INITIALIZED, Initialize());
    EXPECT_EQ(RC_ALREADY_INITIALIZED, RailInitialize(0, 0, 0, 0, nullptr));  // even when invalid
    EXPECT_EQ(RC_ALREADY_INITIALIZED, RailInitialize(0x3F8, 0, 0, 1, &OtherStatusCallback));
    EXPECT_EQ(first, g_pRailModule);
    EXPECT_EQ(0u, FinalizeWithinGuard());
    EXPECT_EQ("ERROR: Internal error RCSTATUS 0x13\n", GetCapturedStderr());
}

TEST_F(Exported, QueuedCommandsAreDroppedWithoutCompletion)
{
    CaptureStderr();
    CaptureStdout();
    ASSERT_EQ(0u, Initialize());
    EXPECT_EQ(static_cast<RCSTATUS>(EINVAL), RailEnqueueCommand(0, 0, &Recorder::Completion, 1));
    for (unsigned long user = 1; user <= 3; ++user)
        EXPECT_EQ(0u, RailEnqueueCommand(0x150C, user == 2, &Recorder::Completion, user));
    unsigned long dropped = 0;
    EXPECT_EQ(0u, RailClearQueue(&dropped));
    EXPECT_EQ(3u, dropped);
    EXPECT_EQ(0u, RailClearQueue(nullptr));
    for (unsigned long user = 4; user <= 6; ++user)
        EXPECT_EQ(0u, RailEnqueueCommand(0x60, 0, &Recorder::Completion, user));
    EXPECT_EQ(0u, RailEnqueueCommand(0x61, 0, nullptr, 0));
    // No report arrives at all: the stop still returns at once, and drops what waits.
    EXPECT_EQ(0u, FinalizeWithinGuard());
    EXPECT_EQ(nullptr, g_pRailModule);
    EXPECT_TRUE(Recorder::Get().Completions().empty());
    EXPECT_EQ("Bytes sent:     0\nBytes received: 0\nWaited:         0\n", GetCapturedStdout());
    GetCapturedStderr();
    EXPECT_EQ(RC_NOT_INITIALIZED, RailEnqueueCommand(0x60, 0, nullptr, 0));
}

TEST_F(Exported, RestartGivesAWorkingEngineAndKeepsTheLastStatus)
{
    const _STATUS remembered = MakeStatus({0x00, 0x01, 0x80});
    g_lastStatus = remembered;
    CaptureStderr();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(0u, Initialize(round * 10));
        EXPECT_EQ(0u, RailEnqueueCommand(0x60, 0, nullptr, 0));
        unsigned long dropped = 0;
        EXPECT_EQ(0u, RailClearQueue(&dropped));
        EXPECT_EQ(1u, dropped);
        EXPECT_EQ(0u, FinalizeWithinGuard());
        EXPECT_EQ(RC_NOT_INITIALIZED, RailClearQueue(nullptr));
    }
    GetCapturedStderr();
    EXPECT_EQ(StatusBytes(remembered), StatusBytes(g_lastStatus));
}

// The whole road, twice (a restart gives a working engine): the line's start (its probe, a
// solenoid-off), then the commands in queue order once the interface gives clear to send, and
// their completions run on the dispatcher thread with 0 and the user value.
TEST_F(Exported, CommandsGoOutAndCompleteOnTheDispatcherThread)
{
    device.failMap(0);
    std::atomic<bool> clearToSend{false};
    enginetest::FakeInterface iface;
    device.setWriteHook([&](unsigned offset, uint8_t value) { iface.written(offset, value); });
    device.setReader([&](unsigned offset) -> uint8_t {
        const uint8_t value = iface.read(offset);
        return offset == uart::kMsr && !clearToSend ? 0x00 : value;
    });
    device.setDelayHook([](unsigned) { std::this_thread::sleep_for(1ms); });
    static std::atomic<std::thread::id> completionThread;
    struct Completion {
        static void Record(unsigned int result, unsigned long user)
        {
            completionThread = std::this_thread::get_id();
            Recorder::Completion(result, user);
        }
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Recorder::Get().Reset();
        clearToSend = false;
        iface = enginetest::FakeInterface{};
        CaptureStderr();
        ASSERT_EQ(0u, Initialize());
        EXPECT_EQ(0u, RailEnqueueCommand(0x150C, 0, &Completion::Record, 1));
        EXPECT_EQ(0u, RailEnqueueCommand(0x60, 1, &Completion::Record, 2));  // priority: goes first
        clearToSend = true;
        EXPECT_TRUE(vantro::test::waitUntil([&] { return Recorder::Get().Completions().size() == 2; }, 30000ms));
        CaptureStdout();
        EXPECT_EQ(0u, FinalizeWithinGuard());
        GetCapturedStdout();
        EXPECT_EQ("", GetCapturedStderr());
        EXPECT_EQ((std::vector<std::pair<unsigned, unsigned long>>{{0u, 2ul}, {0u, 1ul}}),
                  Recorder::Get().Completions());
        EXPECT_NE(std::this_thread::get_id(), completionThread.load());
        const std::vector<uint8_t> first(iface.bytes.begin(), iface.bytes.begin() + std::min<size_t>(5, iface.bytes.size()));
        EXPECT_EQ((std::vector<uint8_t>{0x81, 0x20, 0x60, 0x15, 0x0C}), first);
    }
}

// A start that fails, at the dispatcher's thread or at the pump's, leaves no engine behind:
// the calls that need one refuse, nothing was mapped, and the next start works.
TEST_F(Exported, FailedStartLeavesNoModuleAndTheNextStartWorks)
{
    const struct {
        const char *what;
        int threadsBefore;  // thread creations that succeed first
        RCSTATUS code;
    } cases[] = {
        {"dispatcher", 0, RC_MAKE(RCFAC_DISPATCHER, EAGAIN)},
        {"pump", 1, RC_MAKE(RCFAC_SERIAL_PORT, EAGAIN)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int mapsBefore = device.mapCount();
        g_threadsBeforeFailure = c.threadsBefore;
        EXPECT_EQ(c.code, Initialize());
        g_threadsBeforeFailure = -1;
        EXPECT_EQ(nullptr, g_pRailModule);
        EXPECT_EQ(RC_NOT_INITIALIZED, RailEnqueueCommand(0x60, 0, &Recorder::Completion, 1));
        _RAILHEALTH health{};
        EXPECT_EQ(RC_NOT_INITIALIZED, RailGetHealth(&health));
        EXPECT_EQ(0u, RailFinalize());
        EXPECT_EQ(mapsBefore, device.mapCount());  // no pump ran

        CaptureStderr();
        ASSERT_EQ(0u, Initialize());
        EXPECT_NE(nullptr, g_pRailModule);
        CaptureStdout();
        EXPECT_EQ(0u, FinalizeWithinGuard());
        GetCapturedStdout();
        GetCapturedStderr();
        EXPECT_EQ(nullptr, g_pRailModule);
    }
    EXPECT_TRUE(Recorder::Get().Completions().empty());
}

namespace {

// A report that calls the exported functions from the dispatcher thread, optionally once a
// stop of the engine is under way on another thread.
class ReentrantCallback : public ICallback {
public:
    explicit ReentrantCallback(bool awaitStop) : m_awaitStop(awaitStop) {}
    RCSTATUS Dispatch() override
    {
        started = true;
        if (m_awaitStop &&
            !vantro::test::waitUntil([] { return g_pRailModule->m_callbackDispatcher.Stopping(); },
                                     30000ms))
            return 0;
        finalize = RailFinalize();
        initialize = RailInitialize(0x3F8, 0, 0, 1, &Recorder::StatusCallback);
        enqueue = RailEnqueueCommand(0x60, 0, nullptr, 0);
        done = true;
        return 0;
    }

    static std::atomic<bool> started, done;
    static std::atomic<RCSTATUS> finalize, initialize, enqueue;

private:
    bool m_awaitStop;
};
std::atomic<bool> ReentrantCallback::started, ReentrantCallback::done;
std::atomic<RCSTATUS> ReentrantCallback::finalize, ReentrantCallback::initialize,
    ReentrantCallback::enqueue;

// Releases every waiting thread at once.
class StartLine {
public:
    void Wait() { while (!m_go) std::this_thread::yield(); }
    void Go() { m_go = true; }

private:
    std::atomic<bool> m_go{false};
};

} // namespace

// A callback may not stop the engine (its thread cannot wait for itself), also while another
// thread is stopping it; refused at once, and a later stop works.
TEST_F(Exported, CallbackCannotStopTheEngineNorDeadlockAStop)
{
    for (const bool duringStop : {false, true}) {
        SCOPED_TRACE(duringStop ? "while another thread stops the engine" : "alone");
        ReentrantCallback::started = ReentrantCallback::done = false;
        CaptureStderr();
        ASSERT_EQ(0u, Initialize());
        ASSERT_EQ(0u, g_pRailModule->ScheduleCallback(new ReentrantCallback(duringStop)));
        ASSERT_TRUE(vantro::test::waitUntil([] { return ReentrantCallback::started.load(); }, 30000ms));
        if (!duringStop) {
            ASSERT_TRUE(vantro::test::waitUntil([] { return ReentrantCallback::done.load(); }, 30000ms));
        }
        EXPECT_EQ(0u, FinalizeWithinGuard());
        GetCapturedStderr();
        EXPECT_TRUE(ReentrantCallback::done);
        EXPECT_EQ(RC_MAKE(RCFAC_DISPATCHER, EDEADLK), ReentrantCallback::finalize.load());
        EXPECT_EQ(RC_ALREADY_INITIALIZED, ReentrantCallback::initialize.load());
        EXPECT_EQ(0u, ReentrantCallback::enqueue.load());  // queued before the stop, then dropped
        EXPECT_EQ(nullptr, g_pRailModule);
    }
}

// Starts and stops from several threads at once: one engine, one pump, stopped once.
TEST_F(Exported, OverlappingStartsAndStopsMakeOneEngine)
{
    constexpr int kThreads = 6;
    auto together = [](const std::function<RCSTATUS()> &call) {
        StartLine line;
        std::vector<RCSTATUS> results(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                line.Wait();
                results[i] = call();
            });
        line.Go();
        for (std::thread &thread : threads)
            thread.join();
        return results;
    };
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        CaptureStderr();
        const auto started = together([this] { return Initialize(); });
        EXPECT_EQ(1, std::count(started.begin(), started.end(), 0u));
        EXPECT_EQ(kThreads - 1, std::count(started.begin(), started.end(), RC_ALREADY_INITIALIZED));
        CaptureStdout();
        const auto stopped = together([] { return RailFinalize(); });
        EXPECT_EQ(kThreads, std::count(stopped.begin(), stopped.end(), 0u));
        EXPECT_EQ(nullptr, g_pRailModule);
        EXPECT_EQ("Bytes sent:     0\nBytes received: 0\nWaited:         0\n", GetCapturedStdout());
        // One pump ran: it found no device and said so once.
        EXPECT_EQ("ERROR: Internal error RCSTATUS 0x13\n", GetCapturedStderr());
    }
}

// Queuing, clearing and reading the line's health from several threads while the engine is
// stopped and started again: each call works on the engine before the stop or gets the
// no-module code.
TEST_F(Exported, QueuingRacingAStopQueuesOrIsRefused)
{
    constexpr int kThreads = 6;
    std::atomic<bool> stopping{false};
    std::atomic<unsigned> unexpected{0}, refused{0}, queued{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            while (!stopping) {
                _RAILHEALTH health;
                const RCSTATUS rc = i % 3 == 0   ? RailClearQueue(nullptr)
                                    : i % 3 == 1 ? RailEnqueueCommand(0x150C, i & 2, &Recorder::Completion, 1)
                                                 : RailGetHealth(&health);
                if (rc == RC_NOT_INITIALIZED)
                    ++refused;
                else if (rc == 0)
                    ++queued;
                else
                    ++unexpected;
            }
        });
    CaptureStderr();
    CaptureStdout();
    for (int round = 0; round < 200; ++round) {
        ASSERT_EQ(0u, Initialize());
        ASSERT_EQ(0u, RailFinalize());
    }
    stopping = true;
    for (std::thread &thread : threads)
        thread.join();
    GetCapturedStdout();
    GetCapturedStderr();
    EXPECT_EQ(0u, unexpected.load());
    EXPECT_GT(refused + queued, 0u);
    EXPECT_TRUE(Recorder::Get().Completions().empty());  // no pump ever sent anything
}
