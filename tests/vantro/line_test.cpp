// Command words of every entry point, seen as bytes on the simulated line.

#include "layout_fixture.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <utility>

using namespace vantro::test;

namespace {

struct LineCase {
    const char *what;
    std::function<int()> call;
    std::vector<std::string> bytes;
};

const LineCase kLineCases[] = {
    {"go", [] { return go(0); }, {"60"}},
    {"go with priority", [] { return go(1); }, {"60"}},
    {"go with negative priority", [] { return go(-1); }, {"60"}},
    {"stop", [] { return stop(0); }, {"61"}},
    {"reset mode on", [] { return setResetMode(true, 0); }, {"00 c0"}},
    {"reset mode off", [] { return setResetMode(false, 0); }, {"00 80"}},
    {"train speed", [] { return setTrain(12, 14, false, 0); }, {"0e 0c"}},
    {"train speed, function on", [] { return setTrain(12, 14, true, 0); }, {"1e 0c"}},
    {"train stop with priority", [] { return setTrain(12, 0, false, 1); }, {"00 0c"}},
    {"train 1 at speed 15", [] { return setTrain(1, 15, false, 0); }, {"0f 01"}},
    {"direction", [] { return changeTrainDirection(12, false, 0); }, {"0f 0c"}},
    {"direction, function on", [] { return changeTrainDirection(12, true, 0); }, {"1f 0c"}},
    {"element straight", [] { return setElement(29, true, 0); }, {"21 1d", "20"}},
    {"element round", [] { return setElement(29, false, 0); }, {"22 1d", "20"}},
    // Train words that equal a one-byte word still go out as two bytes.
    {"train 32 stopped", [] { return setTrain(32, 0, false, 0); }, {"00 20"}},
    {"train 96 stopped", [] { return setTrain(96, 0, false, 0); }, {"00 60"}},
    {"train 97 stopped", [] { return setTrain(97, 0, false, 0); }, {"00 61"}},
    {"train 32 stopped with priority", [] { return setTrain(32, 0, false, 1); }, {"00 20"}},
    {"train 33 stopped", [] { return setTrain(33, 0, false, 0); }, {"00 21"}},
    {"train 32 at speed 1", [] { return setTrain(32, 1, false, 0); }, {"01 20"}},
    {"train 32 stopped, function on", [] { return setTrain(32, 0, true, 0); }, {"10 20"}},
    // The ends of each field.
    {"train 255 at speed 15, function on", [] { return setTrain(255, 15, true, 0); }, {"1f ff"}},
    {"train 0 at speed 1", [] { return setTrain(0, 1, false, 0); }, {"01 00"}},
    {"direction of train 255", [] { return changeTrainDirection(255, true, 0); }, {"1f ff"}},
    {"element 255 straight", [] { return setElement(255, true, 0); }, {"21 ff", "20"}},
    {"element 0 round", [] { return setElement(0, false, 1); }, {"22 00", "20"}},
};

// Values outside their field of the command word, each of which would name another
// command (speed 96 on train 1 would be train 132 at speed 1 with its function on).
const std::pair<const char *, std::function<int()>> kOutOfField[] = {
    {"speed 96", [] { return setTrain(1, 96, false, 0); }},
    {"speed 16", [] { return setTrain(1, 16, false, 0); }},
    {"speed -1", [] { return setTrain(1, -1, false, 1); }},
    {"train 256", [] { return setTrain(256, 0, false, 0); }},
    {"train -1", [] { return setTrain(-1, 5, true, 0); }},
    {"direction of train 256", [] { return changeTrainDirection(256, false, 0); }},
    {"direction of train -1", [] { return changeTrainDirection(-1, true, 1); }},
    {"element 256", [] { return setElement(256, true, 0); }},
    {"element -1", [] { return setElement(-1, false, 1); }},
    {"element 0x2101", [] { return setElement(0x2101, true, 0); }},
};

} // namespace

// Cases run one after another on one engine, each waited for before the next.
TEST_F(LayoutTest, EveryEntryPointPutsItsBytesOnTheLine)
{
    std::vector<std::string> expected;
    for (const LineCase &c : kLineCases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.call(), 1);
        ASSERT_EQ(waitForSentCommands(kHangGuard.count()), 1);
        expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
        ASSERT_EQ(sentOnce(expected.size()), expected);
    }
}

// Refused calls queue nothing, not even setElement's solenoid off: the next command
// is the first on the line.
TEST_F(LayoutTest, IdsAndSpeedsOutsideTheirFieldAreRefused)
{
    for (const auto &[what, call] : kOutOfField) {
        EXPECT_EQ(call(), 0) << what;
        EXPECT_EQ(waitForSentCommands(0), 1) << what;
    }
    ASSERT_EQ(setTrain(3, 2, false, 0), 1);
    ASSERT_EQ(waitForSentCommands(kHangGuard.count()), 1);
    EXPECT_EQ(sentOnce(1), std::vector<std::string>{"02 03"});
}

// The mended words reach the interface as train commands.
TEST_F(LayoutTest, TrainThirtyTwoStoppedStopsTheTrainAndLeavesPowerOn)
{
    ASSERT_EQ(setTrain(32, 5, false, 0), 1);
    ASSERT_EQ(setTrain(32, 0, false, 0), 1);
    ASSERT_EQ(setTrain(97, 0, false, 0), 1);
    ASSERT_EQ(waitForSentCommands(kHangGuard.count()), 1);
    ASSERT_EQ(sentOnce(3), (std::vector<std::string>{"05 20", "00 20", "00 61"}));
    auto has = [](const std::vector<std::string> &state, const std::string &prefix) {
        return std::any_of(state.begin(), state.end(),
                           [&](const std::string &line) { return line.rfind(prefix, 0) == 0; });
    };
    std::vector<std::string> state;
    waitUntil([&] {
        state = control().command("state");
        return has(state, "train 97 ");
    }, kHangGuard);
    EXPECT_TRUE(has(state, "train 32 speed 0 ")) << ::testing::PrintToString(state);
    EXPECT_TRUE(has(state, "train 97 speed 0 ")) << ::testing::PrintToString(state);
    EXPECT_TRUE(has(state, "power on")) << ::testing::PrintToString(state);
}

// With priority the switching word overtakes what waits; solenoid off queues behind it.
// The solenoid-off queued at the back follows the switching word at once (the engine takes it
// forward): the solenoid is not left on while the queue drains.
TEST_F(LayoutTest, SetElementWithPriorityGoesFirstAndSwitchesOffAtOnce)
{
    control().command("cts hold");
    // The line is held, so at most the first word here can already have been
    // taken by the pump; the rest wait in the queue.
    ASSERT_EQ(setTrain(1, 1, false, 0), 1);
    ASSERT_EQ(setTrain(2, 2, false, 0), 1);
    ASSERT_EQ(setTrain(3, 3, false, 0), 1);
    ASSERT_EQ(setElement(29, false, 1), 1);
    control().command("cts release");
    ASSERT_EQ(waitForSentCommands(kHangGuard.count()), 1);
    std::vector<std::string> line = sentOnce(5);
    ASSERT_EQ(line.size(), 5u);
    std::vector<std::string> first = {"01 01", "22 1d", "20", "02 02", "03 03"};
    std::vector<std::string> waited = {"22 1d", "20", "01 01", "02 02", "03 03"};
    EXPECT_TRUE(line == first || line == waited) << ::testing::PrintToString(line);
}

TEST_F(LayoutTest, SetElementWithoutPriorityKeepsQueueOrder)
{
    control().command("cts hold");
    ASSERT_EQ(setTrain(1, 1, false, 0), 1);
    ASSERT_EQ(setTrain(2, 2, false, 0), 1);
    ASSERT_EQ(setElement(29, true, 0), 1);
    ASSERT_EQ(stop(0), 1);
    control().command("cts release");
    ASSERT_EQ(waitForSentCommands(kHangGuard.count()), 1);
    EXPECT_EQ(sentOnce(5), (std::vector<std::string>{"01 01", "02 02", "21 1d", "20", "61"}));
}

TEST_F(LayoutTest, WaitForSentCommandsGivesUpWhileTheLineIsHeldAndResumes)
{
    control().command("cts hold");
    ASSERT_EQ(setTrain(5, 3, false, 0), 1);
    ASSERT_EQ(setTrain(6, 3, false, 0), 1);
    EXPECT_EQ(waitForSentCommands(100), 0);
    EXPECT_EQ(waitForSentCommands(0), 0);
    control().command("cts release");
    EXPECT_EQ(waitForSentCommands(kHangGuard.count()), 1);
    EXPECT_EQ(sentOnce(2), (std::vector<std::string>{"03 05", "03 06"}));
}

// Each completion restarts the idle time: a long run of commands, whose line
// time is well beyond the idle time, is waited for to the end.
TEST_F(LayoutTest, WaitForSentCommandsWaitsAsLongAsTheLineMoves)
{
    const int count = 300; // about 3 s of line time at 2400 baud
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(setTrain(1 + i % 80, i % 15, false, 0), 1);
    EXPECT_EQ(waitForSentCommands(1500), 1);
    EXPECT_EQ(sentOnce(count).size(), static_cast<size_t>(count));
}

// Commands the engine dropped when it stopped are not waited for.
TEST_F(LayoutTest, WaitForSentCommandsForgetsCommandsDroppedByCloseVantro)
{
    const size_t count = 40;
    control().command("cts hold");
    for (size_t i = 0; i < count; ++i)
        ASSERT_EQ(setTrain(2, 1 + i % 14, false, 0), 1);
    // The engine stops its dispatcher at the next report; releasing the line
    // lets the first command produce one.
    int closed = 0;
    std::thread closer([&] { closed = closeVantro(); });
    control().command("cts release");
    closer.join();
    ASSERT_EQ(closed, 1);
    ASSERT_LT(sent().size(), count);
    EXPECT_EQ(waitForSentCommands(0), 1);

    // Counting goes on with the next engine.
    ASSERT_EQ(restart(), 1);
    control().command("cts hold");
    ASSERT_EQ(go(0), 1);
    EXPECT_EQ(waitForSentCommands(0), 0);
    control().command("cts release");
    EXPECT_EQ(waitForSentCommands(kHangGuard.count()), 1);
}

// Layout calls from several threads while the engine stops and starts: once it is stopped
// nothing counts as outstanding (a call refused after a stop takes nothing back from the
// next run's count, which would wrap below zero).
TEST_F(LayoutTest, CallsRacingAStopLeaveNothingOutstanding)
{
    std::atomic<bool> done{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i)
        callers.emplace_back([&, i] {
            while (!done) {
                setTrain(1 + i, 3, false, 0);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(closeVantro(), 1);
        ASSERT_EQ(initVantro(kModules, Reports::record, 0, 0x3F8), 1);
    }
    ASSERT_EQ(closeVantro(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // calls refused meanwhile
    done = true;
    for (std::thread &caller : callers)
        caller.join();
    EXPECT_EQ(waitForSentCommands(0), 1);
}

// Without an engine nothing is queued, and nothing is left to wait for.
TEST(NoEngine, CommandsAreRefusedAndNotCounted)
{
    const std::pair<const char *, std::function<int()>> calls[] = {
        {"go", [] { return go(1); }},
        {"stop", [] { return stop(0); }},
        {"setResetMode", [] { return setResetMode(true, 0); }},
        {"setTrain", [] { return setTrain(32, 0, false, 0); }},
        {"changeTrainDirection", [] { return changeTrainDirection(3, true, 0); }},
        {"setElement", [] { return setElement(29, false, 1); }},
        {"initVantro without modules", [] { return initVantro(0, Reports::record, 0, 0x3F8); }},
        {"initVantro without port", [] { return initVantro(4, Reports::record, 0, 0); }},
    };
    for (const auto &[what, call] : calls)
        EXPECT_EQ(call(), 0) << what;
    EXPECT_EQ(waitForSentCommands(0), 1);
    EXPECT_EQ(closeVantro(), 1);
    EXPECT_EQ(closeVantro(), 1);
}
