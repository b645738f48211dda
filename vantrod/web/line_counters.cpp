#include "line_counters.h"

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
    if (reading.keeper.down)
        c.reason = reading.keeper.reason;
    if (reading.keeper.retryIn)
        c.retryInMs = reading.keeper.retryIn->count();
    return c;
}

} // namespace vantrod::web
