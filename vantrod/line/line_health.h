// The line's health: the engine's counters and whether the interface answers
// polls. The daemon keeps one, and both the line's keeper and the panel's meter
// read it, so that they agree on when the line went silent.
#ifndef VANTROD_LINE_HEALTH_H
#define VANTROD_LINE_HEALTH_H

#include <vantro.h>

#include <chrono>

namespace vantrod {

struct LineSample {
    bool engineRunning = false;  // getLineHealth returned 1
    _LINEHEALTH counters{};      // all 0 while no engine runs
    bool answering = false;      // a poll was answered within the silence
};

class LineHealth {
public:
    using Clock = std::chrono::steady_clock;
    explicit LineHealth(std::chrono::milliseconds silence = std::chrono::milliseconds(3000)) : silence_(silence) {}

    // Reads the engine's counters now.
    LineSample sample(Clock::time_point now = Clock::now());
    // Whether a poll was answered within the silence, from the counters at now (read
    // elsewhere): the count moved, or the engine was not running, within it.
    bool answering(Clock::time_point now, bool engineRunning, unsigned long pollsAnswered);
    std::chrono::milliseconds silence() const { return silence_; }
    // Bytes the line sent since the last poll answered, as of the last sample.
    unsigned long sentSinceAnswer() const { return sent_ - sentAtAnswer_; }

private:
    std::chrono::milliseconds silence_;
    bool running_ = false;  // at the last sample
    unsigned long polls_ = 0;
    Clock::time_point lastAnswer_{};
    unsigned long sent_ = 0, sentAtAnswer_ = 0;
};

} // namespace vantrod

#endif
