// A serial line's bit time, as the fraction num/den nanoseconds.
#ifndef VANTRO_UART_BIT_RATE_H
#define VANTRO_UART_BIT_RATE_H

#include <vantro_uart16550.h>

#include <cstdint>

namespace vantro::uart {

using Nanos = int64_t;

struct BitRate {
    int64_t num = 1000000000;
    int64_t den = 2400;

    static BitRate baud(unsigned rate) { return {1000000000, rate == 0 ? 1 : rate}; }
    // The 16550's divisor latch: kClockBaud / divisor baud (divisor 0 acts as 65536).
    static BitRate divisor(unsigned d) { return {1000000000LL * (d == 0 ? 65536 : d), kClockBaud}; }
    // Time of half-bit number h after a frame's start (h = 2k + 1 is the middle of bit k).
    Nanos halfBits(int64_t h) const { return h * num / (2 * den); }
    Nanos bits(int64_t k) const { return k * num / den; }
    int64_t bitAt(Nanos sinceStart) const { return sinceStart * den / num; }
    bool operator==(const BitRate &o) const { return num * o.den == o.num * den; }
};

} // namespace vantro::uart

#endif
