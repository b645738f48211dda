// The one clock of the tty device: the bytes' and the handshake's times.
#pragma once

#include <vantro_handshake.h>

#include <ctime>

namespace vantro::tty {

using line::Nanos;

inline Nanos monotonicNow()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace vantro::tty
