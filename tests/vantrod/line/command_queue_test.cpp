// The daemon's bounded command queue and the feeder that hands it to the engine.

#include "line/command_queue.h"
#include "hang_guard.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

using namespace vantrod;
using namespace std::chrono_literals;
using Kind = LineCommand::Kind;
using Push = CommandQueue::Push;

namespace {

LineCommand train(int id, int step, bool reverse = false, bool function = false)
{
    LineCommand c;
    c.kind = Kind::Train;
    c.id = id;
    c.step = step;
    c.reverse = reverse;
    c.function = function;
    return c;
}

LineCommand halt(int id)
{
    LineCommand c = train(id, 0);
    c.priority = true;
    return c;
}

LineCommand element(int id)
{
    LineCommand c;
    c.kind = Kind::Element;
    c.id = id;
    c.straight = true;
    return c;
}

LineCommand power(bool on)
{
    LineCommand c;
    c.kind = on ? Kind::Go : Kind::Stop;
    c.priority = !on;
    return c;
}

std::string text(const LineCommand &c)
{
    switch (c.kind) {
    case Kind::Go:
        return "go";
    case Kind::Stop:
        return c.priority ? "stop!" : "stop";
    case Kind::Element:
        return "element " + std::to_string(c.id);
    case Kind::Train:
        break;
    }
    return "train " + std::to_string(c.id) + (c.reverse ? " reverse" : "") + " " + std::to_string(c.step) +
           (c.function ? " f" : "") + (c.priority ? " !" : "");
}

// Everything waiting, in the order the feeder would take it.
std::vector<std::string> drain(CommandQueue &q)
{
    std::vector<std::string> out;
    LineCommand c;
    while (q.takeFront(c)) {
        q.handed();
        out.push_back(text(c));
    }
    return out;
}

TEST(CommandQueue, MergesAndOrders)
{
    struct Row {
        const char *name;
        std::vector<LineCommand> pushes;
        std::vector<Push> results;
        std::vector<std::string> taken;
    } rows[] = {
        {"a dragged slider leaves its last setting",
         {train(3, 1), train(5, 2), train(3, 4), train(3, 9, false, true)},
         {Push::Queued, Push::Queued, Push::Merged, Push::Merged},
         {"train 3 9 f", "train 5 2"}},
        {"two direction changes cancel, one stays",
         {train(3, 0, true), train(3, 5, true), train(4, 0, true), train(4, 6)},
         {Push::Queued, Push::Merged, Push::Queued, Push::Merged},
         {"train 3 5", "train 4 reverse 6"}},
        {"a halt takes the waiting setting's place and keeps its direction change",
         {element(1), train(3, 7, true), halt(3)},
         {Push::Queued, Push::Queued, Push::Merged},
         {"train 3 reverse 0 !", "element 1"}},
        {"the stop goes first and a go still waiting goes",
         {train(3, 5), power(true), halt(4), power(false), power(false)},
         {Push::Queued, Push::Queued, Push::Queued, Push::Queued, Push::Merged},
         {"stop!", "train 4 0 !", "train 3 5"}},
        {"a go after the stop waits behind it",
         {power(false), power(true), power(true)},
         {Push::Queued, Push::Queued, Push::Merged},
         {"stop!", "go"}},
        {"elements are not merged",
         {element(2), element(2)},
         {Push::Queued, Push::Queued},
         {"element 2", "element 2"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        CommandQueue q;
        std::vector<Push> results;
        for (const LineCommand &c : r.pushes)
            results.push_back(q.push(c));
        EXPECT_EQ(results, r.results);
        EXPECT_EQ(drain(q), r.taken);
        EXPECT_EQ(q.bytes(), 0u);
    }
}

TEST(CommandQueue, BoundRefusesAllButStopsAndHaltsAndMergesStillTake)
{
    CommandQueue q;
    ASSERT_EQ(q.bound(), 436u);  // 2 s at 2400 baud, 11 bits a byte
    ASSERT_EQ(q.push(train(1, 3)), Push::Queued);
    size_t elements = 0;
    while (q.push(element(9)) == Push::Queued)
        ++elements;
    EXPECT_EQ(elements, (436u - 2) / 3);
    EXPECT_EQ(q.push(train(2, 1)), Push::Queued);  // the last two bytes
    EXPECT_EQ(q.bytes(), q.bound());
    EXPECT_EQ(q.push(train(4, 1)), Push::Full);
    EXPECT_EQ(q.push(power(true)), Push::Full);
    EXPECT_EQ(q.refused(), 3u);  // the element that did not fit, train 4, the go
    // A waiting train's newer setting still replaces it; a flood of them grows nothing.
    for (int k = 0; k < 10000; ++k)
        ASSERT_EQ(q.push(train(1, k % 15)), Push::Merged);
    EXPECT_LE(q.highWater(), q.bound());
    EXPECT_EQ(q.push(halt(7)), Push::Queued);
    EXPECT_EQ(q.push(power(false)), Push::Queued);
    std::vector<std::string> taken = drain(q);
    ASSERT_EQ(taken.size(), elements + 4);
    EXPECT_EQ(taken[0], "stop!");
    EXPECT_EQ(taken[1], "train 7 0 !");
    EXPECT_EQ(taken[2], "train 1 " + std::to_string(9999 % 15));
    // Closed for the drain: nothing more is taken but the stop, which drops everything
    // that waits: nothing older goes out after it.
    q.push(train(2, 5));
    q.push(element(3));
    q.push(halt(8));
    q.close();
    EXPECT_EQ(q.push(train(5, 1)), Push::Closed);
    EXPECT_EQ(q.push(halt(6)), Push::Closed);
    EXPECT_EQ(q.push(power(true)), Push::Closed);
    EXPECT_EQ(q.push(power(false)), Push::Queued);
    EXPECT_EQ(q.push(power(false)), Push::Merged);
    EXPECT_EQ(drain(q), std::vector<std::string>{"stop!"});
    EXPECT_EQ(q.bytes(), 0u);
}

// An engine whose count of waiting commands the test sets.
class FakeEngine : public CommandSink {
public:
    size_t waiting() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_;
    }
    bool awaitIdle(std::chrono::milliseconds upTo) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, upTo, [&] { return waiting_ == 0; });
    }
    void issue(const LineCommand &c) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        issued_.push_back(text(c));
        changed_.notify_all();
    }
    unsigned long pollsAnswered() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return polls_;
    }
    // With the polls held, a poll ends only when the test says so.
    bool awaitPollEnding(unsigned long mark, std::chrono::milliseconds upTo) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ++pollWaits_;
        changed_.notify_all();
        return changed_.wait_for(lock, upTo, [&] { return !pollsHeld_ || polls_ != mark; });
    }
    void holdPolls(bool held)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pollsHeld_ = held;
        changed_.notify_all();
    }
    void answerPoll()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++polls_;
        changed_.notify_all();
    }
    // Waits (hang guard) until the feeder waited for a poll twice more from now: once
    // more after the wait under way, if any.
    void pollWaitedTwice()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const size_t n = pollWaits_ + 2;
        changed_.wait_for(lock, vantro::test::kHangGuard, [&] { return pollWaits_ >= n; });
    }
    std::vector<std::string> issuedNow()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return issued_;
    }
    void setWaiting(size_t n)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_ = n;
        changed_.notify_all();
    }
    // Waits (hang guard) until n commands were issued; all of them.
    std::vector<std::string> issued(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, vantro::test::kHangGuard, [&] { return issued_.size() >= n; });
        return issued_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t waiting_ = 0;
    unsigned long polls_ = 0;
    bool pollsHeld_ = false;
    size_t pollWaits_ = 0;
    std::vector<std::string> issued_;
};

TEST(CommandFeeder, GivesOneAtATimeAndPriorityOvertakesWithoutBeingUndone)
{
    CommandQueue q;
    FakeEngine engine;
    CommandFeeder feeder(q, engine);
    feeder.start();
    q.push(power(true));
    ASSERT_EQ(engine.issued(1).size(), 1u);
    // The go still waits in the engine: the next command stays here, the stop does not,
    // and the stop is given again behind the go it overtook.
    engine.setWaiting(1);
    q.push(train(3, 5));
    q.push(power(false));
    EXPECT_EQ(engine.issued(3), (std::vector<std::string>{"go", "stop!", "stop"}));
    EXPECT_EQ(q.size(), 1u);
    engine.setWaiting(0);
    EXPECT_EQ(engine.issued(4).back(), "train 3 5");
    // Train 3's speed waits in the engine: its halt is given again behind it, train 4's not
    // (a second halt since the last poll waits for the line).
    engine.setWaiting(1);
    q.push(halt(3));
    q.push(halt(4));
    EXPECT_EQ(engine.issued(6), (std::vector<std::string>{"go", "stop!", "stop", "train 3 5", "train 3 0 !",
                                                          "train 3 0"}));
    engine.setWaiting(0);
    EXPECT_EQ(engine.issued(7).back(), "train 4 0 !");
    feeder.stop();
    EXPECT_EQ(q.size(), 0u);
}

// A poll goes out between any two commands: the next waits in the daemon's queue (and
// takes newer settings) until the poll after the last one ends; the first halt and the
// first stop since that poll go at once, a second halt waits for the poll as well.
TEST(CommandFeeder, LeavesRoomForAPollAfterEachCommand)
{
    CommandQueue q;
    FakeEngine engine;
    engine.holdPolls(true);
    CommandFeeder feeder(q, engine, 5ms);
    feeder.start();
    q.push(train(1, 3));
    ASSERT_EQ(engine.issued(1).size(), 1u);
    q.push(train(2, 4));
    engine.pollWaitedTwice();  // the line is free, the poll not ended
    q.push(train(2, 9));  // replaces the setting while the poll runs
    q.push(halt(5));
    EXPECT_EQ(engine.issued(2), (std::vector<std::string>{"train 1 3", "train 5 0 !"}));
    q.push(halt(6));
    engine.pollWaitedTwice();
    q.push(power(false));
    EXPECT_EQ(engine.issued(3).back(), "stop!");
    engine.pollWaitedTwice();
    EXPECT_EQ(engine.issuedNow().size(), 3u);
    engine.answerPoll();
    EXPECT_EQ(engine.issued(4).back(), "train 6 0 !");
    engine.pollWaitedTwice();
    EXPECT_EQ(engine.issuedNow().size(), 4u);
    engine.answerPoll();
    EXPECT_EQ(engine.issued(5).back(), "train 2 9");
    feeder.stop();
}

} // namespace
