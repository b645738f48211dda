// The UART and the central interface through the simulator's device table.
#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <thread>

using namespace vantro::test;
using vantro::sim::ContactMode;
using vantro::sim::LayoutState;

namespace {

// The tests play the engine's part: they program the UART and move bytes through its registers,
// then compare what the central interface made of them with the layout state, the decoded words
// and the trace. Bytes take line time, so a test waits for the line to go idle before it judges
// the result, as layoutAfter does for up to 5 s before taking a snapshot. Where several steps must
// fall within one byte, the simulated clock is paused. Reading a status register clears bits in
// it, so the order of reads is part of many checks.
LayoutState layoutAfter(vantro::sim::Simulator &sim)
{
    waitUntil([&] { return sim.lineIdle(); }, 5s);
    return sim.state();
}

} // namespace

TEST_F(SimDevice, RegistersAfterTheEngineSetUp)
{
    // Bit 7 of the line control register puts the divisor latch at offsets 0 and 1, while the low
    // bits keep the frame format. It has to be cleared again before the interrupt enable register,
    // also at offset 1, can be read.
    out(kLcr, 0x87);
    EXPECT_EQ(in(0), 0x30);  // divisor latch low
    EXPECT_EQ(in(1), 0x00);  // divisor latch high
    out(kLcr, 0x07);
    EXPECT_EQ(in(kLcr), 0x07);
    EXPECT_EQ(in(kMcr), 0x0B);
    // 0x0D enables the receive, line status and modem status interrupts but not the one for an
    // empty transmitter, so an idle transmitter does not show up in the identification register.
    EXPECT_EQ(in(kIer), 0x0D);
    out(kScr, 0xA5);
    EXPECT_EQ(in(kScr), 0xA5);
    EXPECT_EQ(in(kLsr), kLsrThrEmpty | kLsrTxEmpty);
    EXPECT_EQ(in(kMsr), 0x30);  // clear to send and data set ready, no deltas
    EXPECT_EQ(in(kIir), 0xC1);  // FIFOs on, nothing pending
}

TEST_F(SimDevice, ByteTakesItsLineTimeAndClearToSendFollowsTheInterface)
{
    sim.pauseClock(true);  // what follows lasts less than a byte
    out(kThr, 0x60);
    EXPECT_EQ(in(kLsr) & (kLsrThrEmpty | kLsrTxEmpty), kLsrThrEmpty) << "the byte is in the shift register";
    // The identification register is read before the modem status, because that read clears the
    // delta bit and the pending interrupt with it.
    EXPECT_EQ(in(kIir), 0xC0) << "modem status change pending";
    EXPECT_EQ(in(kMsr) & (kMsrCts | kMsrDeltaCts), kMsrDeltaCts) << "the interface takes clear to send away at the start bit";
    sim.pauseClock(false);
    // The read that first sees clear to send again also takes its delta bit away, so the next read
    // must show none.
    ASSERT_TRUE(waitUntil([&] { return (in(kMsr) & kMsrCts) != 0; }, 5s));
    EXPECT_EQ(in(kMsr) & kMsrDeltaCts, 0) << "delta clear to send is cleared by the read";
    EXPECT_EQ(in(kLsr), kLsrThrEmpty | kLsrTxEmpty);

    // Three bytes handed over at once leave the FIFO back to back, 11 bits each.
    sim.pauseClock(true);
    // With the clock paused the three writes share one simulated moment, however slowly this
    // thread runs.
    out(kThr, 0x0A);
    out(kThr, 0x01);
    out(kThr, 0x61);
    sim.pauseClock(false);
    ASSERT_TRUE(waitUntil([&] { return sim.lineIdle() && readTrace(tracePath).size() == 4; }, 5s));
    auto trace = readTrace(tracePath);
    ASSERT_EQ(trace.size(), 4u);
    // Format 0x07 is a start bit, 8 data bits and 2 stop bits. At 2400 baud, 11 / 2400 s is 4583.3
    // microseconds.
    EXPECT_NEAR(double(trace[2].micros - trace[1].micros), 4583.3, 1.0);
    EXPECT_NEAR(double(trace[3].micros - trace[2].micros), 4583.3, 1.0);
    // 0x0A needs an address byte and forms the word 0x0A01 with the 0x01 after it; 0x60 and 0x61
    // stand alone. The last one, 0x61, is why the power is off below.
    EXPECT_EQ(commandWords(trace), (std::vector<uint32_t>{0x60, 0x0A01, 0x61}));
    EXPECT_FALSE(sim.state().power);
}

TEST_F(SimDevice, PollAnswersTwoBytesPerModuleLowByteFirst)
{
    sim.setContact(0, 1, ContactMode::On);
    sim.setContact(0, 9, ContactMode::On);
    sim.setContact(2, 16, ContactMode::On);
    sim.setContact(2, 5, ContactMode::On);
    sim.setContact(15, 8, ContactMode::On);
    // 0x80 + n asks for modules 0 to n - 1, two bytes each, so 0x90 brings 16 * 2 = 32 bytes.
    send({0x90});
    auto all = receive(32);
    ASSERT_EQ(all.size(), 32u);
    std::vector<uint8_t> expected(32, 0);
    expected[0] = 0x80;  // module 0 low byte: contact 9 is bit 7
    expected[1] = 0x80;  // module 0 high byte: contact 1 is bit 7
    expected[4] = 0x01;  // module 2 low byte: contact 16 is bit 0
    expected[5] = 0x08;  // module 2 high byte: contact 5 is bit 3
    expected[31] = 0x01; // module 15 high byte: contact 8 is bit 0
    EXPECT_EQ(all, expected);
    EXPECT_EQ(lsrSeen & (kLsrOverrun | kLsrParity | kLsrFraming), 0);

    struct Case { uint8_t poll; std::vector<uint8_t> answer; };
    // 0xC0 + n asks for the single module n - 1: 0xC3 reads module 2 and 0xD0 module 15. 0x82
    // reads modules 0 and 1, and module 1 has nothing set.
    for (const Case &c : {Case{0xC3, {0x01, 0x08}}, Case{0xD0, {0x00, 0x01}}, Case{0x82, {0x80, 0x80, 0, 0}}}) {
        send({c.poll});
        EXPECT_EQ(receive(c.answer.size()), c.answer) << std::hex << int(c.poll);
    }
    // The line must be idle first, or a surplus byte still on its way would go unnoticed.
    ASSERT_TRUE(waitUntil([&] { return sim.lineIdle(); }, 5s));
    EXPECT_EQ(in(kLsr) & kLsrDataReady, 0) << "nothing beyond the answer";
    auto s = sim.state();
    EXPECT_EQ(s.polls, 4u);
    EXPECT_EQ(s.contacts[0], 0x8080);
    // The state keeps contacts 1-8 in the high byte, the reverse of the order on the line: bytes
    // 0x01, 0x08 are the word 0x0801.
    EXPECT_EQ(s.contacts[2], 0x0801);
    EXPECT_EQ(s.contacts[15], 0x0100);
}

TEST_F(SimDevice, InterfaceHoldsClearToSendWhileAnswering)
{
    send({0x84});
    // From the start bit until the eighth answer byte is out, clear to send stays low: seen
    // back, every byte must have come (each is taken before its frame ends).
    size_t got = 0;
    bool ctsWhileAnswering = false;
    waitUntil(
        [&] {
            // Clear to send is sampled before the receiver is drained. The other way round, the
            // last byte could arrive between the two steps and a correct interface would look too
            // early.
            const bool cts = in(kMsr) & kMsrCts;
            while (in(kLsr) & kLsrDataReady) {
                in(kRbr);
                ++got;
            }
            ctsWhileAnswering = ctsWhileAnswering || (cts && got < 8);
            return cts;
        },
        5s);
    EXPECT_EQ(got, 8u);
    EXPECT_FALSE(ctsWhileAnswering);
}

TEST_F(SimDevice, EveryCommandIsDecodedIntoTheLayout)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        std::vector<std::string> expect;  // lines of the state reply
    };
    // In the first byte of a train command the low four bits are the speed and 0x10 is the
    // function: 0x1E is speed 14 with function on. The value 15 is no speed but reverses the train
    // and leaves it at speed 0. For elements, 0x21 and 0x22 come before the address, while 0x20
    // switches the solenoid off without one.
    const Case cases[] = {
        {"stop", {0x61}, {"power off"}},
        {"stop then go", {0x61, 0x60}, {"power on"}},
        {"train speed", {0x0A, 0x01},
         {"train 1 speed 10 direction forward function off position"}},
        {"train speed with function", {0x1E, 0x0C},
         {"train 12 speed 14 direction forward function on position"}},
        {"direction change stops and reverses", {0x05, 0x03, 0x0F, 0x03},
         {"train 3 speed 0 direction reverse function off position"}},
        {"direction change with function", {0x1F, 0x50},
         {"train 80 speed 0 direction reverse function on position"}},
        {"train at speed 0", {0x00, 0x05}, {"train 5 speed 0 direction forward function off position"}},
        {"solenoid on, straight", {0x21, 0x1D}, {"element 29 straight solenoid on"}},
        {"solenoid on, round, then off", {0x22, 0x1D, 0x20}, {"element 29 round solenoid off"}},
        {"reset mode on", {0x00, 0xC0}, {"resetmode on"}},
        {"reset mode off", {0x00, 0xC0, 0x00, 0x80}, {"resetmode off"}},
    };
    for (const Case &c : cases) {
        // Each case starts from a reset layout, so a line left by an earlier case cannot satisfy
        // this one.
        sim.resetLayout();
        send(c.bytes);
        ASSERT_TRUE(waitUntil([&] { return sim.lineIdle(); }, 5s));
        auto reply = sim.command("state");
        for (const std::string &want : c.expect) {
            bool found = false;
            // Only the start of a line is compared, which leaves the position value after the last
            // word open.
            for (const std::string &line : reply)
                found = found || line.rfind(want, 0) == 0;
            EXPECT_TRUE(found) << c.what << ": no line starting with '" << want << "'";
        }
    }
    // Only the words of the last case remain, since each reset empties the list.
    auto words = sim.decodedWords();
    EXPECT_EQ(words, (std::vector<uint32_t>{0x00C0, 0x0080}))
        << "the counters start again with the layout";
}

TEST_F(SimDevice, SolenoidTimeIsKept)
{
    send({0x21, 0x07});
    // Waiting for the idle line puts the switch-on before the sleep, so the command's own line
    // time does not eat into the 50 ms. Only a lower bound is checked, because a sleep may last
    // longer.
    ASSERT_TRUE(waitUntil([&] { return sim.lineIdle(); }, 5s));
    std::this_thread::sleep_for(50ms);
    send({0x20});
    auto s = layoutAfter(sim);
    ASSERT_EQ(s.elements.size(), 1u);
    EXPECT_FALSE(s.elements[0].solenoidOn);
    EXPECT_GE(s.elements[0].solenoidMicros, 50000u);
}

TEST_F(SimDevice, ResetModeHoldsAContactUntilAPollReportedIt)
{
    struct Case { bool resetMode; uint8_t firstPoll; uint8_t secondPoll; };
    for (const Case &c : {Case{true, 0x08, 0x00}, Case{false, 0x00, 0x00}}) {
        send({0x00, static_cast<uint8_t>(c.resetMode ? 0xC0 : 0x80)});
        ASSERT_TRUE(waitUntil([&] { return sim.lineIdle(); }, 5s));
        // The contact closes and opens again before any poll. With reset mode on, the first poll
        // still reports it as 0x08 (contact 5, bit 3 of the high byte) and clears it; with reset
        // mode off, the short closure is lost.
        sim.setContact(1, 5, ContactMode::On);
        sim.setContact(1, 5, ContactMode::Track);
        send({0xC2});
        EXPECT_EQ(receive(2), (std::vector<uint8_t>{0x00, c.firstPoll})) << "reset mode " << c.resetMode;
        send({0xC2});
        EXPECT_EQ(receive(2), (std::vector<uint8_t>{0x00, c.secondPoll})) << "reset mode " << c.resetMode;
    }
}

TEST_F(SimDevice, TrainRunsOntoTheFirstContactAndStopsWithThePower)
{
    send({0x0A, 0x01});
    // Each round polls module 0 with 0xC1 and takes both bytes, so no old answer is left for the
    // next round. The size is tested before answer[1], where bit 7 is contact 1.
    bool reached = waitUntil(
        [&] {
            send({0xC1});
            auto answer = receive(2);
            return answer.size() == 2 && (answer[1] & 0x80);
        },
        10s);
    EXPECT_TRUE(reached) << "train 1 at speed 10 never reached module 0 contact 1";

    send({0x61});
    ASSERT_TRUE(waitUntil([&] { return sim.lineIdle(); }, 5s));
    double before = sim.state().trains.at(0).position;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sim.state().trains.at(0).position, before) << "no movement without power";
    // Trains are paused before the power returns; otherwise the train would move between the two
    // commands.
    sim.command("trains pause");
    send({0x60});
    ASSERT_TRUE(waitUntil([&] { return sim.lineIdle(); }, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sim.state().trains.at(0).position, before) << "no movement while paused";
    sim.command("trains run");
    // No new speed command is sent, so the train must have kept its speed through the power cut
    // and the pause.
    EXPECT_TRUE(waitUntil([&] { return sim.state().trains.at(0).position != before; }, 5s));
}

TEST_F(SimDevice, AnotherRateOrFormatGarblesWhatArrives)
{
    // The divisor sets the rate: 48 gives 2400 baud, 96 half of that and 24 double. Format 0x1F
    // adds even parity to 0x07. The receiver then takes the sender's first stop bit, a 1, for the
    // parity bit; 0x55 has four ones and needs a 0, so parity fails while the data arrive intact.
    struct Case { const char *what; uint16_t divisor; uint8_t lcr; uint8_t errors; bool garbled; };
    for (const Case &c : {Case{"1200 baud", 96, 0x07, kLsrFraming, true}, Case{"4800 baud", 24, 0x07, kLsrFraming, true},
                          Case{"even parity", 48, 0x1F, kLsrParity, false}}) {
        setupUart(c.divisor, c.lcr);
        lsrSeen = 0;
        // Back to back however slowly this thread runs: a slower receiver's stop bit then falls
        // on the second byte, not on an idle line between them.
        sim.pauseClock(true);
        sim.injectStray(0x55);
        sim.injectStray(0xAA);
        sim.pauseClock(false);
        ASSERT_TRUE(waitUntil([&] { return sim.lineIdle(); }, 5s));
        std::this_thread::sleep_for(20ms);  // a receiver at a slower rate samples past the line's end
        std::vector<uint8_t> got;
        // Reading the line status clears its error bits, so each value read is gathered in lsrSeen
        // before the next read.
        for (uint8_t lsr; (lsr = in(kLsr)) & kLsrDataReady;) {
            lsrSeen |= lsr;
            got.push_back(in(kRbr));
        }
        if (c.garbled)
            EXPECT_NE(got, (std::vector<uint8_t>{0x55, 0xAA})) << c.what;
        else
            EXPECT_EQ(got, (std::vector<uint8_t>{0x55, 0xAA})) << c.what;
        EXPECT_NE(lsrSeen & c.errors, 0) << c.what;
    }
    // Back at the matching rate and format, the same two bytes must arrive intact, which shows
    // that only the settings garbled them.
    setupUart(48, 0x07);
    lsrSeen = 0;
    sim.injectStray(0x55);
    sim.injectStray(0xAA);
    EXPECT_EQ(receive(2), (std::vector<uint8_t>{0x55, 0xAA}));
    EXPECT_EQ(lsrSeen & (kLsrFraming | kLsrParity | kLsrOverrun), 0);
}

TEST_F(SimDevice, ReceiveFifoOverrunsWhenNotReadInTime)
{
    sim.setMaxStallMillis(0);
    // The answer of 32 bytes is twice what the 16-byte receive FIFO holds, and nothing is read
    // meanwhile.
    send({0x90});
    ASSERT_TRUE(waitUntil([&] { return sim.lineIdle(); }, 5s));
    EXPECT_EQ(in(kIir), 0xC6) << "line status interrupt first";
    // Both bits are judged from one stored read, because a second read would find the overrun
    // gone.
    uint8_t lsr = in(kLsr);
    EXPECT_EQ(lsr & (kLsrDataReady | kLsrOverrun), kLsrDataReady | kLsrOverrun);
    EXPECT_EQ(in(kLsr) & kLsrOverrun, 0) << "overrun is cleared by reading the line status";
    std::vector<uint8_t> got;
    while (in(kLsr) & kLsrDataReady)
        got.push_back(in(kRbr));
    EXPECT_EQ(got.size(), 16u);
    // This read drops the modem status change left by clear to send, which would otherwise still
    // be pending in the next check.
    in(kMsr);
    EXPECT_EQ(in(kIir), 0xC1);
}

TEST_F(SimDevice, FifoControlClearsAndSetsTheTrigger)
{
    send({0x82});
    ASSERT_TRUE(waitUntil([&] { return sim.lineIdle(); }, 5s));
    in(kMsr);
    EXPECT_TRUE(waitUntil([&] { return in(kIir) == 0xCC; }, 5s))
        << "4 bytes below the trigger of 14: character time-out after 4 character times";
    // The clear bits are not set, so the 4 waiting bytes stay. They now reach the trigger, and the
    // time-out turns into an ordinary received data interrupt.
    out(kFcr, 0x41);  // trigger 4
    EXPECT_EQ(in(kIir), 0xC4);
    out(kFcr, 0x03);  // clear the receive FIFO
    EXPECT_EQ(in(kLsr) & kLsrDataReady, 0);
    EXPECT_EQ(in(kIir), 0xC1);
}

TEST_F(SimDevice, InjectedLineErrorsWaitForAnIdleReceiverAndClearToSendLow)
{
    struct Case { vantro::sim::LineError error; uint8_t bit; };
    for (const Case &c : {Case{vantro::sim::LineError::Framing, kLsrFraming}, Case{vantro::sim::LineError::Parity, kLsrParity},
                          Case{vantro::sim::LineError::Overrun, kLsrOverrun}}) {
        sim.injectLineError(c.error);
        EXPECT_EQ(in(kMsr) & kMsrCts, kMsrCts);
        EXPECT_EQ(in(kLsr) & c.bit, 0) << "not while clear to send is shown";
        sim.holdCts(true);
        EXPECT_EQ(in(kMsr) & kMsrCts, 0);
        EXPECT_EQ(in(kLsr) & c.bit, c.bit);
        EXPECT_EQ(in(kLsr) & c.bit, 0) << "cleared by the read";
        // Clear to send has to be released here, since the next case begins by expecting it high
        // with the error still held back.
        sim.holdCts(false);
    }
}

TEST_F(SimDevice, RunawayShowsReadyOnEveryRead)
{
    sim.setRunaway(true);
    // Runaway has to win over the hold: clear to send reads high although it is held low, and
    // repeated reads do not wear it off.
    sim.holdCts(true);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(in(kMsr) & kMsrCts, kMsrCts);
        EXPECT_EQ(in(kLsr), kLsrThrEmpty | kLsrTxEmpty);
    }
    sim.clearFaults();
    EXPECT_EQ(in(kMsr) & kMsrCts, kMsrCts) << "fault clear also releases clear to send";
    send({0x81});
    EXPECT_EQ(receive(2).size(), 2u);
}

TEST_F(SimDevice, IgnoredPollsAreSwallowed)
{
    sim.answerPolls(false);
    send({0x81});
    ASSERT_TRUE(waitUntil([&] { return sim.lineIdle(); }, 5s));
    EXPECT_EQ(in(kLsr) & kLsrDataReady, 0);
    EXPECT_EQ(in(kMsr) & kMsrCts, kMsrCts) << "clear to send comes back after the swallowed poll";
    // Only answered polls are counted, so the swallowed one leaves the counter at 0.
    EXPECT_EQ(sim.state().polls, 0u);
    sim.answerPolls(true);
    send({0x81});
    EXPECT_EQ(receive(2).size(), 2u);
}

TEST_F(SimDevice, LoopbackTurnsTheOutputsAndTheTransmitterBackIn)
{
    out(kMcr, 0x1B);  // loopback with DTR, RTS and OUT2
    // This read also clears the deltas of entering loopback, so the next one shows just the change
    // made by dropping RTS.
    EXPECT_EQ(in(kMsr) & 0xF0, 0xB0) << "clear to send from RTS, data set ready from DTR, carrier from OUT2";
    out(kMcr, 0x19);  // RTS off
    EXPECT_EQ(in(kMsr) & (kMsrCts | kMsrDeltaCts), kMsrDeltaCts);
    out(kThr, 0x61);
    EXPECT_EQ(receive(1), std::vector<uint8_t>{0x61});
    out(kMcr, 0x0B);
    ASSERT_TRUE(waitUntil([&] { return sim.lineIdle(); }, 5s));
    // 0x61 would have switched the power off and left a word and a trace entry, so all three
    // checks show that it stayed inside the UART.
    EXPECT_TRUE(sim.decodedWords().empty()) << "nothing reached the interface";
    EXPECT_TRUE(sim.state().power);
    EXPECT_TRUE(readTrace(tracePath).empty());
}
