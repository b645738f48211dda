// A 16550 UART on the simulated wire: the register core (device/) with the wire behind it,
// a transmitter with its FIFO and shift register, and a receiver that samples the line into
// the receive FIFO.
#ifndef VANTRO_SIM_UART16550_H
#define VANTRO_SIM_UART16550_H

#include "serial_line.h"
#include "trace.h"

#include <vantro_uart16550.h>
#include <vantro_uart_backend.h>
#include <vantro_uart_receive_queue.h>
#include <vantro_uart_register_core.h>

#include <cstdint>
#include <deque>

namespace vantro::sim {

class Uart16550 : private uart::Backend {
public:
    Uart16550(SerialLine &toInterface, SerialLine &fromInterface, Trace &trace);

    uint8_t read(unsigned offset, Nanos now);
    void write(unsigned offset, uint8_t value, Nanos now) { regs_.write(offset, value, now); }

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
    // The wire's half of the registers.
    uint8_t receiverBuffer(Nanos now) override;
    void transmit(uint8_t value, Nanos now) override;
    uint8_t lineStatus(Nanos now) override;
    uint8_t modemInputs(Nanos now) override;
    bool lineStatusPending(Nanos now) override;
    ReceiveInterrupt receivePending(Nanos now) override;
    bool transmitterPending(Nanos now) override;
    void divisorWritten() override { reconfigure(); }
    void lineControlWritten(uint8_t) override { reconfigure(); }
    void interruptEnableWritten(uint8_t previous) override;
    void modemControlWritten(uint8_t previous, Nanos now) override;
    void fifoControlWritten(uint8_t value, bool wasEnabled) override;

    // The modem inputs as the wire (or, in loopback, the outputs) drive them.
    uint8_t wiredInputs() const;
    size_t rxCapacity() const { return regs_.fifoEnabled() ? 16 : 1; }
    size_t txCapacity() const { return regs_.fifoEnabled() ? 16 : 1; }
    void reconfigure();
    void startFrame(Nanos t, uint8_t byte);
    SerialLine &rxLine() { return regs_.loopback() ? loopLine_ : fromInterface_; }
    const SerialLine &rxLine() const { return regs_.loopback() ? loopLine_ : fromInterface_; }
    void receive(const ReceivedChar &c);

    uart::RegisterCore regs_{*this};
    SerialLine &toInterface_;
    SerialLine &fromInterface_;
    SerialLine loopLine_;
    Trace &trace_;
    SerialReceiver rx_;
    BitRate rate_;
    FrameFormat format_;

    std::deque<uint8_t> txFifo_;
    Nanos tsrEnd_ = 0;
    bool thrInterrupt_ = false;

    uart::ReceiveQueue rxFifo_;
    bool overrun_ = false;
    Nanos lastRxActivity_ = 0;

    bool ctsIn_ = true;
    bool ctsShown_ = true;        // clear to send as the last modem status read showed it
    uint8_t injected_ = 0;
    bool runaway_ = false;
};

} // namespace vantro::sim

#endif
