// The line's start and its solenoid-offs (LineGuard) through the pump, on a small model of
// the interface behind the scripted device: it reads the PC's bytes with the interface's
// grammar, holds clear to send low after each byte, answers polls and keeps its solenoid.
// Whatever the interface holds when a pump starts, the pump's first bytes form no word, or
// the probe's harmless word, before any queued command goes out; and no solenoid stays on.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "command_decoder.h"
#include "engine_test.h"
#include "fake_interface.h"

using namespace enginetest;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

using enginetest::FakeInterface;

class GuardedPump : public DeviceTest {
protected:
    static constexpr unsigned long kModules = 4;
    static constexpr uint8_t kProbe = 0x80 | kModules;

    // Builds a module whose line has not started and puts the fake behind the UART; the
    // pump is asked to stop once `stopAfter` words have been decoded.
    void Wire(size_t stopAfter)
    {
        Build(0, kModules, false);
        device.setWriteHook([this](unsigned offset, uint8_t value) {
            const size_t before = iface.bytes.size();
            iface.written(offset, value);
            if (afterByte && iface.bytes.size() != before)
                afterByte(value);
        });
        device.setReader([this, stopAfter](unsigned offset) -> uint8_t {
            if (stopAfter > 0 && iface.words.size() >= stopAfter)
                module->m_serialPort.RequestStop();
            return iface.read(offset);
        });
    }
    std::string RunPump()
    {
        CaptureStderr();
        module->m_serialPort.Pump();
        return GetCapturedStderr();
    }

    FakeInterface iface;
    std::function<void(uint8_t)> afterByte;  // runs once the interface has a byte
};

// Every first byte the interface can hold (any byte that starts a two-byte word), and none;
// with the first probe lost on the way or not. The new pump's probe completes what it held
// as <held, probe>, unanswered; the next probe is answered; a solenoid-off follows; only then
// the queued command. Nothing else is ever decoded and no solenoid is left on.
TEST_F(GuardedPump, StartIsSafeWhateverTheInterfaceHolds)
{
    std::vector<int> held = {-1};
    for (int b = 0; b < 0x80; ++b)
        if (b != 0x20 && b != 0x60 && b != 0x61)
            held.push_back(b);
    for (const unsigned lost : {0u, 1u}) {
        for (const int first : held) {
            SCOPED_TRACE((first < 0 ? std::string("nothing held") : "held " + std::to_string(first)) +
                         (lost ? ", first probe lost" : ""));
            iface = FakeInterface{};
            if (first >= 0) {
                iface.framing.feed(static_cast<uint8_t>(first));
                iface.solenoidOn = first == 0x21 || first == 0x22;  // a switching word before it
            }
            iface.dropNext = lost;
            std::vector<uint32_t> expected;
            if (first >= 0)
                expected.push_back(static_cast<uint32_t>(first) << 8 | kProbe);
            expected.push_back(0x20);
            expected.push_back(0x0507);
            Wire(expected.size());
            ASSERT_EQ(0u, RailModule::EnqueueCommand(0x0507, 0, nullptr, 0));
            EXPECT_EQ("", RunPump());
            EXPECT_EQ(vantro::test::wordsText(expected), vantro::test::wordsText(iface.words));
            EXPECT_FALSE(iface.solenoidOn);
            // The first answered probe gave the status: contacts are read before anything else.
            ASSERT_EQ(kProbe, iface.bytes.at(0));
            TearDown();
            Recorder::Get().Reset();
        }
    }
}

// An interface that answers no poll: three probes, then the pump ends as for any poll left
// unanswered, having sent no command.
TEST_F(GuardedPump, ThreeUnansweredProbesEndThePump)
{
    iface.answers = false;
    Wire(0);
    ASSERT_EQ(0u, RailModule::EnqueueCommand(0x0507, 0, nullptr, 0));
    const std::string printed = RunPump();
    EXPECT_NE(std::string::npos, printed.find("PANIC: Hardware is going mad!\n")) << printed;
    EXPECT_EQ(std::vector<uint8_t>({kProbe, kProbe, kProbe}), iface.bytes);
    EXPECT_TRUE(iface.words.empty());
    char reason[256];
    module->m_serialPort.LineReason(reason, sizeof reason);
    EXPECT_STREQ("no answer to polls", reason);
}

// A switching word is followed by its solenoid-off at the first chance: the one queued at the
// back for a switching word with priority is taken forward; one dropped by a cleared queue is
// sent by the guard; a stop owes it too.
TEST_F(GuardedPump, SolenoidOffFollowsEverySwitchingWord)
{
    struct Case {
        const char *what;
        std::vector<std::pair<unsigned long, unsigned>> queued;  // word, priority
        bool clearAfterFirstByte;
        size_t stopAfter;  // words decoded
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        {"priority switch, its off queued last",
         {{0x0101, 0}, {0x0202, 0}, {0x2105, 1}, {0x20, 0}},
         false, 5, {0x20, 0x2105, 0x20, 0x0101, 0x0202}},
        {"queue cleared after the switch's first byte",
         {{0x2206, 0}, {0x20, 0}, {0x0303, 0}},
         true, 3, {0x20, 0x2206, 0x20}},
        {"stop right after the switch",
         {{0x2107, 0}, {0x0404, 0}, {0x20, 0}},
         false, 2, {0x20, 0x2107, 0x20}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        iface = FakeInterface{};
        Wire(c.stopAfter);
        for (const auto &[word, priority] : c.queued)
            ASSERT_EQ(0u, RailModule::EnqueueCommand(word, priority, nullptr, 0));
        afterByte = nullptr;
        if (c.clearAfterFirstByte) {
            afterByte = [](uint8_t value) {
                if (value == 0x21 || value == 0x22) {
                    EXPECT_EQ(0u, RailModule::ClearQueue(nullptr));
                }
            };
        }
        EXPECT_EQ("", RunPump());
        EXPECT_EQ(vantro::test::wordsText(c.expected), vantro::test::wordsText(iface.words));
        EXPECT_FALSE(iface.solenoidOn);
        RailModule::ClearQueue(nullptr);
        TearDown();
        Recorder::Get().Reset();
    }
}

// Clear to send held low for seconds after a word's first byte: the interface was switched off
// and on and forgot the byte, so the rest would be a word of its own. The command is dropped
// and the interface probed again before the next command.
TEST_F(GuardedPump, InterfaceRestartedInTheMiddleOfAWordGetsNoRest)
{
    iface.restartAfter = 0x05;
    iface.offReads = 500;
    Wire(2);
    ASSERT_EQ(0u, RailModule::EnqueueCommand(0x0507, 0, &Recorder::Completion, 1));
    ASSERT_EQ(0u, RailModule::EnqueueCommand(0x0909, 0, &Recorder::Completion, 2));
    EXPECT_EQ("ERROR: Clear to send held in the middle of a command: dropped, probing the interface\n", RunPump());
    EXPECT_EQ("20 0909", vantro::test::wordsText(iface.words));
    EXPECT_EQ(std::vector<uint8_t>({kProbe, 0x20, 0x05, kProbe, 0x09, 0x09}), iface.bytes);
    DispatchReports();
    using Completions = std::vector<std::pair<unsigned int, unsigned long>>;
    EXPECT_EQ(Completions({{0u, 2ul}}), Recorder::Get().Completions());  // never 0507's
}

// A stop while a probe goes unanswered ends the pump there: no further probe, no command.
TEST_F(GuardedPump, StopDuringAnUnansweredProbeStartsNothingNew)
{
    iface.framing.feed(0x22);
    iface.solenoidOn = true;
    Wire(1);  // the probe completed the held word: stop now
    ASSERT_EQ(0u, RailModule::EnqueueCommand(0x0507, 0, nullptr, 0));
    EXPECT_EQ("", RunPump());
    EXPECT_EQ(std::vector<uint8_t>({kProbe}), iface.bytes);
    EXPECT_EQ("2284", vantro::test::wordsText(iface.words));
    RailModule::ClearQueue(nullptr);
}

} // namespace
