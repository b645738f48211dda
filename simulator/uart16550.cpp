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
    reconfigure();
    lastInputs_ = modemInputs();
}

void Uart16550::reconfigure()
{
    rate_ = BitRate::divisor(divisor_);
    format_ = FrameFormat::fromLineControl(lcr_);
    rx_.configure(rate_, format_);
}

uint8_t Uart16550::modemInputs() const
{
    if (loopback()) {
        uint8_t in = 0;
        if (mcr_ & kMcrRts) in |= kMsrCts;
        if (mcr_ & kMcrDtr) in |= kMsrDsr;
        if (mcr_ & kMcrOut1) in |= kMsrRi;
        if (mcr_ & kMcrOut2) in |= kMsrDcd;
        return in;
    }
    // The interface drives clear to send and, being powered, data set ready.
    return static_cast<uint8_t>((ctsIn_ ? kMsrCts : 0) | kMsrDsr);
}

void Uart16550::setCtsInput(bool level)
{
    ctsIn_ = level;
    uint8_t in = modemInputs();
    uint8_t changed = in ^ lastInputs_;
    if (changed & kMsrCts) deltas_ |= kMsrDeltaCts;
    if (changed & kMsrDsr) deltas_ |= kMsrDeltaDsr;
    if (changed & kMsrDcd) deltas_ |= kMsrDeltaDcd;
    if ((lastInputs_ & kMsrRi) && !(in & kMsrRi)) deltas_ |= kMsrTrailingRi;
    lastInputs_ = in;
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
    tsrEnd_ = f.end();
    if (loopback()) {
        loopLine_.send(f);
    } else {
        toInterface_.send(f);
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
    line.forgetBefore(rx_.horizon());
    if (loopback())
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
    if (rxFifo_.size() >= rxCapacity()) {
        overrun_ = true;
        char buf[64];
        std::snprintf(buf, sizeof buf, "uart overrun: %02x lost", c.value);
        trace_.note(c.at, buf);
        if (!fifoMode())
            rxFifo_.back() = {c.value, errors};  // the holding register is overwritten
        return;
    }
    rxFifo_.push_back({c.value, errors});
}

uint8_t Uart16550::lineStatus(Nanos now)
{
    if (runaway_)
        return kLsrThrEmpty | kLsrTxEmpty;
    uint8_t lsr = 0;
    if (!rxFifo_.empty()) {
        lsr |= kLsrDataReady | rxFifo_.front().errors;
        for (const RxEntry &e : rxFifo_)
            if (e.errors && fifoMode())
                lsr |= kLsrFifoError;
        rxFifo_.front().errors = 0;
    } else if (injected_ && !ctsShown_) {
        lsr |= injected_;
        injected_ = 0;
        trace_.note(now, "injected line error shown");
    }
    if (overrun_)
        lsr |= kLsrOverrun;
    overrun_ = false;
    if (txFifo_.empty()) {
        lsr |= kLsrThrEmpty;
        if (now >= tsrEnd_)
            lsr |= kLsrTxEmpty;
    }
    return lsr;
}

uint8_t Uart16550::modemStatus()
{
    if (runaway_) {
        ctsShown_ = true;
        return kMsrCts | kMsrDsr;
    }
    uint8_t msr = static_cast<uint8_t>(modemInputs() | deltas_);
    deltas_ = 0;
    ctsShown_ = msr & kMsrCts;
    return msr;
}

uint8_t Uart16550::interruptId(Nanos now)
{
    const uint8_t fifoBits = fifoMode() ? kIirFifosEnabled : 0x00;
    bool lineError = overrun_ || (!rxFifo_.empty() && rxFifo_.front().errors);
    if ((ier_ & kIerLineStatus) && lineError)
        return fifoBits | kIirLineStatus;
    if (ier_ & kIerRxData) {
        size_t level = fifoMode() ? rxTrigger_ : 1;
        if (rxFifo_.size() >= level)
            return fifoBits | kIirRxData;
        if (fifoMode() && !rxFifo_.empty() && now - lastRxActivity_ >= 4 * rx_.charTime())
            return fifoBits | kIirRxTimeout;
    }
    if ((ier_ & kIerThrEmpty) && thrInterrupt_) {
        thrInterrupt_ = false;  // reading the identification clears it
        return fifoBits | kIirThrEmpty;
    }
    if ((ier_ & kIerModemStatus) && deltas_)
        return fifoBits | kIirModemStatus;
    return fifoBits | kIirNoInterrupt;
}

uint8_t Uart16550::read(unsigned offset, Nanos now)
{
    const bool dlab = lcr_ & kLcrDlab;
    switch (offset) {
    case kRbr:
        if (dlab)
            return static_cast<uint8_t>(divisor_ & 0xFF);
        if (!rxFifo_.empty()) {
            lastRead_ = rxFifo_.front().value;
            rxFifo_.pop_front();
            lastRxActivity_ = now;
        }
        return lastRead_;
    case kIer:
        return dlab ? static_cast<uint8_t>(divisor_ >> 8) : ier_;
    case kIir:
        return interruptId(now);
    case kLcr:
        return lcr_;
    case kMcr:
        return mcr_;
    case kLsr:
        return lineStatus(now);
    case kMsr:
        return modemStatus();
    case kScr:
        return scr_;
    default:
        return 0xFF;
    }
}

void Uart16550::write(unsigned offset, uint8_t value, Nanos now)
{
    const bool dlab = lcr_ & kLcrDlab;
    switch (offset) {
    case kThr:
        if (dlab) {
            divisor_ = static_cast<uint16_t>((divisor_ & 0xFF00) | value);
            reconfigure();
            return;
        }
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
        return;
    case kIer:
        if (dlab) {
            divisor_ = static_cast<uint16_t>((divisor_ & 0x00FF) | value << 8);
            reconfigure();
            return;
        }
        if ((value & kIerThrEmpty) && !(ier_ & kIerThrEmpty) && txFifo_.empty())
            thrInterrupt_ = true;
        ier_ = value & kIerMask;
        return;
    case kFcr: {
        const bool enable = value & kFcrEnable;
        if (enable != fifoEnabled_) {
            rxFifo_.clear();
            txFifo_.clear();
        }
        fifoEnabled_ = enable;
        if (enable) {
            if (value & kFcrClearRx) {
                rxFifo_.clear();
                overrun_ = false;
            }
            if (value & kFcrClearTx)
                txFifo_.clear();
            static const uint8_t triggers[4] = {1, 4, 8, 14};
            rxTrigger_ = triggers[value >> kFcrTriggerShift];
        }
        return;
    }
    case kLcr:
        lcr_ = value;
        reconfigure();
        return;
    case kMcr: {
        const bool wasLoop = loopback();
        mcr_ = value & kMcrMask;
        if (wasLoop != loopback()) {
            rx_.restart(now);
            loopLine_.clear();
        }
        setCtsInput(ctsIn_);  // loopback inputs follow the outputs
        return;
    }
    case kScr:
        scr_ = value;
        return;
    default:
        return;  // line and modem status are read-only
    }
}

} // namespace vantro::sim
