/*
 * Maps register offsets to stored 16550 state and to calls on the backend. Reads that show the
 * line let the backend catch up first, so the value returned includes what has just arrived.
 * Writes store the new value before they notify the backend, which can then read it back through
 * the core's accessors. Modem changes gather in deltas_ until a modem status read takes them.
 * Nothing here locks, so callers must serialise their accesses.
 */
#include <vantro_uart_register_core.h>

namespace vantro::uart {

void RegisterCore::reset(uint16_t divisor, uint8_t lineControl, uint8_t modemInputs)
{
    divisor_ = divisor;
    lcr_ = lineControl;
    ier_ = mcr_ = scr_ = 0;
    fifoEnabled_ = false;
    rxTrigger_ = 1;
    inputs_ = modemInputs;
    deltas_ = 0;
}

uint8_t RegisterCore::loopbackInputs() const
{
    uint8_t in = 0;
    if (mcr_ & kMcrRts) in |= kMsrCts;
    if (mcr_ & kMcrDtr) in |= kMsrDsr;
    if (mcr_ & kMcrOut1) in |= kMsrRi;
    if (mcr_ & kMcrOut2) in |= kMsrDcd;
    return in;
}

void RegisterCore::setModemInputs(uint8_t inputs)
{
    // XOR leaves a 1 for each input that differs from the last recorded state. Deltas are ORed in,
    // so a line that changes and changes back before a status read still shows its delta.
    const uint8_t changed = inputs ^ inputs_;
    if (changed & kMsrCts) deltas_ |= kMsrDeltaCts;
    if (changed & kMsrDsr) deltas_ |= kMsrDeltaDsr;
    if (changed & kMsrDcd) deltas_ |= kMsrDeltaDcd;
    // Ring is marked only on its way from 1 to 0; a rising ring leaves no delta.
    if ((changed & kMsrRi) && !(inputs & kMsrRi)) deltas_ |= kMsrTrailingRi;
    inputs_ = inputs;
}

uint8_t RegisterCore::modemStatus(Nanos now)
{
    // The inputs are sampled before the deltas are cleared, so a change first noticed by this read
    // is reported in it and not lost.
    setModemInputs(backend_.modemInputs(now));
    const uint8_t msr = inputs_ | deltas_;
    deltas_ = 0;
    return msr;
}

uint8_t RegisterCore::interruptId(Nanos now)
{
    const uint8_t fifoBits = fifoEnabled_ ? kIirFifosEnabled : 0x00;
    if ((ier_ & kIerLineStatus) && backend_.lineStatusPending(now))
        return fifoBits | kIirLineStatus;
    if (ier_ & kIerRxData) {
        switch (backend_.receivePending(now)) {
        case Backend::ReceiveInterrupt::Data:
            return fifoBits | kIirRxData;
        case Backend::ReceiveInterrupt::Timeout:
            return fifoBits | kIirRxTimeout;
        case Backend::ReceiveInterrupt::None:
            break;
        }
    }
    if ((ier_ & kIerThrEmpty) && backend_.transmitterPending(now))
        return fifoBits | kIirThrEmpty;
    // This tests the deltas recorded so far without sampling the inputs, and leaves them set:
    // reading the modem status clears them, not reading the identification.
    if ((ier_ & kIerModemStatus) && deltas_ != 0)
        return fifoBits | kIirModemStatus;
    return fifoBits | kIirNoInterrupt;
}

uint8_t RegisterCore::read(unsigned offset, Nanos now)
{
    switch (offset) {
    case kRbr:
        if (dlab())
            return static_cast<uint8_t>(divisor_ & 0xFF);
        backend_.catchUp(now);
        return backend_.receiverBuffer(now);
    case kIer:
        return dlab() ? static_cast<uint8_t>(divisor_ >> 8) : ier_;
    case kIir:
        backend_.catchUp(now);
        return interruptId(now);
    case kLcr:
        return lcr_;
    case kMcr:
        return mcr_;
    case kLsr:
        backend_.catchUp(now);
        return backend_.lineStatus(now);
    case kMsr:
        backend_.catchUp(now);
        return modemStatus(now);
    case kScr:
        return scr_;
    default:
        return 0xFF;
    }
}

void RegisterCore::write(unsigned offset, uint8_t value, Nanos now)
{
    switch (offset) {
    case kThr:
        if (dlab()) {
            // Each half is replaced alone and announced at once, so the backend also sees the
            // value in between. From 0x0001, writing low 0x30 gives 0x0030 (48), and a high byte
            // of 0 then leaves it at 48.
            divisor_ = static_cast<uint16_t>((divisor_ & 0xFF00) | value);
            backend_.divisorWritten();
        } else {
            backend_.transmit(value, now);
        }
        return;
    case kIer:
        if (dlab()) {
            divisor_ = static_cast<uint16_t>((divisor_ & 0x00FF) | value << 8);
            backend_.divisorWritten();
        } else {
            const uint8_t previous = ier_;
            ier_ = value & kIerMask;
            backend_.interruptEnableWritten(previous);
        }
        return;
    case kFcr: {
        const bool wasEnabled = fifoEnabled_;
        fifoEnabled_ = (value & kFcrEnable) != 0;
        // With the enable bit clear the old trigger level stays. The top two bits are the index,
        // so it cannot pass 3: 0x81 selects entry 2, a level of 8 bytes.
        if (fifoEnabled_) {
            static const uint8_t triggers[4] = {1, 4, 8, 14};
            rxTrigger_ = triggers[value >> kFcrTriggerShift];
        }
        backend_.fifoControlWritten(value, wasEnabled);
        return;
    }
    case kLcr: {
        const uint8_t previous = lcr_;
        lcr_ = value;
        backend_.lineControlWritten(previous);
        return;
    }
    case kMcr: {
        const uint8_t previous = mcr_;
        mcr_ = value & kMcrMask;
        backend_.modemControlWritten(previous, now);
        return;
    }
    case kScr:
        scr_ = value;
        return;
    default:
        return;  // line and modem status are read-only
    }
}

} // namespace vantro::uart
