// Stopping and starting the engine on the simulated layout, with the stop landing in the
// middle of a two-byte command, in the middle of a poll's answer, or wherever polls have got
// to on an otherwise idle line; started again at once or after a pause. The interface must
// decode exactly the words clients queued, each start's solenoid-off before them, and the new
// engine must work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "RailModule.h"
#include "command_decoder.h"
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

// RailFinalize, guarded against a hang.
RCSTATUS FinalizeWithinGuard()
{
    auto result = std::async(std::launch::async, [] { return RailFinalize(); });
    if (result.wait_for(30s) != std::future_status::ready)
        ADD_FAILURE() << "RailFinalize did not return";
    return result.get();
}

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
    RCSTATUS Stop() { return FinalizeWithinGuard(); }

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
    // The stop finished the command under way; each start sent its solenoid-off first.
    std::vector<uint32_t> expected = {0x20};
    if (c.at == StopAt::TwoByteCommand)
        expected.push_back(kBefore);
    expected.push_back(0x20);
    expected.push_back(kAfter);
    EXPECT_EQ(expected, sim.decodedWords());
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
    // Nothing but each start's solenoid-off.
    EXPECT_EQ(std::vector<uint32_t>(20, 0x20), sim.decodedWords());
}

} // namespace

namespace {

constexpr uint8_t kProbe = 0x84;  // the poll of 4 modules, each start's first byte

// The simulated layout's device, passed through; right after the data register is written with
// the armed byte, an action runs on the pump thread (the byte is then on its way).
class AfterByte {
public:
    static void Arm(uint8_t byte, std::function<void()> action)
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_byte = byte;
        s_action = std::move(action);
        s_done = false;
    }
    static bool Done() { return s_done; }
    static const vantro_device *Table() { return &s_table; }

private:
    static const vantro_device &Sim() { return *vantro_sim_device(); }
    static int Privilege(void *) { return Sim().io_privilege ? Sim().io_privilege(Sim().context) : 0; }
    static int Map(void *, uint64_t base, size_t len, uintptr_t *handle)
    {
        const int rc = Sim().map(Sim().context, base, len, handle);
        if (rc == 0)
            s_base = *handle;
        return rc;
    }
    static int Unmap(void *, uintptr_t handle, size_t len) { return Sim().unmap(Sim().context, handle, len); }
    static uint8_t In8(void *, uintptr_t port) { return Sim().in8(Sim().context, port); }
    static void Out8(void *, uintptr_t port, uint8_t value)
    {
        Sim().out8(Sim().context, port, value);
        std::function<void()> action;
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            if (port != s_base || !s_action || value != s_byte)
                return;
            action.swap(s_action);
        }
        action();
        s_done = true;
    }
    static void Delay(void *, unsigned int ms)
    {
        if (Sim().delay)
            Sim().delay(Sim().context, ms);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }

    static inline std::mutex s_mutex;
    static inline uint8_t s_byte = 0;
    static inline std::function<void()> s_action;
    static inline std::atomic<bool> s_done{false};
    static inline std::atomic<uintptr_t> s_base{0};
    static const vantro_device s_table;
};

const vantro_device AfterByte::s_table = {
    "after-byte", nullptr, &AfterByte::Privilege, &AfterByte::Map, &AfterByte::Unmap,
    &AfterByte::In8, &AfterByte::Out8, &AfterByte::Delay,
};

// How an engine ends with the first byte of a word sent and its second not.
enum class End {
    StopLineHeld,       // a stop while clear to send is held: the drain gives up
    LineError,          // a framing error ends the pump
    InterfaceOffOn,     // the interface switched off and on under a stop
    InterfaceRestarts,  // switched off and on while the pump runs on
    ProbeLost,          // a stop, then the next engine's first byte lost on the way
    AnswerByteLost,     // a stop, then a byte of the next probe's answer lost
};

struct EndCase {
    const char *what;
    End end;
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.what; }

class HalfWord : public ::testing::TestWithParam<EndCase> {
protected:
    void SetUp() override
    {
        sim.setMaxStallMillis(50);
        sim.clearFaults();
        sim.resetLayout();
        vantro_platform_set_device(AfterByte::Table());
    }
    void TearDown() override
    {
        RailFinalize();
        sim.clearFaults();
        vantro_platform_set_device(nullptr);
    }
    RCSTATUS Start() { return RailInitialize(0x3F8, 0, 0, 4, IgnoreStatus); }
    vantro::sim::Simulator &sim = vantro::sim::Simulator::instance();
};

// For a representative of every kind of first byte (train speeds with and without the
// function, the direction change, the reset mode's 00, both switching bytes, bytes the
// interface ignores) the engine is ended after that byte in each way; the next engine's first
// bytes form no word, or <held byte, probe>, and a solenoid-off, before its command; the
// rest of the half word never goes out; no solenoid is left on.
TEST_P(HalfWord, NextEngineSendsNoWordNobodyGave)
{
    const End end = GetParam().end;
    constexpr uint8_t kRest = 0x33;  // the half word's second byte: never sent
    constexpr unsigned long kAfter = 0x0909;
    for (const uint8_t first : {0x00, 0x01, 0x05, 0x0F, 0x10, 0x1F, 0x21, 0x22, 0x23, 0x40, 0x5F, 0x62, 0x7F}) {
        SCOPED_TRACE(static_cast<int>(first));
        sim.clearFaults();
        sim.resetLayout();
        const size_t wordsBefore = sim.decodedWords().size();
        ASSERT_EQ(0u, Start());
        ASSERT_TRUE(waitUntil([&] { return sim.state().polls >= 2; }, 30000ms));
        AfterByte::Arm(first, [this, end] {
            switch (end) {
            case End::LineError:
                sim.holdCts(true);
                sim.injectLineError(vantro::sim::LineError::Framing);
                break;
            case End::InterfaceOffOn:
            case End::InterfaceRestarts:
                sim.setInterfacePowered(false);
                break;
            default:
                sim.holdCts(true);
            }
        });
        ASSERT_EQ(0u, RailEnqueueCommand(static_cast<unsigned long>(first) << 8 | kRest, 0, nullptr, 0));
        ASSERT_TRUE(waitUntil([] { return AfterByte::Done(); }, 30000ms));
        const bool interfaceForgot = end == End::InterfaceOffOn || end == End::InterfaceRestarts;
        if (end == End::InterfaceRestarts) {
            // Longer than the pump waits in the middle of a word.
            std::this_thread::sleep_for(400ms);
            sim.setInterfacePowered(true);
        } else {
            if (end == End::LineError) {
                ASSERT_TRUE(waitUntil([] { _RAILHEALTH h; return RailGetHealth(&h) == 0 && !h.pumpRunning; }, 30000ms));
            }
            ASSERT_EQ(0u, RailFinalize());
            if (end == End::ProbeLost)
                sim.loseBytes(true, 1);
            if (end == End::AnswerByteLost)
                sim.loseBytes(false, 1);
            sim.clearFaults();
            ASSERT_EQ(0u, Start());
        }
        ASSERT_EQ(0u, RailEnqueueCommand(kAfter, 0, nullptr, 0));
        ASSERT_TRUE(waitUntil([&] {
            const auto w = sim.decodedWords();
            return !w.empty() && w.back() == kAfter;
        }, 30000ms));
        ASSERT_EQ(0u, RailFinalize());
        const std::vector<uint32_t> all = sim.decodedWords();
        const std::vector<uint32_t> words(all.begin() + static_cast<long>(wordsBefore), all.end());
        // The first engine's solenoid-off; then what the interface held, completed by the next
        // probe (unless it forgot it); the next start's solenoid-off (a pump probing again
        // owes one only for a switching word); the command.
        std::vector<uint32_t> expected = {0x20};
        if (!interfaceForgot)
            expected.push_back(static_cast<uint32_t>(first) << 8 | kProbe);
        if (end != End::InterfaceRestarts || first == 0x21 || first == 0x22)
            expected.push_back(0x20);
        expected.push_back(kAfter);
        EXPECT_EQ(vantro::test::wordsText(expected), vantro::test::wordsText(words));
        for (const vantro::sim::ElementState &e : sim.state().elements)
            EXPECT_FALSE(e.solenoidOn) << "element " << e.id;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HalfWord,
    ::testing::Values(EndCase{"StopWithTheLineHeld", End::StopLineHeld}, EndCase{"LineError", End::LineError},
                      EndCase{"InterfaceSwitchedOffAndOnUnderAStop", End::InterfaceOffOn},
                      EndCase{"InterfaceSwitchedOffAndOnUnderThePump", End::InterfaceRestarts},
                      EndCase{"NextProbeLost", End::ProbeLost},
                      EndCase{"NextProbesAnswerByteLost", End::AnswerByteLost}),
    [](const ::testing::TestParamInfo<EndCase> &info) { return std::string(info.param.what); });

// Train words whose low byte (the train, 0x30 to 0x5F) no first byte, poll or one-byte
// command shares, and switching words for elements 0x30 to 0x5F, each followed by its
// solenoid-off: a word the interface completes from parts of others is never one of them.
unsigned long HammerWord(unsigned n)
{
    if (n % 3 == 2)
        return static_cast<unsigned long>((n % 2 ? 0x21 : 0x22) << 8 | (0x30 + n / 3 % 0x30));
    return static_cast<unsigned long>((1 + n % 14) << 8 | (0x30 + n / 14 % 0x30));
}

bool Switching(uint32_t word) { return (word >> 8) == 0x21 || (word >> 8) == 0x22; }

// What the interface does with a word: true when it changes the layout (a train, an element,
// the power or the reset mode); the solenoid-off and the bytes it ignores change nothing.
bool ChangesTheLayout(uint32_t word)
{
    if (word == 0x60 || word == 0x61)
        return true;
    if (word <= 0xFF)
        return false;  // 0x20
    const uint32_t high = word >> 8;
    return high <= 0x1F || Switching(word);
}

struct HammerCase {
    const char *what;
    unsigned processingMicros;  // the interface's time after each byte
    bool faults;                // line errors, the interface switched off and on, bytes lost
};

void PrintTo(const HammerCase &c, std::ostream *os) { *os << c.what; }

class Hammer : public ::testing::TestWithParam<HammerCase> {
protected:
    void SetUp() override
    {
        sim.setMaxStallMillis(50);
        sim.clearFaults();
        sim.resetLayout();
        vantro_platform_set_device(nullptr);
    }
    void TearDown() override
    {
        RailFinalize();
        sim.clearFaults();
        sim.setInterfaceProcessing(250);
    }
    RCSTATUS Start() { return RailInitialize(0x3F8, 0, 0, 4, IgnoreStatus); }
    RCSTATUS Stop() { return FinalizeWithinGuard(); }
    vantro::sim::Simulator &sim = vantro::sim::Simulator::instance();
};

} // namespace

// Start, stop, enqueue (trains, and switching words with their solenoid-off), clear and
// health from seven threads at once on the simulated layout, for a few seconds, on a fast and
// on slow interfaces, with line errors ending pumps, the interface switched off and on under
// them and bytes lost at the starts: the interface decodes no word that changes the layout
// and nobody queued, and every switching word is followed by a solenoid-off.
TEST_P(Hammer, DecodesNoWordNobodyGaveAndLeavesNoSolenoidOn)
{
    const HammerCase &c = GetParam();
    sim.setInterfaceProcessing(c.processingMicros);
    CaptureStderr();
    CaptureStdout();

    const auto kRun = c.processingMicros > 1000 ? 12s : 4s;
    // Engines live long enough for a start on a slow interface too.
    const unsigned scale = 1 + c.processingMicros / 5000;
    const auto end = std::chrono::steady_clock::now() + kRun;
    std::atomic<unsigned long> starts{0}, healthReads{0}, clears{0}, faults{0};
    std::mutex acceptedMutex, lifecycleMutex;
    std::map<uint32_t, size_t> accepted;
    auto running = [&] { return std::chrono::steady_clock::now() < end; };
    std::vector<std::thread> threads;
    for (int lifecycle = 0; lifecycle < 2; ++lifecycle) {
        threads.emplace_back([&, lifecycle] {
            for (unsigned round = 0; running(); ++round) {
                {
                    std::lock_guard<std::mutex> lock(lifecycleMutex);
                    if ((round + lifecycle) % 2 == 0) {
                        if (Start() == 0)
                            ++starts;
                    } else {
                        RailFinalize();
                        // With no engine running, the next byte is a start's probe.
                        if (c.faults && round % 5 == 1 && !g_pRailModule)
                            sim.loseBytes(true, 1);
                    }
                }
                // From no time at all (a stop at once) to a few dozen commands' worth.
                std::this_thread::sleep_for(std::chrono::milliseconds((round % 4 == 0 ? round % 3 : 40 + round % 5 * 40) * scale));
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
                if (Switching(static_cast<uint32_t>(word)))
                    RailEnqueueCommand(0x20, 0, nullptr, 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(1 + n % 4));
            }
        });
    }
    threads.emplace_back([&] {
        while (running()) {
            unsigned long dropped = 0;
            if (RailClearQueue(&dropped) == 0)
                ++clears;
            std::this_thread::sleep_for(97ms);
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
    if (c.faults) {
        threads.emplace_back([&] {
            for (unsigned round = 0; running(); ++round) {
                std::this_thread::sleep_for(std::chrono::milliseconds((80 + round % 7 * 30) * scale));
                ++faults;
                switch (round % 4) {
                case 0:
                    sim.injectLineError(vantro::sim::LineError::Framing);
                    break;
                case 1:
                    sim.setInterfacePowered(false);
                    std::this_thread::sleep_for(std::chrono::milliseconds(300 + round % 3 * 100));
                    sim.setInterfacePowered(true);
                    break;
                case 2:
                    sim.loseBytes(false, 1);
                    break;
                case 3:
                    sim.holdCts(true);
                    std::this_thread::sleep_for(300ms);
                    sim.holdCts(false);
                    break;
                }
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(0u, Stop());
    sim.clearFaults();
    // A last engine on a good line: what an ended pump owed goes out with its start.
    ASSERT_EQ(0u, Start());
    const uint64_t polls = sim.state().polls;
    EXPECT_TRUE(waitUntil([&] { return sim.state().polls > polls + 1; }, 30000ms));
    EXPECT_EQ(0u, Stop());
    GetCapturedStdout();
    const std::string errors = GetCapturedStderr();

    const std::vector<uint32_t> decoded = sim.decodedWords();
    size_t unqueued = 0, probeWords = 0, switches = 0, offsLate = 0;
    std::string first;
    std::map<uint32_t, size_t> counts;
    for (size_t i = 0; i < decoded.size(); ++i) {
        const uint32_t w = decoded[i];
        if ((w & 0xFF) == kProbe && w > 0xFF)
            ++probeWords;  // a start's probe completing what the interface held
        else if (ChangesTheLayout(w) && ++counts[w] > (accepted.count(w) ? accepted[w] : 0)) {
            ++unqueued;
            if (first.empty())
                first = vantro::test::wordsText({w});
        }
        if (Switching(w)) {
            ++switches;
            if (i + 1 < decoded.size() && decoded[i + 1] != 0x20)
                ++offsLate;
        }
    }
    size_t acceptedCount = 0;
    for (const auto &entry : accepted)
        acceptedCount += entry.second;
    std::printf("hammer (%s): %lu starts, %lu clears, %lu faults, %lu health reads; %zu words accepted, "
                "%zu decoded, %zu switches, %zu probe words, %zu nobody queued, %zu switches not "
                "followed by a solenoid-off\n",
                c.what, starts.load(), clears.load(), faults.load(), healthReads.load(), acceptedCount,
                decoded.size(), switches, probeWords, unqueued, offsLate);
    EXPECT_GT(starts.load(), 0u);
    EXPECT_GT(decoded.size(), 0u);
    EXPECT_EQ(0u, unqueued) << "first: " << first;
    EXPECT_EQ(0u, offsLate);
    for (const vantro::sim::ElementState &e : sim.state().elements)
        EXPECT_FALSE(e.solenoidOn) << "element " << e.id;
    if (!c.faults) {
        // No pump ended on an error or panicked.
        EXPECT_EQ(std::string::npos, errors.find("ERROR")) << errors.substr(0, 2000);
        EXPECT_EQ(std::string::npos, errors.find("PANIC")) << errors.substr(0, 2000);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Hammer,
    ::testing::Values(HammerCase{"FastInterface", 250, false}, HammerCase{"FastInterfaceWithFaults", 250, true},
                      HammerCase{"SlowInterfaceWithFaults", 60000, true},
                      HammerCase{"SlowestInterfaceWithFaults", 100000, true}),
    [](const ::testing::TestParamInfo<HammerCase> &info) { return std::string(info.param.what); });
