/*
 * Checks the order in which InterlockedCommandQueue hands out commands and what becomes of those
 * never taken. The tests queue LoggedCommands, which note in a Log when they are completed or
 * destroyed, so dropping a command can be told from completing it. A Log is declared before its
 * queue, because commands still waiting at the queue's destruction write to it.
 */
#include "engine_test.h"

#include <thread>

#include "InterlockedCommandQueue.h"

using namespace enginetest;

namespace {

// Takes commands until the queue is empty and returns their ids in that order. Dequeue passes
// ownership to the caller, hence the delete. The cast relies on the tests queuing nothing but
// LoggedCommands.
std::vector<int> DrainIds(InterlockedCommandQueue &queue)
{
    std::vector<int> ids;
    for (;;) {
        // Non-null at the start, so the loop ends only when Dequeue itself writes null.
        ICommand *command = reinterpret_cast<ICommand *>(1);
        EXPECT_EQ(0u, queue.Dequeue(&command));
        if (!command)
            return ids;
        ids.push_back(static_cast<LoggedCommand *>(command)->Id());
        delete command;
    }
}

} // namespace

TEST(InterlockedCommandQueue, PriorityGoesBeforeEverythingWaiting)
{
    Log log;
    InterlockedCommandQueue queue;
    // Step by step: C goes ahead of A and B, D ahead of C, and E with priority 0 to the end,
    // giving D C A B E.
    const struct { int id; unsigned priority; } queued[] = {
        {'A', 0}, {'B', 0}, {'C', 1}, {'D', 7}, {'E', 0}};
    for (const auto &q : queued)
        EXPECT_EQ(0u, queue.Enqueue(new LoggedCommand(&log, q.id), q.priority));
    EXPECT_EQ((std::vector<int>{'D', 'C', 'A', 'B', 'E'}), DrainIds(queue));
    EXPECT_TRUE(log.completed.empty());
}

TEST(InterlockedCommandQueue, NullArgumentsAndEmptyQueue)
{
    Log log;
    InterlockedCommandQueue queue;
    EXPECT_EQ(EINVAL, queue.Enqueue(nullptr, 0));
    EXPECT_EQ(EINVAL, queue.Enqueue(nullptr, 1));
    EXPECT_EQ(EINVAL, queue.Dequeue(nullptr));
    EXPECT_TRUE(DrainIds(queue).empty());  // empty: 0 and a null command
    EXPECT_EQ(0u, queue.Enqueue(new LoggedCommand(&log, 1), 0));
    EXPECT_EQ(std::vector<int>{1}, DrainIds(queue));
}

TEST(InterlockedCommandQueue, ClearDeletesWithoutCompleting)
{
    for (int waiting : {0, 3, 5000}) {
        for (bool wantCount : {true, false}) {
            SCOPED_TRACE(::testing::Message() << waiting << " waiting, count wanted " << wantCount);
            Log log;
            InterlockedCommandQueue queue;
            for (int i = 0; i < waiting; ++i)
                ASSERT_EQ(0u, queue.Enqueue(new LoggedCommand(&log, i), i % 2));
            // A value no case expects as a count, so a Clear that leaves it unwritten fails even
            // with 0 waiting.
            unsigned long dropped = 12345;
            EXPECT_EQ(0u, queue.Clear(wantCount ? &dropped : nullptr));
            EXPECT_EQ(wantCount ? static_cast<unsigned long>(waiting) : 12345ul, dropped);
            EXPECT_EQ(static_cast<size_t>(waiting), log.destroyed.size());
            EXPECT_TRUE(log.completed.empty());
            EXPECT_TRUE(DrainIds(queue).empty());
        }
    }
}

TEST(InterlockedCommandQueue, DestructionDropsWithoutCompleting)
{
    Log log;
    {
        // The inner scope destroys the queue while the log lives on to be checked.
        InterlockedCommandQueue queue;
        queue.Enqueue(new LoggedCommand(&log, 1), 0);
        queue.Enqueue(new LoggedCommand(&log, 2), 1);
    }
    EXPECT_EQ(2u, log.destroyed.size());
    EXPECT_TRUE(log.completed.empty());
}

TEST(InterlockedCommandQueue, ProducersAndOneConsumerKeepEachProducersOrder)
{
    constexpr int kProducers = 4, kEach = 2000;
    std::vector<Log> logs(kProducers);
    InterlockedCommandQueue queue;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i)
                ASSERT_EQ(0u, queue.Enqueue(new LoggedCommand(&logs[p], p * kEach + i), 0));
        });
    }
    std::vector<int> next(kProducers, 0);
    int taken = 0;
    while (taken < kProducers * kEach) {
        ICommand *command = nullptr;
        ASSERT_EQ(0u, queue.Dequeue(&command));
        // Empty is no error: the producers may just be behind, so the loop ends by count, at 8000.
        if (!command) {
            std::this_thread::yield();
            continue;
        }
        const int id = static_cast<LoggedCommand *>(command)->Id();
        const int p = id / kEach;
        // For id 4003, p is 2 and next[2] must be 3.
        ASSERT_EQ(p * kEach + next[p], id);  // first in, first out per producer
        ++next[p];
        ++taken;
        delete command;
    }
    for (auto &t : producers)
        t.join();
}
