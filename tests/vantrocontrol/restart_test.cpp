// Stopping and starting the engine on the simulated layout, with the stop landing in the
// middle of a two-byte command, in the middle of a poll's answer, or wherever polls have got
// to on an otherwise idle line; started again at once or after a pause. The interface must
// decode exactly the words clients queued, and the new engine must work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "RailModule.h"
#include "sim_control.h"
#include "sim_trace.h"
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

namespace {

// Train words whose low byte (the train, 0x30 to 0x5F) no first byte, poll or one-byte
// command shares: a word the interface completes from parts of others can never be one of
// them.
unsigned long HammerWord(unsigned n)
{
    return static_cast<unsigned long>((1 + n % 14) << 8 | (0x30 + n / 14 % 0x30));
}

// Each word's count in `words`.
std::map<uint32_t, size_t> Counted(const std::vector<uint32_t> &words)
{
    std::map<uint32_t, size_t> counts;
    for (uint32_t w : words)
        ++counts[w];
    return counts;
}

// Words decoded more often than they were accepted: the words nobody queued.
size_t Unqueued(const std::vector<uint32_t> &decoded, const std::map<uint32_t, size_t> &accepted,
                std::string *first)
{
    size_t extra = 0;
    for (const auto &[word, count] : Counted(decoded)) {
        const auto it = accepted.find(word);
        const size_t allowed = it == accepted.end() ? 0 : it->second;
        if (count > allowed) {
            extra += count - allowed;
            if (first->empty()) {
                char text[16];
                std::snprintf(text, sizeof text, "%04x", word);
                *first = text;
            }
        }
    }
    return extra;
}

} // namespace

// Start, stop, enqueue, clear and health from six threads at once on the simulated layout,
// for a few seconds: the interface decodes no word that nobody queued, whatever a stop or a
// start met on the line. Checked on the bytes that left the UART (the trace, decoded by the
// interface's grammar) and on what the interface itself decoded.
TEST_F(Restart, HammerOfStartsStopsAndCommandsDecodesOnlyQueuedWords)
{
    StopPoint::Arm(StopAt::Anywhere, 0);
    char dir[] = "/tmp/vantro-hammer-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string trace = std::string(dir) + "/trace";
    sim.traceTo(trace);
    CaptureStderr();
    CaptureStdout();

    constexpr auto kRun = 4s;
    const auto end = std::chrono::steady_clock::now() + kRun;
    std::atomic<unsigned long> starts{0}, healthReads{0}, clears{0};
    std::mutex acceptedMutex;
    std::map<uint32_t, size_t> accepted;
    auto running = [&] { return std::chrono::steady_clock::now() < end; };
    std::vector<std::thread> threads;
    for (int lifecycle = 0; lifecycle < 2; ++lifecycle) {
        threads.emplace_back([&, lifecycle] {
            for (unsigned round = 0; running(); ++round) {
                if ((round + lifecycle) % 2 == 0) {
                    if (Start() == 0)
                        ++starts;
                } else {
                    RailFinalize();
                }
                // Engines that live from no time at all to a few commands' worth.
                std::this_thread::sleep_for(std::chrono::milliseconds(round % 5 == 0 ? 40 : round % 3));
            }
        });
    }
    for (int producer = 0; producer < 2; ++producer) {
        threads.emplace_back([&, producer] {
            for (unsigned n = producer; running(); n += 2) {
                const unsigned long word = HammerWord(n);
                if (RailEnqueueCommand(word, n % 5 == 0, nullptr, 0) == 0) {
                    std::lock_guard<std::mutex> lock(acceptedMutex);
                    ++accepted[static_cast<uint32_t>(word)];
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1 + n % 4));
            }
        });
    }
    threads.emplace_back([&] {
        while (running()) {
            unsigned long dropped = 0;
            if (RailClearQueue(&dropped) == 0)
                ++clears;
            std::this_thread::sleep_for(17ms);
        }
    });
    threads.emplace_back([&] {
        while (running()) {
            _RAILHEALTH health;
            char reason[256];
            if (RailGetHealth(&health) == 0 && RailGetLineReason(reason, sizeof reason) == 0)
                ++healthReads;
            std::this_thread::sleep_for(1ms);
        }
    });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(0u, Stop());
    // What is still on the line reaches the interface and the trace.
    EXPECT_TRUE(waitUntil([&] { return sim.lineIdle(); }, 30000ms));
    std::this_thread::sleep_for(50ms);
    sim.lineIdle();
    GetCapturedStdout();
    const std::string errors = GetCapturedStderr();
    sim.traceTo("");

    const std::vector<uint32_t> traced = vantro::test::commandWords(vantro::test::readTrace(trace));
    const std::vector<uint32_t> decoded = sim.decodedWords();
    std::string firstTraced, firstDecoded;
    const size_t unqueuedTraced = Unqueued(traced, accepted, &firstTraced);
    const size_t unqueuedDecoded = Unqueued(decoded, accepted, &firstDecoded);
    size_t acceptedCount = 0;
    for (const auto &entry : accepted)
        acceptedCount += entry.second;
    std::printf("hammer: %lu starts, %lu clears, %lu health reads; %zu words accepted, "
                "%zu decoded (%zu in the trace), %zu nobody queued\n",
                starts.load(), clears.load(), healthReads.load(), acceptedCount,
                decoded.size(), traced.size(), unqueuedDecoded + unqueuedTraced);
    EXPECT_GT(starts.load(), 0u);
    EXPECT_GT(decoded.size(), 0u);
    EXPECT_EQ(0u, unqueuedTraced) << "first: " << firstTraced;
    EXPECT_EQ(0u, unqueuedDecoded) << "first: " << firstDecoded;
    // No pump ended on an error or panicked.
    EXPECT_EQ(std::string::npos, errors.find("ERROR")) << errors.substr(0, 2000);
    EXPECT_EQ(std::string::npos, errors.find("PANIC")) << errors.substr(0, 2000);
    if (!HasFailure() && !std::getenv("VANTRO_KEEP_HAMMER_TRACE"))
        std::system((std::string("rm -rf '") + dir + "'").c_str());
}
