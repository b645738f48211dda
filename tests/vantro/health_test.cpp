// The line's health as libvantro reports it, on the simulated layout.

#include "layout_fixture.h"

#include <vantrocontrol.h>

#include <cstring>
#include <string>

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
    ASSERT_TRUE(waitUntil([] { return health().pollsAnswered >= 2; }, kHangGuard));
    _LINEHEALTH h = health();
    EXPECT_TRUE(h.pumpRunning);
    EXPECT_EQ(h.lastError, 0u);
    EXPECT_GE(h.bytesSent, h.pollsAnswered);
    EXPECT_GE(h.bytesReceived, 2 * kModules * h.pollsAnswered);

    ASSERT_EQ(setTrain(3, 5, false, 0), 1);
    ASSERT_EQ(waitForSentCommands(kHangGuard.count()), 1);
    _LINEHEALTH after = health();
    EXPECT_GE(after.bytesSent, h.bytesSent + 2);
    EXPECT_GE(after.bytesReceived, h.bytesReceived);
}

TEST_F(LayoutTest, HealthCountsCommandsWaitingBehindAHeldLine)
{
    control().command("cts hold");
    // What was on its way when the line was held may still go out.
    ASSERT_EQ(waitForSentCommands(kHangGuard.count()), 1);
    for (int train = 1; train <= 5; ++train)
        ASSERT_EQ(setTrain(train, 1, false, 0), 1);
    _LINEHEALTH h = health();
    EXPECT_GE(h.commandsWaiting, 4u);
    EXPECT_LE(h.commandsWaiting, 5u);
    EXPECT_TRUE(h.pumpRunning);
    control().command("cts release");
    ASSERT_EQ(waitForSentCommands(kHangGuard.count()), 1);
    EXPECT_EQ(health().commandsWaiting, 0u);
}

TEST_F(LayoutTest, HealthShowsThePumpEndedByARunawayAndItsError)
{
    control().command("inject runaway");
    ASSERT_TRUE(waitUntil([] { return !health().pumpRunning; }, kHangGuard));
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

namespace {

std::string reason()
{
    char text[256];
    EXPECT_EQ(getLineReason(text, sizeof text), 1);
    return text;
}

struct ReasonRow {
    const char *name;
    const char *inject;   // control channel command
    bool quietLineFirst;  // line errors and stray bytes come while clear to send is held
    const char *reason;
};

const ReasonRow kReasonRows[] = {
    {"RunawayUart", "inject runaway", false, "runaway UART"},
    {"PollsIgnored", "polls ignore", false, "no answer to polls"},
    {"FramingError", "inject framing", true, "framing error"},
    {"ParityError", "inject parity", true, "parity error"},
    {"OverrunError", "inject overrun", true, "overrun error"},
    {"StrayByte", "inject stray 55", true, "unexpected byte from the interface"},
};

class LineReason : public LayoutTest, public ::testing::WithParamInterface<ReasonRow> {};

} // namespace

// Each fault that ends the pump leaves its own reason, and the engine still prints its texts.
TEST_P(LineReason, TellsWhatEndedThePump)
{
    const ReasonRow &row = GetParam();
    ASSERT_TRUE(waitUntil([] { return health().pollsAnswered >= 2; }, kHangGuard));
    EXPECT_EQ(reason(), "");
    testing::internal::CaptureStderr();
    if (row.quietLineFirst) {
        control().command("cts hold");
        // The poll under way ends; nothing else goes out.
        const unsigned long sent = health().bytesSent;
        waitUntil([&] { return health().bytesSent != sent; }, std::chrono::milliseconds(500));
    }
    control().command(row.inject);
    ASSERT_TRUE(waitUntil([] { return !health().pumpRunning; }, kHangGuard));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reason(), row.reason);
    EXPECT_NE(err.find("ERROR: Internal error RCSTATUS 0x"), std::string::npos) << err;

    // A stop clears it: the next engine's line is up.
    control().command("fault clear");
    ASSERT_EQ(closeVantro(), 1);
    ASSERT_EQ(restart(), 1);
    EXPECT_EQ(reason(), "");
}

INSTANTIATE_TEST_SUITE_P(Faults, LineReason, ::testing::ValuesIn(kReasonRows),
                         [](const ::testing::TestParamInfo<ReasonRow> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(LayoutTest, ReasonIsCutToTheBufferAndRefusedWithoutOne)
{
    control().command("inject runaway");
    ASSERT_TRUE(waitUntil([] { return !health().pumpRunning; }, kHangGuard));
    char text[8];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(getLineReason(text, 8), 1);
    EXPECT_STREQ(text, "runaway");
    text[0] = 'x';
    EXPECT_EQ(getLineReason(text, 1), 1);
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(getLineReason(text, 0), 0);
    EXPECT_EQ(getLineReason(nullptr, 8), 0);
    control().command("fault clear");

    ASSERT_EQ(closeVantro(), 1);
    std::strcpy(text, "stale");
    EXPECT_EQ(getLineReason(text, sizeof text), 0);
    EXPECT_STREQ(text, "");
    ASSERT_EQ(restart(), 1);
}
