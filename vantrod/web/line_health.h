// The line's counters read from the engine through libvantro: what the daemon
// gives the panel's server as its health sample.
#ifndef VANTROD_LINE_HEALTH_H
#define VANTROD_LINE_HEALTH_H

#include "line_meter.h"

namespace vantrod::web {

// getLineHealth's record; engineRunning false (and the rest 0) while no engine runs.
LineCounters readLineHealth();

} // namespace vantrod::web

#endif
