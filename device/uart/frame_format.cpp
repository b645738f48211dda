/*
 * Decodes a line control byte into data bits, parity and stop bits, and works out the parity bit
 * that goes with a byte.
 */
#include <vantro_uart_frame_format.h>

namespace vantro::uart {

FrameFormat FrameFormat::fromLineControl(uint8_t lcr)
{
    FrameFormat f;
    f.dataBits = 5 + (lcr & kLcrWordLength);
    // 1.5 stop bits (5 data bits with the stop-bit bit set) are sent as 2.
    f.stopBits = (lcr & kLcrStopBits) ? 2 : 1;
    // Under stick parity the even bit picks a constant: set gives 0 (space), clear gives 1 (mark).
    if (!(lcr & kLcrParityEnable))
        f.parity = Parity::None;
    else if (lcr & kLcrStickParity)
        f.parity = (lcr & kLcrEvenParity) ? Parity::Space : Parity::Mark;
    else
        f.parity = (lcr & kLcrEvenParity) ? Parity::Even : Parity::Odd;
    return f;
}

int FrameFormat::parityBit(uint8_t data) const
{
    unsigned ones = 0;
    // Bits above the word length are not counted. Data 0x07 has three ones, so odd parity gives 0
    // and even gives 1.
    for (unsigned i = 0; i < dataBits; ++i)
        ones += (data >> i) & 1u;
    switch (parity) {
    case Parity::Odd: return (ones & 1u) ? 0 : 1;
    case Parity::Even: return (ones & 1u) ? 1 : 0;
    case Parity::Mark: return 1;
    case Parity::Space: return 0;
    case Parity::None: break;
    }
    return 1;
}

} // namespace vantro::uart
