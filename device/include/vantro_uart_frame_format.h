// A character's frame as line control sets it: data bits, parity, stop bits.
#ifndef VANTRO_UART_FRAME_FORMAT_H
#define VANTRO_UART_FRAME_FORMAT_H

#include <vantro_uart_bit_rate.h>

#include <cstdint>

namespace vantro::uart {

struct FrameFormat {
    enum class Parity { None, Odd, Even, Mark, Space };
    unsigned dataBits = 8;  // 5..8
    Parity parity = Parity::None;
    unsigned stopBits = 2;

    static FrameFormat fromLineControl(uint8_t lcr);
    // Start bit, data bits, parity bit and stop bits.
    unsigned bitCount() const { return 1 + dataBits + (parity != Parity::None) + stopBits; }
    // One character's time on the line at `rate`.
    Nanos frameTime(BitRate rate) const { return rate.bits(bitCount()); }
    // Value of the parity bit for data (when parity is not None).
    int parityBit(uint8_t data) const;
    bool operator==(const FrameFormat &o) const
    {
        return dataBits == o.dataBits && parity == o.parity && stopBits == o.stopBits;
    }
    bool operator!=(const FrameFormat &o) const { return !(*this == o); }
};

} // namespace vantro::uart

#endif
