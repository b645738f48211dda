// A 16550 UART: registers, divisor latch, FIFOs, line and modem status, interrupt
// identification, and its transmitter and receiver on the wire.
#ifndef VANTRO_SIM_UART16550_H
#define VANTRO_SIM_UART16550_H

#include "serial_line.h"
#include "trace.h"

#include <vantro_uart16550.h>

#include <cstdint>
#include <deque>

namespace vantro::sim {

class Uart16550 {
public:
    Uart16550(SerialLine &toInterface, SerialLine &fromInterface, Trace &trace);

    uint8_t read(unsigned offset, Nanos now);
    void write(unsigned offset, uint8_t value, Nanos now);

    // Transmitter and receiver events.
    Nanos nextEvent() const;
    void process(Nanos t);

    // The interface's clear to send on the wire changed.
    void setCtsInput(bool level);
    bool ctsInput() const { return ctsIn_; }

    // Faults: a line error shown at the next line status read with the receive FIFO empty
    // that follows a modem status read showing clear to send low.
    void injectLineError(uint8_t lsrBits) { injected_ |= lsrBits; }
    void setRunaway(bool on) { runaway_ = on; }
    void dropInjections() { injected_ = 0; }

    // Bytes are, or are about to be, on their way to the PC (for the stall guard).
    bool receiving(Nanos now) const;
    // Nothing being sent or received on the wire (the FIFOs may hold bytes).
    bool idle(Nanos now) const;

private:
    struct RxEntry {
        uint8_t value;
        uint8_t errors;  // uart::kLsrParity | kLsrFraming | kLsrBreak
    };

    bool loopback() const { return mcr_ & uart::kMcrLoop; }
    bool fifoMode() const { return fifoEnabled_; }
    size_t rxCapacity() const { return fifoEnabled_ ? 16 : 1; }
    size_t txCapacity() const { return fifoEnabled_ ? 16 : 1; }
    void reconfigure();
    void startFrame(Nanos t, uint8_t byte);
    SerialLine &rxLine() { return loopback() ? loopLine_ : fromInterface_; }
    const SerialLine &rxLine() const { return loopback() ? loopLine_ : fromInterface_; }
    void receive(const ReceivedChar &c);
    uint8_t lineStatus(Nanos now);
    uint8_t modemStatus();
    uint8_t modemInputs() const;
    uint8_t interruptId(Nanos now);

    SerialLine &toInterface_;
    SerialLine &fromInterface_;
    SerialLine loopLine_;
    Trace &trace_;
    SerialReceiver rx_;
    BitRate rate_;
    FrameFormat format_;

    uint16_t divisor_ = 12;
    uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0, rxTrigger_ = 1;
    bool fifoEnabled_ = false;

    std::deque<uint8_t> txFifo_;
    Nanos tsrEnd_ = 0;
    bool thrInterrupt_ = false;

    std::deque<RxEntry> rxFifo_;
    uint8_t lastRead_ = 0;
    bool overrun_ = false;
    Nanos lastRxActivity_ = 0;

    bool ctsIn_ = true;
    uint8_t deltas_ = 0;
    uint8_t lastInputs_ = 0;     // modem inputs at the last change, for the delta bits
    bool ctsShown_ = true;        // clear to send as the last modem status read showed it
    uint8_t injected_ = 0;
    bool runaway_ = false;
};

} // namespace vantro::sim

#endif
