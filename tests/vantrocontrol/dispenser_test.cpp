#include "engine_test.h"

#include <ctime>

#include "CommandDispenser.h"
#include "InterlockedCommandQueue.h"

using namespace enginetest;

namespace {

constexpr unsigned long kHour = 3600000;  // ms; long enough that no test run gets near it

struct timespec Now()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

struct timespec SecondsFromNow(long seconds)
{
    struct timespec time = Now();
    time.tv_sec += seconds;
    return time;
}

bool operator<(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

class Dispenser : public ::testing::Test {
protected:
    void Make(unsigned long interval, unsigned long modules = 3)
    {
        dispenser.reset(new CommandDispenser(&queue, interval, modules, &Recorder::StatusCallback));
    }
    // 'P' and the poll byte for a poll, else the queued command's id.
    int Next()
    {
        ICommand *command = reinterpret_cast<ICommand *>(1);
        EXPECT_EQ(0u, dispenser->NextCommand(&command));
        if (!command) {
            ADD_FAILURE() << "no command handed out";
            return 0;
        }
        std::unique_ptr<ICommand> owned(command);
        if (auto *logged = dynamic_cast<LoggedCommand *>(command))
            return logged->Id();
        unsigned char poll = 0;
        unsigned long count = 0;
        EXPECT_EQ(0u, command->GetData(&poll, &count, 0));
        return 'P' << 8 | poll;
    }
    void Queue(int id) { ASSERT_EQ(0u, queue.Enqueue(new LoggedCommand(&log, id), 0)); }

    static constexpr int kPoll = 'P' << 8 | 0x83;
    Log log;
    InterlockedCommandQueue queue;
    std::unique_ptr<CommandDispenser> dispenser;
};

} // namespace

TEST_F(Dispenser, WithoutTimedPollingQueuedCommandsGoFirst)
{
    Make(0);
    dispenser->SetLastPollTime({0, 0});
    Queue(1);
    Queue(2);
    EXPECT_EQ(1, Next());
    EXPECT_EQ(0, dispenser->LastPollTime().tv_sec);  // a command leaves the last-poll time
    EXPECT_EQ(2, Next());
    const struct timespec before = Now();
    EXPECT_EQ(kPoll, Next());  // empty queue: a poll of all modules
    EXPECT_FALSE(dispenser->LastPollTime() < before);
    EXPECT_EQ(kPoll, Next());
    EXPECT_TRUE(log.completed.empty());
}

TEST_F(Dispenser, TimedPollGoesAheadOfTheQueueOnceTheIntervalRanOut)
{
    const struct { const char *name; long lastPollFromNow; int expected; } cases[] = {
        {"interval ran out", -3600, kPoll},
        {"interval not yet out", -3590, 'A'},
        {"clock set back", 10, kPoll},  // the unsigned difference wraps to a huge elapsed time
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        queue.Clear(nullptr);
        Make(kHour);
        dispenser->SetLastPollTime(SecondsFromNow(c.lastPollFromNow));
        const struct timespec before = Now();
        Queue('A');
        Queue('B');
        EXPECT_EQ(c.expected, Next());
        if (c.expected == kPoll) {
            // The poll moved the last-poll time to the reading; the queue kept its commands,
            // and the next request, well inside the interval, takes the front command.
            EXPECT_FALSE(dispenser->LastPollTime() < before);
            EXPECT_TRUE(dispenser->LastPollTime() < SecondsFromNow(1));
            EXPECT_EQ('A', Next());
        }
        EXPECT_EQ('B', Next());
    }
}

TEST_F(Dispenser, EmptyQueueAlwaysPollsWhateverTheInterval)
{
    Make(kHour);
    dispenser->SetLastPollTime(Now());
    EXPECT_EQ(kPoll, Next());
    EXPECT_EQ(kPoll, Next());
}

TEST_F(Dispenser, NullOutParameter)
{
    Make(0);
    EXPECT_EQ(EINVAL, dispenser->NextCommand(nullptr));
    EXPECT_EQ(EINVAL, dispenser->CreateStatusPollCommand(nullptr));
    ICommand *poll = nullptr;
    EXPECT_EQ(0u, dispenser->CreateStatusPollCommand(&poll));
    ASSERT_NE(nullptr, poll);
    unsigned long length = 0;
    poll->GetExpectedResponseLength(&length);
    EXPECT_EQ(6u, length);
    delete poll;
}
