/*
 * Judges silence by when a call last saw the engine's poll count change, not by the engine's
 * clock.
 */
#include "line/line_health.h"

namespace vantrod {

LineSample LineHealth::sample(Clock::time_point now)
{
    LineSample s;
    s.engineRunning = getLineHealth(&s.counters) == 1;
    s.answering = answering(now, s.engineRunning, s.counters.pollsAnswered);
    sent_ = s.counters.bytesSent;
    // Equal when answering() has just moved lastAnswer_: 500 bytes here and 620 later give 120.
    if (lastAnswer_ == now)
        sentAtAnswer_ = sent_;
    return s;
}

bool LineHealth::answering(Clock::time_point now, bool engineRunning, unsigned long pollsAnswered)
{
    if (!running_ || pollsAnswered != polls_) {
        polls_ = pollsAnswered;
        lastAnswer_ = now;
    }
    running_ = engineRunning;
    return now - lastAnswer_ < silence_;
}

} // namespace vantrod
