/*
 * Models the UART between the register accesses and the two serial lines. Register logic lives in
 * regs_, which calls back here for data, status and interrupt causes; this code keeps the FIFOs,
 * the transmit shift register's end time and the receiver. The owner drives it by calling
 * process() at the times nextEvent() gives, and register accesses expect events up to now to have
 * been handled. In loopback, sent frames go to loopLine_ instead of the interface.
 */
#include "uart16550.h"

#include <cstdio>

namespace vantro::sim {

using namespace uart;

namespace {

std::string errorText(uint8_t errors)
{
    std::string s;
    if (errors & uart::kLsrFraming)
        s += " framing-error";
    if (errors & uart::kLsrParity)
        s += " parity-error";
    if (errors & uart::kLsrBreak)
        s += " break";
    return s;
}

} // namespace

Uart16550::Uart16550(SerialLine &toInterface, SerialLine &fromInterface, Trace &trace)
    : toInterface_(toInterface), fromInterface_(fromInterface), trace_(trace)
{
    // The registers must be reset first, as reconfigure() takes rate and format from them.
    regs_.reset(12, 0, wiredInputs());
    reconfigure();
}

void Uart16550::reconfigure()
{
    // Frames already on a line keep the rate they were made with; the new one applies to later
    // frames and to the receiver at once.
    rate_ = regs_.bitRate();
    format_ = regs_.frameFormat();
    rx_.configure(rate_, format_);
}

uint8_t Uart16550::wiredInputs() const
{
    if (regs_.loopback())
        return regs_.loopbackInputs();
    // The interface drives clear to send and, being powered, data set ready.
    return static_cast<uint8_t>((ctsIn_ ? kMsrCts : 0) | kMsrDsr);
}

void Uart16550::setCtsInput(bool level)
{
    ctsIn_ = level;
    regs_.setModemInputs(wiredInputs());
}

bool Uart16550::receiving(Nanos now) const
{
    return !rxFifo_.empty() || rx_.inFrame() || rxLine().busyUntil() > now;
}

bool Uart16550::idle(Nanos now) const
{
    return !rx_.inFrame() && txFifo_.empty() && now >= tsrEnd_ &&
           fromInterface_.busyUntil() <= now;
}

void Uart16550::startFrame(Nanos t, uint8_t byte)
{
    Frame f = Frame::make(t, rate_, format_, byte);
    // The shift register is taken until this time; the next byte may not start earlier.
    tsrEnd_ = f.end();
    if (regs_.loopback()) {
        loopLine_.send(f);
    } else {
        toInterface_.send(f);
        // Stamped with the end of the frame, when the byte has fully arrived. Looped-back bytes
        // are not traced.
        trace_.byte(f.end(), true, byte);
    }
}

Nanos Uart16550::nextEvent() const
{
    Nanos next = rx_.nextEvent(rxLine());
    if (!txFifo_.empty() && tsrEnd_ < next)
        next = tsrEnd_;
    return next;
}

void Uart16550::process(Nanos t)
{
    if (!txFifo_.empty() && tsrEnd_ <= t) {
        uint8_t b = txFifo_.front();
        txFifo_.pop_front();
        // Starts at tsrEnd_ rather than t, so queued bytes follow each other without a gap even
        // when this call comes late.
        startFrame(tsrEnd_, b);
        if (txFifo_.empty())
            thrInterrupt_ = true;
    }
    SerialLine &line = rxLine();
    // A change of rate or format may have moved the receiver's next sample into the past:
    // it is taken all the same.
    for (Nanos e; (e = rx_.nextEvent(line)) <= t;) {
        ReceivedChar c{};
        if (rx_.process(line, e, &c) == SerialReceiver::Event::Char)
            receive(c);
    }
    // Frames the receiver may still sample must stay, hence its horizon and not t.
    line.forgetBefore(rx_.horizon());
    // Nobody receives from the interface's line during loopback, so its frames are discarded as
    // they end.
    if (regs_.loopback())
        fromInterface_.forgetBefore(t);
}

void Uart16550::receive(const ReceivedChar &c)
{
    uint8_t errors = static_cast<uint8_t>((c.framingError ? kLsrFraming : 0) |
                                          (c.parityError ? kLsrParity : 0) |
                                          (c.breakCondition ? kLsrBreak : 0));
    if (errors) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%02x", c.value);
        trace_.note(c.at, std::string("uart received ") + buf + errorText(errors));
    }
    lastRxActivity_ = c.at;
    // With the FIFO on, the new character is lost and the stored ones stay; with it off, the new
    // one replaces the old. Both set the overrun flag.
    if (rxFifo_.size() >= rxCapacity()) {
        overrun_ = true;
        char buf[64];
        std::snprintf(buf, sizeof buf, "uart overrun: %02x lost", c.value);
        trace_.note(c.at, buf);
        if (!regs_.fifoEnabled())
            rxFifo_.replaceLast(c.value, errors);  // the holding register is overwritten
        return;
    }
    rxFifo_.push(c.value, errors);
}

uint8_t Uart16550::read(unsigned offset, Nanos now)
{
    // A runaway UART shows itself ready on every status read, whatever it holds.
    if (runaway_ && offset == kLsr)
        return kLsrThrEmpty | kLsrTxEmpty;
    // This path bypasses modemInputs(), so it has to record the shown clear to send itself.
    if (runaway_ && offset == kMsr) {
        ctsShown_ = true;
        return kMsrCts | kMsrDsr;
    }
    return regs_.read(offset, now);
}

uint8_t Uart16550::receiverBuffer(Nanos now)
{
    // Taking a character restarts the receive timeout.
    if (!rxFifo_.empty())
        lastRxActivity_ = now;
    return rxFifo_.read();
}

void Uart16550::transmit(uint8_t value, Nanos now)
{
    thrInterrupt_ = false;
    if (txFifo_.empty() && now >= tsrEnd_) {
        startFrame(now, value);
        thrInterrupt_ = true;  // straight through to the shift register
    } else if (txFifo_.size() < txCapacity()) {
        txFifo_.push_back(value);
    } else {
        char buf[48];
        std::snprintf(buf, sizeof buf, "uart transmit FIFO full: %02x lost", value);
        trace_.note(now, buf);
    }
}

uint8_t Uart16550::lineStatus(Nanos now)
{
    uint8_t lsr = 0;
    // The FIFO error bit has to be worked out before showHead(), which marks the head's errors as
    // shown.
    if (!rxFifo_.empty()) {
        // The FIFO error bit counts the head's errors until a line status read has shown them.
        if (regs_.fifoEnabled() && (rxFifo_.headErrorPending() || rxFifo_.errorsBehindHead()))
            lsr |= kLsrFifoError;
        lsr |= rxFifo_.showHead();
    } else if (injected_ && !ctsShown_) {
        // An injected error waits until the receive FIFO is empty and the last modem status read
        // showed clear to send off; it is then reported once.
        lsr |= injected_;
        injected_ = 0;
        trace_.note(now, "injected line error shown");
    }
    if (overrun_)
        lsr |= kLsrOverrun;
    // Reading the line status clears the overrun.
    overrun_ = false;
    if (txFifo_.empty()) {
        lsr |= kLsrThrEmpty;
        // An empty FIFO alone sets only the holding register bit; the last frame may still be
        // going out.
        if (now >= tsrEnd_)
            lsr |= kLsrTxEmpty;
    }
    return lsr;
}

uint8_t Uart16550::modemInputs(Nanos)
{
    const uint8_t in = wiredInputs();
    // Remembers what the driver last saw, not the current level; lineStatus() relies on it.
    ctsShown_ = (in & kMsrCts) != 0;
    return in;
}

bool Uart16550::lineStatusPending(Nanos)
{
    return overrun_ || rxFifo_.headErrorPending();
}

uart::Backend::ReceiveInterrupt Uart16550::receivePending(Nanos now)
{
    const bool fifo = regs_.fifoEnabled();
    if (rxFifo_.size() >= (fifo ? regs_.receiveTrigger() : 1))
        return ReceiveInterrupt::Data;
    // Characters below the trigger level are reported after four character times without activity:
    // at 9600 baud with 10-bit frames, about 4.2 ms.
    if (fifo && !rxFifo_.empty() && now - lastRxActivity_ >= 4 * rx_.charTime())
        return ReceiveInterrupt::Timeout;
    return ReceiveInterrupt::None;
}

bool Uart16550::transmitterPending(Nanos)
{
    const bool pending = thrInterrupt_;
    // The query itself consumes the interrupt, so asking twice gives true only once.
    thrInterrupt_ = false;  // reading the identification clears it
    return pending;
}

void Uart16550::interruptEnableWritten(uint8_t previous)
{
    // Switching this interrupt on while the FIFO is empty raises it at once, which lets a driver
    // start sending from its handler. Rewriting an already set bit does not.
    if ((regs_.interruptEnable() & kIerThrEmpty) && !(previous & kIerThrEmpty) && txFifo_.empty())
        thrInterrupt_ = true;
}

void Uart16550::modemControlWritten(uint8_t previous, Nanos now)
{
    if (((previous & kMcrLoop) != 0) != regs_.loopback()) {
        // The receiver changes lines here, so a frame begun on the other one is abandoned.
        rx_.restart(now);
        loopLine_.clear();
    }
    setCtsInput(ctsIn_);  // loopback inputs follow the outputs
}

void Uart16550::fifoControlWritten(uint8_t value, bool wasEnabled)
{
    const bool enabled = regs_.fifoEnabled();
    // Switching the FIFOs on or off empties both; the clear bits below count only while they are
    // enabled.
    if (enabled != wasEnabled) {
        rxFifo_.clear();
        txFifo_.clear();
    }
    if (enabled) {
        if (value & kFcrClearRx) {
            rxFifo_.clear();
            overrun_ = false;
        }
        // A byte already in the shift register is on the line and still goes out.
        if (value & kFcrClearTx)
            txFifo_.clear();
    }
}

} // namespace vantro::sim
