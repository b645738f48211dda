#include "engine_test.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <string>
#include <thread>

#include "SerialPort.h"
#include "sim_control.h"

using namespace enginetest;
using namespace std::chrono_literals;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

using Writes = std::vector<std::pair<unsigned, uint8_t>>;

const Writes kSetup = {{3, 0x80}, {0, 0x30}, {1, 0x00}, {3, 0x07}, {2, 0xC7}, {4, 0x0B}, {1, 0x0D}};

using uart::kMsrCts;
using uart::kLsrDataReady;
using uart::kLsrThrEmpty;

class Pump : public DeviceTest {
protected:
    SerialPort &serialPort() { return module->m_serialPort; }
    // Ends the loop at the n-th delay (counted from 1).
    void StopAtDelay(size_t n)
    {
        device.setDelayHook([this, n, count = std::make_shared<size_t>(0)](unsigned) {
            if (++*count == n)
                serialPort().RequestStop();
        });
    }
    // Runs the pump on this thread, returns what it printed on standard error.
    std::string RunPump()
    {
        CaptureStderr();
        serialPort().Pump();
        return GetCapturedStderr();
    }
};

std::string Dump(uint8_t msr, uint8_t lsr, const char *interrupt)
{
    auto bit = [](uint8_t v, int b) { return std::to_string((v >> b) & 1); };
    return "Modem Status Register\n"
           "  Carrier detect:               " + bit(msr, 7) + "\n"
           "  Ring indicator:               " + bit(msr, 6) + "\n"
           "  Data set ready:               " + bit(msr, 5) + "\n"
           "  Clear to send:                " + bit(msr, 4) + "\n"
           "  Delta data carrier detect:    " + bit(msr, 3) + "\n"
           "  Trailing edge ring indicator: " + bit(msr, 2) + "\n"
           "  Delta data set ready:         " + bit(msr, 1) + "\n"
           "  Delta clear to send:          " + bit(msr, 0) + "\n"
           "Line Status Register\n"
           "  Error in received FIFO:       " + bit(lsr, 7) + "\n"
           "  Empty data holding registers: " + bit(lsr, 6) + "\n"
           "  Empty tranm. holding register:" + bit(lsr, 5) + "\n"
           "  Break interrupt:              " + bit(lsr, 4) + "\n"
           "  Framing error:                " + bit(lsr, 3) + "\n"
           "  Parity error:                 " + bit(lsr, 2) + "\n"
           "  Overrun error:                " + bit(lsr, 1) + "\n"
           "  Data ready:                   " + bit(lsr, 0) + "\n"
           "Interrupt Identification Register\n" + interrupt + "\n\n";
}

} // namespace

TEST_F(Pump, IdleLineBacksOffLinearlyToOneSecond)
{
    Build();
    StopAtDelay(1003);
    EXPECT_EQ("", RunPump());
    std::vector<unsigned> expected(1001);
    std::iota(expected.begin(), expected.end(), 0u);
    expected.insert(expected.end(), {1000, 1000});
    EXPECT_EQ(expected, device.delays());
    EXPECT_EQ(std::accumulate(expected.begin(), expected.end(), 0u),
              module->m_serialPortHandler.Waited());
    EXPECT_EQ(kSetup, device.writes());  // programmed in this order, nothing sent
    EXPECT_EQ(1, device.mapCount());
    EXPECT_EQ(1, device.unmapCount());
    EXPECT_EQ(0x3F8u, device.mappedBase());
    EXPECT_EQ(0, DispatchReports());
}

TEST_F(Pump, BusyPassesWithoutPausePanicWithARegisterDump)
{
    // Clear to send and an empty transmitter on every pass while a poll awaits its answer.
    // Passes listed in `idle` see a quiet line instead; the first busy pass after one
    // does not count.
    const struct { std::vector<int> idle; int panicPass; } cases[] = {
        {{}, 100}, {{51}, 152}, {{1, 2, 3}, 104},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.panicPass);
        Recorder::Get().Reset();
        Build();
        auto passes = std::make_shared<std::atomic<int>>(0);
        device.setReader([passes, idle = c.idle](unsigned offset) -> uint8_t {
            const int pass = offset == uart::kMsr ? ++*passes : passes->load();
            const bool quiet = std::find(idle.begin(), idle.end(), pass) != idle.end();
            switch (offset) {
            case uart::kMsr: return quiet ? 0 : kMsrCts;
            case uart::kLsr: return quiet ? 0 : kLsrThrEmpty | uart::kLsrTxEmpty;
            case uart::kIir: return 0x04;
            default: return 0;
            }
        });
        const size_t writesBefore = device.writes().size();
        const std::string printed = RunPump();
        EXPECT_EQ("PANIC: Hardware is going mad!\n" + Dump(kMsrCts, kLsrThrEmpty | uart::kLsrTxEmpty, "  Data available ITR\n") +
                      "ERROR: Internal error RCSTATUS 0x50001\n",
                  printed);
        EXPECT_EQ(c.panicPass + 1, passes->load());  // the dump reads the modem status once more
        Writes expected = kSetup;
        expected.push_back({0, 0x81});  // the poll, then nothing while it awaits
        EXPECT_EQ(expected, WritesAfter(writesBefore));
        EXPECT_FALSE(device.mapped());
        TearDown();
    }
}

TEST_F(Pump, RegisterDumpBits)
{
    Build();
    const struct { uint8_t msr, lsr, iir; const char *interrupt; } cases[] = {
        {0xFF, 0xFF, 0x00, "  Modem Status ITR\n"},
        {0x00, 0x00, 0x02, "  Transm. Holding Reg. empty ITR\n"},
        {0xA5, 0x5A, 0xC4, "  Data available ITR\n"},
        {0x5A, 0xA5, 0xCF, "  Line Status ITR\n"},
    };
    for (const auto &c : cases) {
        device.scriptReads(uart::kMsr, {c.msr});
        device.scriptReads(uart::kLsr, {c.lsr});
        device.scriptReads(uart::kIir, {c.iir});
        ASSERT_EQ(0u, serialPort().SetupPort());
        CaptureStderr();
        serialPort().DumpDeviceRegisters();
        EXPECT_EQ(Dump(c.msr, c.lsr, c.interrupt), GetCapturedStderr());
        EXPECT_EQ(0u, serialPort().ClosePort());
    }
}

TEST_F(Pump, LineErrorsEndThePump)
{
    const struct { uint8_t lsr; const char *text; } cases[] = {
        {uart::kLsrFraming, "ERROR: Device framing error\nERROR: Internal error RCSTATUS 0x50001\n"},
        {uart::kLsrParity, "ERROR: Parity error\nERROR: Internal error RCSTATUS 0x50002\n"},
        {uart::kLsrOverrun, "ERROR: Overflow error\nERROR: Internal error RCSTATUS 0x50003\n"},
        {uart::kLsrFraming | uart::kLsrParity | uart::kLsrOverrun, "ERROR: Device framing error\nERROR: Internal error RCSTATUS 0x50001\n"},
        {uart::kLsrParity | uart::kLsrOverrun, "ERROR: Parity error\nERROR: Internal error RCSTATUS 0x50002\n"},
        {uart::kLsrThrEmpty | uart::kLsrOverrun, "ERROR: Overflow error\nERROR: Internal error RCSTATUS 0x50003\n"},  // no clear to send
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.lsr));
        Build();
        device.scriptReads(uart::kMsr, {0x00});
        device.scriptReads(uart::kLsr, {0x00, c.lsr});  // one idle pass first
        const int unmapsBefore = device.unmapCount();
        EXPECT_EQ(c.text, RunPump());
        EXPECT_EQ(unmapsBefore + 1, device.unmapCount());
        TearDown();
    }
}

TEST_F(Pump, HandlerFailureEndsThePump)
{
    // Once the pump has sent, a byte waiting while no command is current is refused by
    // Receive: the loop ends with that code and the port is released at once.
    Build();
    ASSERT_EQ(0u, module->EnqueueCommand(0x60, 0, nullptr, 0));
    device.scriptReads(uart::kMsr, {kMsrCts, 0x00, kMsrCts});
    device.scriptReads(uart::kLsr, {kLsrThrEmpty, kLsrDataReady, kLsrThrEmpty | uart::kLsrTxEmpty | kLsrDataReady});
    EXPECT_EQ("ERROR: Internal error RCSTATUS 0x50004\n", RunPump());
    EXPECT_EQ(2u, Reads(uart::kMsr));
    EXPECT_EQ(0u, Reads(uart::kRbr));  // the byte stays in the UART
    EXPECT_TRUE(device.delays().empty());
    EXPECT_FALSE(device.mapped());
}

// Bytes that arrive before the pump's first byte (the rest of an answer to an earlier
// engine's poll) are read and dropped; the first poll's answer then counts.
TEST_F(Pump, BytesBeforeTheFirstByteSentAreDropped)
{
    Build();
    device.scriptReads(uart::kMsr, {0x00, 0x00, 0x00, kMsrCts, 0x00});
    device.scriptReads(uart::kLsr, {kLsrDataReady, kLsrDataReady, kLsrDataReady, kLsrThrEmpty, kLsrDataReady, kLsrDataReady, 0x00});
    device.scriptReads(uart::kRbr, {0xAA, 0xBB, 0xCC, 0x12, 0x34});
    StopAtDelay(1);
    EXPECT_EQ("", RunPump());
    EXPECT_EQ(5u, Reads(uart::kRbr));
    EXPECT_EQ(5u, module->m_serialPortHandler.BytesReceived());
    EXPECT_EQ(1, DispatchReports());
    auto statuses = Recorder::Get().Statuses();
    ASSERT_EQ(1u, statuses.size());
    EXPECT_EQ(StatusBytes(MakeStatus({0x12, 0x34})), statuses[0].now);
}

// A stop asked for while a command is under way lets it finish: the second byte of a
// two-byte command, the rest of a poll's answer; then it waits for the last byte to leave the
// UART (transmitter empty) and the interface to take it (clear to send back). Without them the
// pump gives up after a few byte times of back-off. Nothing new is started either way, and
// the next pump on the port sends nothing of what was left: it starts with its probe.
TEST_F(Pump, StopFinishesTheCommandUnderWay)
{
    struct Case {
        const char *what;
        unsigned long word;      // queued; 0: only polls
        bool lineAnswers;        // clear to send and the answer come back during the drain
        Writes sent;             // data-register writes after the set-up
        int reports;
    };
    const Case cases[] = {
        {"mid two-byte command", 0x150C, true, {{0, 0x15}, {0, 0x0C}}, 1},
        {"mid two-byte command, line held", 0x150C, false, {{0, 0x15}}, 0},
        {"mid poll answer", 0, true, {{0, 0x82}}, 1},
        {"poll unanswered", 0, false, {{0, 0x82}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Recorder::Get().Reset();
        Build(0, 2);
        if (c.word) {
            ASSERT_EQ(0u, module->EnqueueCommand(c.word, 0, nullptr, 0));
        }
        // The line: clear to send until the first byte is written; then, asked to stop, it
        // answers (second byte's clear to send, or four answer bytes) and is idle after, or
        // holds clear to send low.
        auto state = std::make_shared<std::pair<bool, unsigned>>(false, 0);  // stopped, bytes given
        const bool answers = c.lineAnswers, poll = c.word == 0;
        const size_t writesBefore = device.writes().size();
        device.setReader([this, state, answers, poll, writesBefore](unsigned offset) -> uint8_t {
            const size_t written = device.writes().size() - writesBefore - kSetup.size();
            if (written == 1 && !state->first) {  // the first byte is out: stop now
                state->first = true;
                serialPort().RequestStop();
            }
            const bool answering = poll && written > 0 && answers && state->second < 4;
            const bool held = written > 0 && !answers;
            switch (offset) {
            case uart::kMsr: return held || answering ? 0 : kMsrCts;
            case uart::kLsr: return static_cast<uint8_t>(kLsrThrEmpty | uart::kLsrTxEmpty | (answering ? kLsrDataReady : 0));
            case uart::kRbr: return static_cast<uint8_t>(0x10 + state->second++);
            default: return 0;
            }
        });
        const size_t delaysBefore = device.delays().size();
        EXPECT_EQ("", RunPump());
        Writes expected = kSetup;
        expected.insert(expected.end(), c.sent.begin(), c.sent.end());
        EXPECT_EQ(expected, WritesAfter(writesBefore));
        EXPECT_EQ(c.reports, DispatchReports());
        // The back-off while draining stays within the bound: a few byte times past what is left.
        const auto delays = device.delays();
        EXPECT_LE(std::accumulate(delays.begin() + delaysBefore, delays.end(), 0u), (4u + 4u) * 5u);
        EXPECT_FALSE(device.mapped());
        TearDown();

        // The next pump on the port: its probe is the first byte.
        Build(0, 2, false);
        const Writes next = {{0, 0x82}};
        const size_t nextWrites = device.writes().size();
        // Clear to send until those bytes are out, then quiet.
        device.setReader([this, nextWrites, count = next.size()](unsigned offset) -> uint8_t {
            const size_t written = device.writes().size() - nextWrites - kSetup.size();
            return offset == uart::kMsr   ? (written < count ? kMsrCts : 0)
                   : offset == uart::kLsr ? kLsrThrEmpty | uart::kLsrTxEmpty
                                         : 0;
        });
        device.setDelayHook([this](unsigned) { serialPort().RequestStop(); });
        serialPort().Pump();
        const Writes all = WritesAfter(nextWrites);
        ASSERT_GE(all.size(), kSetup.size());
        EXPECT_EQ(next, Writes(all.begin() + kSetup.size(), all.end()));
        DispatchReports();
        TearDown();
    }
}

// A stop right after a command's last byte was written ends only once the UART shows it out
// of the shift register and the interface gives clear to send again: the next engine's set-up,
// which clears the FIFOs, then drops nothing.
TEST_F(Pump, StopWaitsForTheLastByteToLeaveTheUartAndBeTaken)
{
    Build();
    ASSERT_EQ(0u, module->EnqueueCommand(0x60, 0, nullptr, 0));
    // Clear to send for the write; then a pass with the byte in the holding register, one with
    // it in the shift register, one with the interface taking it (clear to send low), then idle.
    const size_t writesBefore = device.writes().size();
    // Asked to stop as soon as the byte is written.
    auto reads = std::make_shared<int>(0);
    device.setReader([this, reads, writesBefore](unsigned offset) -> uint8_t {
        const bool written = device.writes().size() > writesBefore + kSetup.size();
        if (written)
            serialPort().RequestStop();
        if (offset == uart::kLsr && written)
            ++*reads;
        const int after = *reads;  // line status reads since the write, this one included
        switch (offset) {
        case uart::kMsr: return !written ? kMsrCts : (after == 2 ? 0 : kMsrCts);
        case uart::kLsr:
            return !written ? kLsrThrEmpty | uart::kLsrTxEmpty
                            : after <= 1 ? 0 : after == 2 ? kLsrThrEmpty : kLsrThrEmpty | uart::kLsrTxEmpty;
        default: return 0;
        }
    });
    EXPECT_EQ("", RunPump());
    Writes expected = kSetup;
    expected.push_back({0, 0x60});
    EXPECT_EQ(expected, WritesAfter(writesBefore));
    // Holding register full, shift register busy, clear to send low, then both.
    EXPECT_EQ(4, *reads);
    EXPECT_EQ(1, DispatchReports());
}

// A pump that ends on an error between the two bytes of a command sends no more of it, line
// held or not (the interface may have restarted: the second byte would start a new word); the
// next pump on the port starts with its probe.
TEST_F(Pump, ErrorBetweenTheBytesOfACommandSendsNoMoreOfIt)
{
    for (const bool lineHeld : {false, true}) {
        SCOPED_TRACE(lineHeld ? "line held after the error" : "line clear after the error");
        Build();
        ASSERT_EQ(0u, module->EnqueueCommand(0x2105, 0, nullptr, 0));
        // The first byte goes out; a stray byte arrives before the second.
        device.scriptReads(uart::kMsr, {kMsrCts, 0x00, static_cast<uint8_t>(lineHeld ? 0x00 : kMsrCts)});
        device.scriptReads(uart::kLsr, {kLsrThrEmpty | uart::kLsrTxEmpty, kLsrDataReady, kLsrThrEmpty | uart::kLsrTxEmpty | kLsrDataReady});
        const size_t writesBefore = device.writes().size();
        EXPECT_EQ("ERROR: Internal error RCSTATUS 0x50004\n", RunPump());
        Writes expected = kSetup;
        expected.push_back({0, 0x21});
        EXPECT_EQ(expected, WritesAfter(writesBefore));
        EXPECT_EQ(0, DispatchReports());
        TearDown();

        Build(0, 1, false);
        device.setDelayHook([this](unsigned) { serialPort().RequestStop(); });
        const size_t nextWrites = device.writes().size();
        device.scriptReads(uart::kMsr, {kMsrCts, kMsrCts, 0x00});
        device.scriptReads(uart::kLsr, {kLsrThrEmpty | uart::kLsrTxEmpty, kLsrThrEmpty | uart::kLsrTxEmpty, 0x00, kLsrThrEmpty | uart::kLsrTxEmpty});
        serialPort().Pump();
        const Writes all = WritesAfter(nextWrites);
        ASSERT_GT(all.size(), kSetup.size());
        const Writes first(all.begin() + kSetup.size(), all.end());
        EXPECT_EQ(Writes({{0, 0x81}}), first);
        DispatchReports();
        TearDown();
    }
}

TEST_F(Pump, ByteAndLineErrorInOnePassIsReceived)
{
    Build();
    device.scriptReads(uart::kMsr, {kMsrCts, 0x00});
    device.scriptReads(uart::kLsr, {kLsrThrEmpty, kLsrDataReady | uart::kLsrFraming, kLsrDataReady | uart::kLsrFraming | uart::kLsrParity | uart::kLsrOverrun, 0x00});
    device.scriptReads(uart::kRbr, {0x12, 0x34});
    StopAtDelay(1);
    EXPECT_EQ("", RunPump());
    EXPECT_EQ(1, DispatchReports());
    auto statuses = Recorder::Get().Statuses();
    ASSERT_EQ(1u, statuses.size());
    EXPECT_EQ(StatusBytes(MakeStatus({0x12, 0x34})), statuses[0].now);
}

TEST_F(Pump, SetupAndReleaseFailuresAreReported)
{
    const struct { int privilege, map, unmap; const char *text; int maps; } cases[] = {
        {EPERM, 0, 0, "ERROR: Internal error RCSTATUS 0x1\n", 0},
        {0, ENODEV, 0, "ERROR: Internal error RCSTATUS 0x13\n", 0},
        {0, 0, EIO, "ERROR: Internal error RCSTATUS 0x5\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Build();
        device.failPrivilege(c.privilege);
        device.failMap(c.map);
        device.failUnmap(c.unmap);
        const int mapsBefore = device.mapCount();
        StopAtDelay(1);
        EXPECT_EQ(c.text, RunPump());
        EXPECT_EQ(mapsBefore + c.maps, device.mapCount());
        device.failUnmap(0);
        TearDown();
    }
}

TEST_F(Pump, StopDuringTheLongestBackOffIsHonouredWhenItEnds)
{
    Build();
    std::atomic<bool> inLongDelay{false};
    device.setDelayHook([&](unsigned ms) {
        if (ms < 1000)
            return;
        inLongDelay = true;
        while (!serialPort().StopRequested())  // the delay lasts until Close asks for the stop
            std::this_thread::sleep_for(1ms);
    });
    ASSERT_EQ(0u, serialPort().Open());
    ASSERT_TRUE(vantro::test::waitUntil([&] { return inLongDelay.load(); }, 60000ms));
    CaptureStdout();
    EXPECT_EQ(0u, serialPort().Close());
    EXPECT_EQ("Bytes sent:     0\nBytes received: 0\nWaited:         500500\n", GetCapturedStdout());
    EXPECT_EQ(1001u, device.delays().size());  // no pass after the stop
    EXPECT_FALSE(device.mapped());
}

TEST_F(Pump, CloseAfterThePumpEndedOrNeverStarted)
{
    Build();
    device.failMap(ENODEV);
    CaptureStderr();
    ASSERT_EQ(0u, serialPort().Open());
    CaptureStdout();
    EXPECT_EQ(0u, serialPort().Close());  // joins the ended thread at once
    EXPECT_EQ("Bytes sent:     0\nBytes received: 0\nWaited:         0\n", GetCapturedStdout());
    EXPECT_EQ("ERROR: Internal error RCSTATUS 0x13\n", GetCapturedStderr());

    // No pump thread at all (as after a failed creation): nothing to join.
    Build();
    CaptureStdout();
    EXPECT_EQ(0u, serialPort().Close());
    EXPECT_EQ("Bytes sent:     0\nBytes received: 0\nWaited:         0\n", GetCapturedStdout());
}
