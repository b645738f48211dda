// The line's health as libvantro reports it, on the simulated layout.

#include "layout_fixture.h"

#include <vantrocontrol.h>

using namespace vantro::test;

namespace {

_LINEHEALTH health()
{
    _LINEHEALTH h;
    EXPECT_EQ(getLineHealth(&h), 1);
    return h;
}

} // namespace

TEST_F(LayoutTest, HealthCountsTheLineTraffic)
{
    // Polls go out from the start: each answered poll of 4 modules is 1 byte out, 8 in.
    ASSERT_TRUE(waitUntil([] { return health().pollsAnswered >= 2; }, kPatience));
    _LINEHEALTH h = health();
    EXPECT_TRUE(h.pumpRunning);
    EXPECT_EQ(h.lastError, 0u);
    EXPECT_GE(h.bytesSent, h.pollsAnswered);
    EXPECT_GE(h.bytesReceived, 2 * kModules * h.pollsAnswered);

    ASSERT_EQ(setTrain(3, 5, false, 0), 1);
    ASSERT_EQ(waitForSentCommands(kPatience.count()), 1);
    _LINEHEALTH after = health();
    EXPECT_GE(after.bytesSent, h.bytesSent + 2);
    EXPECT_GE(after.bytesReceived, h.bytesReceived);
}

TEST_F(LayoutTest, HealthCountsCommandsWaitingBehindAHeldLine)
{
    control().command("cts hold");
    // What was on its way when the line was held may still go out.
    ASSERT_EQ(waitForSentCommands(kPatience.count()), 1);
    for (int train = 1; train <= 5; ++train)
        ASSERT_EQ(setTrain(train, 1, false, 0), 1);
    _LINEHEALTH h = health();
    EXPECT_GE(h.commandsWaiting, 4u);
    EXPECT_LE(h.commandsWaiting, 5u);
    EXPECT_TRUE(h.pumpRunning);
    control().command("cts release");
    ASSERT_EQ(waitForSentCommands(kPatience.count()), 1);
    EXPECT_EQ(health().commandsWaiting, 0u);
}

TEST_F(LayoutTest, HealthShowsThePumpEndedByARunawayAndItsError)
{
    control().command("inject runaway");
    ASSERT_TRUE(waitUntil([] { return !health().pumpRunning; }, kPatience));
    EXPECT_EQ(health().lastError, RC_SERIAL_FRAMING_ERROR);
    control().command("fault clear");
    // Started again, the engine counts afresh with no error.
    ASSERT_EQ(closeVantro(), 1);
    ASSERT_EQ(restart(), 1);
    _LINEHEALTH h = health();
    EXPECT_TRUE(h.pumpRunning);
    EXPECT_EQ(h.lastError, 0u);
}

TEST_F(LayoutTest, HealthWithoutAnEngineIsZeroAndNullIsRefused)
{
    ASSERT_EQ(closeVantro(), 1);
    _LINEHEALTH h;
    h.bytesSent = 7;
    h.pumpRunning = true;
    EXPECT_EQ(getLineHealth(&h), 0);
    EXPECT_EQ(h.bytesSent, 0u);
    EXPECT_FALSE(h.pumpRunning);
    EXPECT_EQ(getLineHealth(nullptr), 0);
    ASSERT_EQ(restart(), 1);
}
