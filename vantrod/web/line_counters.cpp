/*
 * Flattens the daemon's view of the line into the panel's LineCounters in two layers. The sample
 * overload copies the engine's record; the reading overload starts from that copy and adds the
 * daemon's queue and the keeper's state.
 */
#include "line_counters.h"

#include "line/line_keeper.h"

namespace vantrod::web {

LineCounters lineCounters(const LineSample &sample)
{
    const _LINEHEALTH &h = sample.counters;
    LineCounters c;
    c.engineRunning = sample.engineRunning;
    c.pumpRunning = h.pumpRunning;
    c.lastError = h.lastError;
    c.bytesSent = h.bytesSent;
    c.bytesReceived = h.bytesReceived;
    c.pollsAnswered = h.pollsAnswered;
    c.commandsWaiting = h.commandsWaiting;
    c.answering = sample.answering;
    return c;
}

LineCounters lineCounters(const LineReading &reading)
{
    LineCounters c = lineCounters(reading.sample);
    c.commandsWaiting += reading.queued;
    // While the keeper is still starting, lineDown stays false, yet its reason is passed on below.
    c.lineDown = reading.keeper.down && !reading.keeper.starting;
    if (reading.keeper.down)
        c.reason = reading.keeper.reason;
    if (reading.keeper.retryIn)
        c.retryInMs = reading.keeper.retryIn->count();
    // The pump ended before the keeper's next check: the device's reason already.
    if (c.reason.empty() && reading.sample.engineRunning && !reading.sample.counters.pumpRunning)
        c.reason = lineReason(reading.sample.counters);
    return c;
}

} // namespace vantrod::web
