// The line's health for the panel: up or down, the engine's last error, and
// rates taken from the engine's counters between samples.
#ifndef VANTROD_LINE_METER_H
#define VANTROD_LINE_METER_H

#include <chrono>
#include <string>

namespace vantrod::web {

// The engine's counters at one moment (libvantro's _LINEHEALTH) and the daemon's
// reading of them.
struct LineCounters {
    bool engineRunning = false;   // getLineHealth returned 1
    bool pumpRunning = false;
    bool answering = false;       // a poll was answered within the silence (LineHealth)
    unsigned int lastError = 0;
    unsigned long bytesSent = 0;
    unsigned long bytesReceived = 0;
    unsigned long pollsAnswered = 0;
    unsigned long commandsWaiting = 0;
    bool lineDown = false;        // the daemon's keeper holds the line down (lost, or a
                                  // restart not yet answered)
    std::string reason;           // why the line is down, "" while up or not known
    long retryInMs = -1;          // until the daemon starts the engine again, -1 none due
};

struct LineStatus {
    bool up = false;               // the keeper has it up, the pump runs, polls are answered
    bool answering = false;        // a poll was answered within the silence
    unsigned int error = 0;        // the engine's code, 0 while none
    double bytesPerSecond = 0;     // both directions
    double pollCycleMs = 0;        // 0 while no poll was answered in the window
    unsigned long commandsWaiting = 0;
    unsigned long bytesSent = 0;
    unsigned long bytesReceived = 0;
    std::string reason;            // the daemon's reason while down, "" for none
    long retryInMs = -1;           // until the next restart of the engine, -1 none due
};

// "0x50001" for an engine code, "" for 0 (its text: errorText in error_text.h).
std::string errorCode(unsigned int error);

class LineMeter {
public:
    using Clock = std::chrono::steady_clock;
    explicit LineMeter(Clock::duration window = std::chrono::seconds(1)) : window_(window) {}

    // Takes a sample; the rates move once a window has passed since the last
    // sample they were taken from. Counters that went back (a restarted
    // engine) start the rates afresh. No poll answered (within the silence of
    // the daemon's LineHealth): the line is down, though the pump runs.
    LineStatus sample(Clock::time_point now, const LineCounters &counters);
    const LineStatus &status() const { return status_; }

private:
    Clock::duration window_;
    bool have_ = false;
    Clock::time_point since_{};
    LineCounters base_{};
    LineStatus status_{};
};

} // namespace vantrod::web

#endif
