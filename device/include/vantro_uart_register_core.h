// A 16550's registers, one model for every device that presents them: the divisor latch and
// the DLAB bit, interrupt enable and modem control as their writable bits, FIFO control's
// enable and trigger level, line control and the frame it sets, the modem status's delta bits
// (cleared by the read that shows them), and the interrupt identification's priority. What the
// line shows and does is the backend's (vantro_uart_backend.h).
#ifndef VANTRO_UART_REGISTER_CORE_H
#define VANTRO_UART_REGISTER_CORE_H

#include <vantro_uart16550.h>
#include <vantro_uart_backend.h>
#include <vantro_uart_bit_rate.h>
#include <vantro_uart_frame_format.h>

#include <cstdint>

namespace vantro::uart {

class RegisterCore {
public:
    explicit RegisterCore(Backend &backend) : backend_(backend) {}

    // Interrupt enable, modem control, scratch and FIFO control cleared; the divisor and line
    // control as the device starts with them; the modem inputs as they are, no delta bits.
    void reset(uint16_t divisor, uint8_t lineControl, uint8_t modemInputs);

    // A register access at `offset` (0 to 7; others read 0xFF and ignore writes).
    uint8_t read(unsigned offset, Nanos now);
    void write(unsigned offset, uint8_t value, Nanos now);

    // The modem inputs (bits 4-7) changed: the delta bits of the modem status mark what did.
    void setModemInputs(uint8_t inputs);

    uint16_t divisor() const { return divisor_; }
    uint8_t lineControl() const { return lcr_; }
    uint8_t interruptEnable() const { return ier_; }
    uint8_t modemControl() const { return mcr_; }
    bool dlab() const { return (lcr_ & kLcrDlab) != 0; }
    bool fifoEnabled() const { return fifoEnabled_; }
    unsigned receiveTrigger() const { return rxTrigger_; }
    bool loopback() const { return (mcr_ & kMcrLoop) != 0; }
    // In loopback the modem inputs follow the outputs: RTS to CTS, DTR to DSR, OUT1 to RI,
    // OUT2 to DCD.
    uint8_t loopbackInputs() const;

    FrameFormat frameFormat() const { return FrameFormat::fromLineControl(lcr_); }
    BitRate bitRate() const { return BitRate::divisor(divisor_); }
    // One character's time at the divisor's rate and line control's format.
    Nanos frameTime() const { return frameFormat().frameTime(bitRate()); }

private:
    uint8_t interruptId(Nanos now);
    uint8_t modemStatus(Nanos now);

    Backend &backend_;
    uint16_t divisor_ = 0;
    uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0;
    bool fifoEnabled_ = false;
    unsigned rxTrigger_ = 1;
    uint8_t inputs_ = 0;  // modem inputs at the last change, for the delta bits
    uint8_t deltas_ = 0;
};

} // namespace vantro::uart

#endif
