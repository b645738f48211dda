// The half of a 16550 behind its registers: the simulated wire, or a tty through termios.
//
// RegisterCore keeps what the CPU writes (divisor latch, interrupt enable, line, modem and FIFO
// control, scratch), the modem status's delta bits and the interrupt priority; it calls its
// backend for what the line shows (received bytes, line status, modem inputs, pending
// interrupts) and does (a byte to send), and tells it when a register it acts on was written.
#ifndef VANTRO_UART_BACKEND_H
#define VANTRO_UART_BACKEND_H

#include <vantro_uart_bit_rate.h>

#include <cstdint>

namespace vantro::uart {

class Backend {
public:
    enum class ReceiveInterrupt { None, Data, Timeout };

    // A register that shows the line (receiver buffer, line status, modem status, interrupt
    // identification) is about to be read: take in what has arrived by `now`.
    virtual void catchUp(Nanos now) { (void)now; }

    // The receiver buffer is read (with the divisor latch closed).
    virtual uint8_t receiverBuffer(Nanos now) = 0;
    // The transmit holding register is written (with the divisor latch closed).
    virtual void transmit(uint8_t value, Nanos now) = 0;
    // The line status register is read.
    virtual uint8_t lineStatus(Nanos now) = 0;
    // The modem status register is read: its inputs (bits 4-7) as they are now.
    virtual uint8_t modemInputs(Nanos now) = 0;

    // The interrupt sources, asked in order of priority, each only while it is enabled and
    // no higher one is pending.
    virtual bool lineStatusPending(Nanos now) = 0;
    virtual ReceiveInterrupt receivePending(Nanos now) = 0;
    // True: a transmitter-empty interrupt is shown, and this read of the identification
    // clears it where the backend keeps it until then.
    virtual bool transmitterPending(Nanos now) = 0;

    // A register the backend acts on was written; the core holds the new value.
    virtual void divisorWritten() {}
    virtual void lineControlWritten(uint8_t previous) { (void)previous; }
    virtual void interruptEnableWritten(uint8_t previous) { (void)previous; }
    virtual void modemControlWritten(uint8_t previous, Nanos now) { (void)previous, (void)now; }
    // FIFO control: the enable bit and the trigger level are in the core already.
    virtual void fifoControlWritten(uint8_t value, bool wasEnabled) { (void)value, (void)wasEnabled; }

protected:
    ~Backend() = default;
};

} // namespace vantro::uart

#endif
