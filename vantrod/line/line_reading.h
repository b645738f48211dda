// The line as a front end reads it: the one health sample, what waits in the
// daemon's own queue, and the keeper's word while the line is down.
#ifndef VANTROD_LINE_READING_H
#define VANTROD_LINE_READING_H

#include "line/line_health.h"
#include "line/line_keeper.h"

#include <cstddef>

namespace vantrod {

struct LineReading {
    LineSample sample;          // the engine's counters, and whether polls are answered
    size_t queued = 0;          // bytes waiting in the daemon's command queue
    LineKeeper::Status keeper;  // down, why and the next retry; all clear before the engine starts
};

} // namespace vantrod

#endif
