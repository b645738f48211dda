// The register core that the simulated UART and the tty device share, over a backend that
// records what it is asked and answers what a case sets.
#include <vantro_uart16550.h>
#include <vantro_uart_register_core.h>
#include <vantro_uart_receive_queue.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace vantro::uart;

namespace {

// Every override appends a short tag to calls, so a case can compare which questions the core
// asked and in what order. The tags of control register writes also carry the previous value the
// core passed.
class RecordingBackend : public Backend {
public:
    // What the line shows.
    uint8_t rbr = 0x5A, lsr = kLsrThrEmpty | kLsrTxEmpty, inputs = kMsrCts | kMsrDsr;
    // Answers to the interrupt questions, kept apart from the register bytes above: lineStatus_
    // says whether that interrupt is pending, while lsr is what a read of the register returns. A
    // case can set one without the other.
    bool lineStatus_ = false, transmitter_ = false;
    ReceiveInterrupt receive_ = ReceiveInterrupt::None;
    std::vector<std::string> calls;
    std::vector<uint8_t> sent;

    void catchUp(Nanos) override { calls.push_back("catchUp"); }
    uint8_t receiverBuffer(Nanos) override { calls.push_back("rbr"); return rbr; }
    void transmit(uint8_t value, Nanos) override { calls.push_back("thr"); sent.push_back(value); }
    uint8_t lineStatus(Nanos) override { calls.push_back("lsr"); return lsr; }
    uint8_t modemInputs(Nanos) override { calls.push_back("msr"); return inputs; }
    bool lineStatusPending(Nanos) override { calls.push_back("ls?"); return lineStatus_; }
    ReceiveInterrupt receivePending(Nanos) override { calls.push_back("rx?"); return receive_; }
    bool transmitterPending(Nanos) override { calls.push_back("tx?"); return transmitter_; }
    void divisorWritten() override { calls.push_back("divisor"); }
    void lineControlWritten(uint8_t previous) override { calls.push_back("lcr " + std::to_string(previous)); }
    void interruptEnableWritten(uint8_t previous) override { calls.push_back("ier " + std::to_string(previous)); }
    void modemControlWritten(uint8_t previous, Nanos) override { calls.push_back("mcr " + std::to_string(previous)); }
    void fifoControlWritten(uint8_t value, bool wasEnabled) override
    {
        calls.push_back("fcr " + std::to_string(value) + (wasEnabled ? " was on" : " was off"));
    }
};

// The backend must stay declared before the core, which is constructed with a reference to it. The
// reset passes the same modem inputs as the backend's defaults, so a first modem status read finds
// no change.
struct Core : ::testing::Test {
    RecordingBackend line;
    RegisterCore regs{line};

    void SetUp() override { regs.reset(12, 0, kMsrCts | kMsrDsr); }
    uint8_t in(unsigned offset) { return regs.read(offset, 0); }
    void out(unsigned offset, uint8_t value) { regs.write(offset, value, 0); }
    // Clears the record first, so the result holds just the calls made during the access and not
    // those of the set-up before it.
    std::vector<std::string> callsOf(const std::function<void()> &access)
    {
        line.calls.clear();
        access();
        return line.calls;
    }
};

TEST_F(Core, DivisorLatchTakesThePlaceOfTheDataRegisterAndInterruptEnable)
{
    out(kIer, 0x05);
    out(kLcr, kLcrDlab | 0x07);
    // The latch shares offsets 0 and 1 with the data and interrupt enable registers. Each half
    // written is reported by itself, and together they give 0x01 << 8 | 0x30 = 0x0130.
    EXPECT_EQ(callsOf([&] { out(kDll, 0x30); out(kDlm, 0x01); }), (std::vector<std::string>{"divisor", "divisor"}));
    EXPECT_EQ(regs.divisor(), 0x0130);
    EXPECT_EQ(callsOf([&] { EXPECT_EQ(in(kDll), 0x30); EXPECT_EQ(in(kDlm), 0x01); }), std::vector<std::string>{})
        << "the receiver is not read while the latch is open";
    EXPECT_TRUE(line.sent.empty());

    out(kLcr, 0x07);
    EXPECT_EQ(in(kIer), 0x05) << "interrupt enable kept behind the latch";
    // The order matters: the backend is brought up to the present before the receiver is read, or
    // the read could miss a byte that has arrived by then.
    EXPECT_EQ(callsOf([&] { EXPECT_EQ(in(kRbr), 0x5A); }), (std::vector<std::string>{"catchUp", "rbr"}));
    out(kThr, 0x61);
    EXPECT_EQ(line.sent, std::vector<uint8_t>{0x61});
    EXPECT_EQ(regs.divisor(), 0x0130);
}

TEST_F(Core, WritesKeepTheWritableBitsAndTellTheBackendWhatWasBefore)
{
    // reads is the value expected back after the write, and an empty call means that the backend
    // is told nothing, as for the scratch register.
    struct Case { unsigned offset; uint8_t value, reads; std::string call; };
    const Case cases[] = {
        {kIer, 0xFF, kIerMask, "ier 0"},
        {kMcr, 0xFF, kMcrMask, "mcr 0"},
        {kLcr, 0x1B, 0x1B, "lcr 0"},
        {kScr, 0xA5, 0xA5, ""},
    };
    for (const Case &c : cases) {
        const auto calls = callsOf([&] { out(c.offset, c.value); });
        EXPECT_EQ(in(c.offset), c.reads) << c.offset;
        EXPECT_EQ(calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call}) << c.offset;
    }
    // The previous value is the one stored, not the one written: 0xFF was cut to 0x1F, which is
    // 31.
    EXPECT_EQ(callsOf([&] { out(kMcr, 0x0B); }), std::vector<std::string>{"mcr 31"});
    EXPECT_EQ(in(8), 0xFF) << "beyond the eight registers";
}

TEST_F(Core, FifoControlSetsTheTriggerOnlyWithTheFifosOn)
{
    // The top two bits choose the trigger and bit 0 turns the FIFOs on: 0xC7 has 11 there, giving
    // 14 bytes, and 0x41 has 01, giving 4.
    EXPECT_EQ(callsOf([&] { out(kFcr, 0xC7); }), std::vector<std::string>{"fcr 199 was off"});
    EXPECT_TRUE(regs.fifoEnabled());
    EXPECT_EQ(regs.receiveTrigger(), 14u);
    out(kFcr, 0x41);
    EXPECT_EQ(regs.receiveTrigger(), 4u);
    // 0x80 holds trigger bits 10, which would mean 8 bytes, but bit 0 is clear. The backend still
    // learns that the FIFOs were on before this write.
    EXPECT_EQ(callsOf([&] { out(kFcr, 0x80); }), std::vector<std::string>{"fcr 128 was on"});
    EXPECT_FALSE(regs.fifoEnabled());
    EXPECT_EQ(regs.receiveTrigger(), 4u) << "the trigger is left as it was while the FIFOs are off";
    EXPECT_EQ(in(kIir), kIirNoInterrupt) << "no FIFO bits";
}

TEST_F(Core, InterruptIdentificationShowsTheHighestPendingAndAsksNoFurther)
{
    using R = Backend::ReceiveInterrupt;
    // asked lists the backend calls expected from one read of the identification register. The
    // list ends at the source that wins, so a question asked too many fails the case as surely as
    // a wrong iir.
    struct Case {
        const char *what;
        uint8_t ier;
        bool lineStatus;
        R receive;
        bool transmitter;
        bool modemChange;
        uint8_t iir;
        std::vector<std::string> asked;
    };
    const Case cases[] = {
        {"nothing enabled", 0x00, true, R::Data, true, true, 0xC1, {"catchUp"}},
        {"line status first", 0x0F, true, R::Data, true, true, 0xC6, {"catchUp", "ls?"}},
        {"then received data", 0x0F, false, R::Data, true, true, 0xC4, {"catchUp", "ls?", "rx?"}},
        {"character time-out", 0x0F, false, R::Timeout, true, true, 0xCC, {"catchUp", "ls?", "rx?"}},
        {"then transmitter empty", 0x0F, false, R::None, true, true, 0xC2, {"catchUp", "ls?", "rx?", "tx?"}},
        {"then a modem status change", 0x0F, false, R::None, false, true, 0xC0, {"catchUp", "ls?", "rx?", "tx?"}},
        {"none pending", 0x0F, false, R::None, false, false, 0xC1, {"catchUp", "ls?", "rx?", "tx?"}},
        {"a disabled source is not asked", 0x0A, true, R::Data, true, false, 0xC2, {"catchUp", "tx?"}},
        {"modem status alone", 0x08, true, R::Data, true, true, 0xC0, {"catchUp"}},
    };
    for (const Case &c : cases) {
        // Starts each case without the modem change that the previous one may have left, since
        // nothing here reads the modem status register to clear it.
        regs.reset(12, 0, kMsrCts | kMsrDsr);
        // With the FIFOs on, the top two bits of the identification read as set, hence 0xC1 where
        // nothing is pending.
        out(kFcr, 0x01);
        out(kIer, c.ier);
        line.inputs = c.modemChange ? kMsrDsr : kMsrCts | kMsrDsr;
        // The core finds this change itself by comparing with the inputs given at the reset, so
        // modem status has no tag in asked. Dropping clear to send is enough to make it pending.
        regs.setModemInputs(line.inputs);
        line.lineStatus_ = c.lineStatus;
        line.receive_ = c.receive;
        line.transmitter_ = c.transmitter;
        uint8_t iir = 0;
        EXPECT_EQ(callsOf([&] { iir = in(kIir); }), c.asked) << c.what;
        EXPECT_EQ(iir, c.iir) << c.what;
    }
}

TEST_F(Core, ModemStatusShowsEachChangeOnceInItsDeltaBit)
{
    // The steps depend on their order, because each is compared with the inputs of the step
    // before. In the fourth, clear to send and carrier detect rise while data set ready falls,
    // which gives three delta bits; the rising ring gives none.
    struct Step { uint8_t inputs; uint8_t msr; };
    const Step steps[] = {
        {kMsrCts | kMsrDsr, kMsrCts | kMsrDsr},                            // no change since the reset
        {kMsrDsr, kMsrDsr | kMsrDeltaCts},                                 // clear to send dropped
        {kMsrDsr, kMsrDsr},                                                // the read cleared the delta
        {kMsrCts | kMsrRi | kMsrDcd, kMsrCts | kMsrRi | kMsrDcd | kMsrDeltaCts | kMsrDeltaDsr | kMsrDeltaDcd},
        {kMsrCts | kMsrDcd, kMsrCts | kMsrDcd | kMsrTrailingRi},           // ring's trailing edge only
        {kMsrCts | kMsrRi | kMsrDcd, kMsrCts | kMsrRi | kMsrDcd},          // not its leading edge
    };
    for (const Step &s : steps) {
        line.inputs = s.inputs;
        EXPECT_EQ(in(kMsr), s.msr) << int(s.inputs);
    }
    // Clear to send low and back between two reads: the delta bit keeps the pulse.
    regs.setModemInputs(kMsrRi | kMsrDcd);
    // The inputs are now what the last read saw, so comparing at read time alone would find
    // nothing. The change has to be collected at each call.
    regs.setModemInputs(kMsrCts | kMsrRi | kMsrDcd);
    EXPECT_EQ(in(kMsr), kMsrCts | kMsrRi | kMsrDcd | kMsrDeltaCts);
}

TEST_F(Core, LineControlSetsTheFrameAndItsTime)
{
    using P = FrameFormat::Parity;
    // bits counts the start bit too: 0x07 gives 1 + 8 + 2 = 11, and 0x1A gives 1 + 7 + 1 parity +
    // 1 = 10. Five data bits with the long stop count as two stop bits, so 0x04 gives 8.
    struct Case { uint8_t lcr; unsigned dataBits; P parity; unsigned stopBits; unsigned bits; };
    const Case cases[] = {
        {0x07, 8, P::None, 2, 11},  {0x03, 8, P::None, 1, 10}, {0x1A, 7, P::Even, 1, 10},
        {0x0B, 8, P::Odd, 1, 11},   {0x2B, 8, P::Mark, 1, 11}, {0x3B, 8, P::Space, 1, 11},
        {0x04, 5, P::None, 2, 8},   {0x11, 6, P::None, 1, 8},  // even-select without parity: none
    };
    for (const Case &c : cases) {
        out(kLcr, c.lcr);
        const FrameFormat f = regs.frameFormat();
        EXPECT_EQ(f.dataBits, c.dataBits) << int(c.lcr);
        EXPECT_EQ(f.parity, c.parity) << int(c.lcr);
        EXPECT_EQ(f.stopBits, c.stopBits) << int(c.lcr);
        EXPECT_EQ(f.bitCount(), c.bits) << int(c.lcr);
    }
    // The divisor can be reached just while the latch bit is set; the later write of 0x07 closes
    // it and sets the frame to be timed.
    out(kLcr, kLcrDlab | 0x07);
    out(kDll, 48);
    out(kDlm, 0);
    out(kLcr, 0x07);
    // Divisor 48 gives 115200 / 48 = 2400 baud, and 11 bits take 4583333.3 ns, with the fraction
    // dropped.
    EXPECT_EQ(regs.frameTime(), 4583333) << "11 bits at 2400 baud";
    EXPECT_EQ(regs.frameFormat().frameTime(BitRate::baud(2400)), regs.frameTime());
    out(kLcr, kLcrDlab);
    // The high half is still 0 from above, so this makes the whole divisor 0.
    out(kDll, 0);
    out(kLcr, 0x03);
    // Starting from Nanos keeps the product, about 6.6e14, out of 32-bit arithmetic. The frame
    // lasts about 5.7 seconds.
    EXPECT_EQ(regs.frameTime(), Nanos{10} * 1000000000 * 65536 / kClockBaud) << "divisor 0 acts as 65536";
}

TEST(ReceiveQueue, ErrorsAreShownOnceAndTheBufferKeepsTheLastByte)
{
    // Each byte carries its own error bits through the queue. Showing the head uses up the report
    // of its errors but not the byte, and reading removes the byte.
    ReceiveQueue q;
    EXPECT_EQ(q.showHead(), 0);
    q.push(0x11, kLsrFraming);
    q.push(0x22, 0);
    q.push(0x33, kLsrParity);
    EXPECT_TRUE(q.headErrorPending());
    EXPECT_TRUE(q.errorsBehindHead());
    EXPECT_EQ(q.showHead(), kLsrDataReady | kLsrFraming);
    EXPECT_EQ(q.showHead(), kLsrDataReady) << "shown once";
    EXPECT_FALSE(q.headErrorPending());
    // Having errors and having them still to show are separate states: the first lasts until the
    // byte is read.
    EXPECT_TRUE(q.headHasErrors());
    EXPECT_EQ(q.read(), 0x11);
    EXPECT_EQ(q.read(), 0x22);
    EXPECT_FALSE(q.errorsBehindHead());
    EXPECT_TRUE(q.headErrorPending()) << "the next head's own errors";
    EXPECT_EQ(q.read(), 0x33);
    EXPECT_EQ(q.read(), 0x33) << "empty: the last byte again";

    // A holding register that overruns: the new byte and its errors take the head's place.
    q.push(0x44, kLsrParity);
    EXPECT_EQ(q.showHead(), kLsrDataReady | kLsrParity);
    // The parity error was already shown, yet the replacement's framing error must be reported
    // afresh, and the old byte's parity bit must not linger.
    q.replaceLast(0x55, kLsrFraming);
    EXPECT_EQ(q.size(), 1u);
    EXPECT_EQ(q.showHead(), kLsrDataReady | kLsrFraming);
    // 0x55 is dropped unread, so it never becomes the last byte read; a reset forgets that byte as
    // well.
    q.clear();
    EXPECT_EQ(q.read(), 0x33) << "a clear keeps the last byte read";
    q.reset();
    EXPECT_EQ(q.read(), 0x00);
}

} // namespace
