/*
 * Exercises the callback queue on its own, then the dispatcher that runs queued callbacks on a
 * separate thread. Heap-allocated callbacks are handed over, and a JournalCallback writes its id
 * to a journal when it runs and again when it is destroyed, so order, thread and ownership can be
 * compared afterwards. Queue tests drain on the test's own thread. Dispatcher tests with expected
 * runs poll the journal until the count is reached, then stop the dispatcher before reading the
 * vectors without the lock. A journal is declared before the queue or dispatcher that uses it,
 * because callbacks still write to it while those are being destroyed.
 */
#include "engine_test.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "CallbackDispatcher.h"
#include "InterlockedCallbackQueue.h"
#include "sim_control.h"

using namespace enginetest;
using namespace std::chrono_literals;

namespace {

// Records its run (with the thread it ran on) and its destruction.
struct Journal {
    // Guards the three vectors while the dispatcher thread appends and the test thread polls
    // through Ran().
    std::mutex mutex;
    std::vector<int> ran, destroyed;
    std::vector<std::thread::id> threads;
    size_t Ran()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return ran.size();
    }
};

class JournalCallback : public ICallback {
public:
    JournalCallback(Journal *journal, int id) : m_journal(journal), m_id(id) {}
    // Logging destruction separately from running lets a test tell a dropped callback (destroyed
    // only) from one that ran and was then deleted.
    ~JournalCallback() override
    {
        std::lock_guard<std::mutex> guard(m_journal->mutex);
        m_journal->destroyed.push_back(m_id);
    }
    RCSTATUS Dispatch() override
    {
        std::lock_guard<std::mutex> guard(m_journal->mutex);
        m_journal->ran.push_back(m_id);
        m_journal->threads.push_back(std::this_thread::get_id());
        return 0;
    }

private:
    Journal *m_journal;
    int m_id;
};

// Dequeues until the queue hands back null, running and deleting each callback, since a dequeued
// callback belongs to the caller. The result holds one zero per callback, so only its size means
// anything; the order is read from the journal.
std::vector<int> DrainIds(InterlockedCallbackQueue &queue, unsigned long timeout = 0)
{
    std::vector<int> ids;
    for (;;) {
        // A non-null start value means the loop can end only if DequeueCallback itself writes null
        // for an empty queue.
        ICallback *callback = reinterpret_cast<ICallback *>(1);
        EXPECT_EQ(0u, queue.DequeueCallback(timeout, &callback));
        if (!callback)
            return ids;
        callback->Dispatch();
        delete callback;
        ids.push_back(0);
    }
}

// Generous guard against a hang; the engine's own waits are far shorter.
template <class F> bool ReturnsWithin(std::chrono::seconds guard, F f)
{
    // The async policy matters: a deferred task would never become ready in wait_for. The future's
    // destructor waits for the task, so locals that f captured by reference stay valid even after
    // the guard has run out.
    auto result = std::async(std::launch::async, f);
    return result.wait_for(guard) == std::future_status::ready;
}

} // namespace

TEST(InterlockedCallbackQueue, ArrivalOrderAndEmptyQueue)
{
    Journal journal;
    InterlockedCallbackQueue queue;
    EXPECT_EQ(EINVAL, queue.EnqueueCallback(nullptr));
    EXPECT_EQ(EINVAL, queue.DequeueCallback(0, nullptr));
    EXPECT_TRUE(DrainIds(queue).empty());
    for (int id = 1; id <= 5; ++id)
        EXPECT_EQ(0u, queue.EnqueueCallback(new JournalCallback(&journal, id)));
    EXPECT_EQ(5u, DrainIds(queue, 1).size());
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), journal.ran);
}

TEST(InterlockedCallbackQueue, TimedWaitWithNothingArrivingGivesNoCallback)
{
    InterlockedCallbackQueue queue;
    ICallback *callback = reinterpret_cast<ICallback *>(1);
    EXPECT_EQ(0u, queue.DequeueCallback(1, &callback));
    EXPECT_EQ(nullptr, callback);
}

TEST(InterlockedCallbackQueue, WakeEndsALongWaitWithNoCallback)
{
    InterlockedCallbackQueue queue;
    ICallback *callback = reinterpret_cast<ICallback *>(1);
    RCSTATUS rc = 1;
    // Wake may come before or after this thread starts waiting; the expectations are the same for
    // both. Starting rc at 1 and callback at a non-null value shows that the call wrote both.
    std::thread waiter([&] { rc = queue.DequeueCallback(50, &callback); });
    queue.Wake();
    ASSERT_TRUE(ReturnsWithin(30s, [&] { waiter.join(); }));
    EXPECT_EQ(0u, rc);
    EXPECT_EQ(nullptr, callback);
}

TEST(InterlockedCallbackQueue, DestructionDropsWithoutRunning)
{
    Journal journal;
    {
        // The inner scope destroys the queue while both callbacks are still waiting in it, with
        // the journal left alive to inspect.
        InterlockedCallbackQueue queue;
        queue.EnqueueCallback(new JournalCallback(&journal, 1));
        queue.EnqueueCallback(new JournalCallback(&journal, 2));
    }
    EXPECT_TRUE(journal.ran.empty());
    EXPECT_EQ((std::vector<int>{1, 2}), journal.destroyed);
}

TEST(CallbackDispatcher, StartAndStopCodes)
{
    CallbackDispatcher dispatcher;
    EXPECT_EQ(RC_DISPATCHER_NOT_RUNNING, dispatcher.StopDispatcher());
    EXPECT_EQ(0u, dispatcher.StartDispatcher());
    EXPECT_EQ(RC_DISPATCHER_RUNNING, dispatcher.StartDispatcher());
    EXPECT_EQ(0u, dispatcher.StopDispatcher());
    EXPECT_EQ(RC_DISPATCHER_NOT_RUNNING, dispatcher.StopDispatcher());
    // A stopped dispatcher starts again and still runs reports.
    Journal journal;
    EXPECT_EQ(0u, dispatcher.StartDispatcher());
    EXPECT_EQ(0u, dispatcher.ScheduleCallback(new JournalCallback(&journal, 1)));
    // Waits for the run before stopping, so the test does not depend on what a stop does with
    // reports still queued.
    EXPECT_TRUE(vantro::test::waitUntil([&] { return journal.Ran() == 1; }, 30000ms));
    EXPECT_EQ(0u, dispatcher.StopDispatcher());
}

TEST(CallbackDispatcher, RunsReportsInOrderOnItsOwnThreadAndDeletesThem)
{
    Journal journal;
    CallbackDispatcher dispatcher;
    ASSERT_EQ(0u, dispatcher.StartDispatcher());
    constexpr int kReports = 200;
    for (int id = 0; id < kReports; ++id)
        ASSERT_EQ(0u, dispatcher.ScheduleCallback(new JournalCallback(&journal, id)));
    ASSERT_TRUE(vantro::test::waitUntil([&] { return journal.Ran() == kReports; }, 30000ms));
    // The last report is counted inside Dispatch, before it is deleted, so destroyed is compared
    // only after the stop.
    EXPECT_EQ(0u, dispatcher.StopDispatcher());
    std::vector<int> expected(kReports);
    for (int id = 0; id < kReports; ++id)
        expected[id] = id;
    EXPECT_EQ(expected, journal.ran);
    EXPECT_EQ(expected, journal.destroyed);
    for (const auto &id : journal.threads) {
        EXPECT_NE(std::this_thread::get_id(), id);
        EXPECT_EQ(journal.threads.front(), id);
    }
}

TEST(CallbackDispatcher, StopWithNoReportsDoesNotSleepOutTheWait)
{
    CallbackDispatcher dispatcher;
    ASSERT_EQ(0u, dispatcher.StartDispatcher());
    std::this_thread::sleep_for(10ms);  // let the thread reach its wait (either order works)
    RCSTATUS rc = 1;
    EXPECT_TRUE(ReturnsWithin(30s, [&] { rc = dispatcher.StopDispatcher(); }));
    EXPECT_EQ(0u, rc);
}

TEST(CallbackDispatcher, DestructionStopsARunningDispatcherAndDropsWaitingReports)
{
    Journal journal;
    // The dispatcher is local to the lambda, so its destructor runs under the guard too.
    EXPECT_TRUE(ReturnsWithin(30s, [&] {
        CallbackDispatcher dispatcher;
        dispatcher.StartDispatcher();
    }));
    {
        // Never started, so its report has no thread to run on and can only be dropped by the
        // destructor.
        CallbackDispatcher stopped;
        stopped.ScheduleCallback(new JournalCallback(&journal, 1));
    }
    EXPECT_TRUE(journal.ran.empty());
    EXPECT_EQ(std::vector<int>{1}, journal.destroyed);
}

// A report that queues another report from the dispatcher thread: no lock is held while it runs.
TEST(CallbackDispatcher, ReportsMayScheduleReports)
{
    struct Chain : ICallback {
        Chain(CallbackDispatcher *d, Journal *j, int n) : dispatcher(d), journal(j), left(n) {}
        RCSTATUS Dispatch() override
        {
            {
                // The inner block releases the journal's lock before the next report is scheduled.
                std::lock_guard<std::mutex> guard(journal->mutex);
                journal->ran.push_back(left);
            }
            if (left > 0)
                dispatcher->ScheduleCallback(new Chain(dispatcher, journal, left - 1));
            return 0;
        }
        CallbackDispatcher *dispatcher;
        Journal *journal;
        int left;
    };
    Journal journal;
    CallbackDispatcher dispatcher;
    ASSERT_EQ(0u, dispatcher.StartDispatcher());
    // Starting at 3, each run queues one with left reduced by 1 until 0, giving four runs: 3, 2,
    // 1, 0.
    dispatcher.ScheduleCallback(new Chain(&dispatcher, &journal, 3));
    ASSERT_TRUE(vantro::test::waitUntil([&] { return journal.Ran() == 4; }, 30000ms));
    EXPECT_EQ(0u, dispatcher.StopDispatcher());
    EXPECT_EQ((std::vector<int>{3, 2, 1, 0}), journal.ran);
}
