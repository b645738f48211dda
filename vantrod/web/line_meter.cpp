/*
 * Turns successive counter samples into a line status. The plain fields are copied on each call,
 * while the rates are differences against a stored base sample. The base moves only when a full
 * window has passed or counting starts afresh, so calls in between return the previous rates.
 */
#include "line_meter.h"

#include "line/error_text.h"

namespace vantrod::web {

std::string errorCode(unsigned int error)
{
    return error == 0 ? "" : codeText(error);
}

LineStatus LineMeter::sample(Clock::time_point now, const LineCounters &c)
{
    status_.answering = c.answering;
    status_.up = !c.lineDown && c.engineRunning && c.pumpRunning && status_.answering;
    status_.error = c.lastError;
    status_.reason = c.reason;
    status_.retryInMs = c.retryInMs;
    status_.commandsWaiting = c.commandsWaiting;
    status_.bytesSent = c.bytesSent;
    status_.bytesReceived = c.bytesReceived;
    // The counters are unsigned: a smaller one would wrap the subtractions below to a huge number.
    const bool wentBack = c.bytesSent < base_.bytesSent || c.bytesReceived < base_.bytesReceived ||
                          c.pollsAnswered < base_.pollsAnswered;
    if (!have_ || wentBack || !c.engineRunning) {
        have_ = c.engineRunning;
        since_ = now;
        base_ = c;
        status_.bytesPerSecond = 0;
        status_.pollCycleMs = 0;
        return status_;
    }
    const auto elapsed = now - since_;
    if (elapsed < window_)
        return status_;
    const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    const unsigned long bytes =
        (c.bytesSent - base_.bytesSent) + (c.bytesReceived - base_.bytesReceived);
    const unsigned long polls = c.pollsAnswered - base_.pollsAnswered;
    // With 1500 bytes and 4 polls in 2000 ms this gives 750 bytes per second and a cycle of 500
    // ms.
    status_.bytesPerSecond = bytes * 1000.0 / ms;
    status_.pollCycleMs = polls ? ms / polls : 0;
    since_ = now;
    base_ = c;
    return status_;
}

} // namespace vantrod::web
