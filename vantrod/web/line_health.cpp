/*
 * Reads the engine's counters into a zeroed record and takes the engine as running only when
 * getLineHealth returns 1.
 */
#include "line_health.h"

#include <vantro.h>

namespace vantrod::web {

LineCounters readLineHealth()
{
    _LINEHEALTH h{};
    LineCounters c;
    c.engineRunning = getLineHealth(&h) == 1;
    c.pumpRunning = h.pumpRunning;
    c.lastError = h.lastError;
    c.bytesSent = h.bytesSent;
    c.bytesReceived = h.bytesReceived;
    c.pollsAnswered = h.pollsAnswered;
    c.commandsWaiting = h.commandsWaiting;
    return c;
}

} // namespace vantrod::web
