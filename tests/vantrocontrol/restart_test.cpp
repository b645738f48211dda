// Stopping and starting the engine on the simulated layout, with the stop landing in the
// middle of a two-byte command, in the middle of a poll's answer, or wherever polls have got
// to on an otherwise idle line; started again at once or after a pause. The interface must
// decode exactly the words clients queued, and the new engine must work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "RailModule.h"
#include "sim_control.h"
#include "vantro_device.h"
#include "vantro_platform.h"
#include "vantro_sim.h"
#include "vantrocontrol.h"

using namespace std::chrono_literals;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using vantro::test::waitUntil;

namespace {

enum class StopAt { TwoByteCommand, PollAnswer, Anywhere };

// The simulated layout's device, passed through; at the chosen moment the pump thread is
// held until the stop has been asked for, so that the stop lands exactly there.
class StopPoint {
public:
    static void Arm(StopAt at, uint8_t firstByte)
    {
        s_at = at;
        s_firstByte = firstByte;
        s_armed = at != StopAt::Anywhere;
        s_held = false;
        s_lastWrite = 0;
    }
    static bool Held() { return s_held; }
    static const vantro_device *Table() { return &s_table; }

private:
    static const vantro_device &Sim() { return *vantro_sim_device(); }
    static void HoldUntilStopAsked()
    {
        s_armed = false;
        s_held = true;
        waitUntil([] { return g_pRailModule->m_serialPort.StopRequested(); }, 30000ms);
    }
    static int Privilege(void *)
    {
        return Sim().io_privilege ? Sim().io_privilege(Sim().context) : 0;
    }
    static int Map(void *, uint64_t base, size_t len, uintptr_t *handle)
    {
        const int rc = Sim().map(Sim().context, base, len, handle);
        if (rc == 0)
            s_base = *handle;
        return rc;
    }
    static int Unmap(void *, uintptr_t handle, size_t len)
    {
        return Sim().unmap(Sim().context, handle, len);
    }
    static uint8_t In8(void *, uintptr_t port)
    {
        const uint8_t value = Sim().in8(Sim().context, port);
        // The first byte of a poll's answer has been read: the rest is on its way.
        if (s_armed && s_at == StopAt::PollAnswer && port == s_base && s_lastWrite >= 0x80)
            HoldUntilStopAsked();
        return value;
    }
    static void Out8(void *, uintptr_t port, uint8_t value)
    {
        Sim().out8(Sim().context, port, value);
        if (port != s_base)
            return;
        s_lastWrite = value;
        if (s_armed && s_at == StopAt::TwoByteCommand && value == s_firstByte)
            HoldUntilStopAsked();
    }
    static void Delay(void *, unsigned int ms)
    {
        if (Sim().delay)
            Sim().delay(Sim().context, ms);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }

    static inline std::atomic<StopAt> s_at{StopAt::Anywhere};
    static inline std::atomic<uint8_t> s_firstByte{0};
    static inline std::atomic<bool> s_armed{false}, s_held{false};
    static inline std::atomic<uintptr_t> s_base{0};
    static inline std::atomic<uint8_t> s_lastWrite{0};
    static const vantro_device s_table;
};

const vantro_device StopPoint::s_table = {
    "stop-point", nullptr, &StopPoint::Privilege, &StopPoint::Map, &StopPoint::Unmap,
    &StopPoint::In8, &StopPoint::Out8, &StopPoint::Delay,
};

void IgnoreStatus(_STATUS, _STATUS) {}

struct RestartCase {
    const char *what;
    StopAt at;
    bool pause;  // started again after a pause, else at once
};

void PrintTo(const RestartCase &c, std::ostream *os)
{
    *os << c.what;
}

class Restart : public ::testing::TestWithParam<RestartCase> {
protected:
    void SetUp() override
    {
        sim.setMaxStallMillis(50);  // keeps answers from overrunning the UART on a loaded machine
        sim.clearFaults();
        sim.resetLayout();
        vantro_platform_set_device(StopPoint::Table());
    }
    void TearDown() override
    {
        RailFinalize();
        vantro_platform_set_device(nullptr);
    }
    RCSTATUS Start() { return RailInitialize(0x3F8, 0, 0, 4, IgnoreStatus); }
    // RailFinalize, guarded against a hang.
    RCSTATUS Stop()
    {
        auto result = std::async(std::launch::async, [] { return RailFinalize(); });
        if (result.wait_for(30s) != std::future_status::ready)
            ADD_FAILURE() << "RailFinalize did not return";
        return result.get();
    }

    vantro::sim::Simulator &sim = vantro::sim::Simulator::instance();
};

// Train 7 at speed 5 before the stop, train 9 at speed 9 after the restart.
constexpr unsigned long kBefore = 0x0507, kAfter = 0x0909;

TEST_P(Restart, InterfaceDecodesOnlyQueuedWords)
{
    const RestartCase &c = GetParam();
    std::vector<uint32_t> queued;
    CaptureStderr();
    CaptureStdout();
    StopPoint::Arm(StopAt::Anywhere, 0);
    EXPECT_EQ(0u, Start());
    // Some polls go by first, so that the stop meets the line busy.
    EXPECT_TRUE(waitUntil([&] { return sim.state().polls >= 3; }, 30000ms));
    StopPoint::Arm(c.at, static_cast<uint8_t>(kBefore >> 8));
    if (c.at == StopAt::TwoByteCommand) {
        EXPECT_EQ(0u, RailEnqueueCommand(kBefore, 0, nullptr, 0));
        queued.push_back(kBefore);
    }
    if (c.at != StopAt::Anywhere) {
        EXPECT_TRUE(waitUntil([] { return StopPoint::Held(); }, 30000ms));
    }
    EXPECT_EQ(0u, Stop());
    if (c.pause)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(0u, Start());
    EXPECT_EQ(0u, RailEnqueueCommand(kAfter, 0, nullptr, 0));
    queued.push_back(kAfter);
    EXPECT_TRUE(waitUntil([&] { return sim.decodedWords().size() >= queued.size(); }, 30000ms));
    // The new engine goes on polling after its command.
    const uint64_t polls = sim.state().polls;
    EXPECT_TRUE(waitUntil([&] { return sim.state().polls > polls + 2; }, 30000ms));
    EXPECT_EQ(0u, Stop());
    GetCapturedStdout();
    EXPECT_EQ("", GetCapturedStderr());  // no pump ended on an error or panicked
    EXPECT_EQ(queued, sim.decodedWords());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Restart,
    ::testing::Values(RestartCase{"MidTwoByteCommandAtOnce", StopAt::TwoByteCommand, false},
                      RestartCase{"MidTwoByteCommandAfterAPause", StopAt::TwoByteCommand, true},
                      RestartCase{"MidPollAnswerAtOnce", StopAt::PollAnswer, false},
                      RestartCase{"MidPollAnswerAfterAPause", StopAt::PollAnswer, true},
                      RestartCase{"IdleLineAtOnce", StopAt::Anywhere, false},
                      RestartCase{"IdleLineAfterAPause", StopAt::Anywhere, true}),
    [](const ::testing::TestParamInfo<RestartCase> &info) { return std::string(info.param.what); });

// Twenty immediate stop/start pairs on an idle line: every new engine works.
TEST_F(Restart, ImmediatePairsOnAnIdleLineLeaveAWorkingEngine)
{
    StopPoint::Arm(StopAt::Anywhere, 0);
    CaptureStderr();
    CaptureStdout();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(0u, Start());
        const uint64_t polls = sim.state().polls;
        const bool polled = waitUntil([&] { return sim.state().polls > polls + 1; }, 30000ms);
        EXPECT_TRUE(polled);
        EXPECT_EQ(0u, Stop());
        if (!polled)
            break;
    }
    GetCapturedStdout();
    EXPECT_EQ("", GetCapturedStderr());
    EXPECT_TRUE(sim.decodedWords().empty());
}

} // namespace
