// The line trace: "<micros> TX|RX <hex>" per byte and "# <micros> ..." per event, written in
// time order as simulated time reaches each line, one write(2) per line.
#ifndef VANTRO_SIM_TRACE_H
#define VANTRO_SIM_TRACE_H

#include "serial_line.h"

#include <cstdint>
#include <queue>
#include <string>
#include <vector>

namespace vantro::sim {

class Trace {
public:
    Trace() = default;
    ~Trace();
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;

    // Opens (truncates) the file; "" closes. Returns false with errno set when it cannot.
    bool open(const std::string &path);
    bool active() const { return fd_ >= 0; }
    // A byte that has fully arrived at time t; fromPc: TX, else RX.
    void byte(Nanos t, bool fromPc, uint8_t value);
    // An event line "# <micros> <text>".
    void note(Nanos t, const std::string &text);
    // Writes every line whose time is at or before t.
    void flushUntil(Nanos t);

private:
    struct Line {
        Nanos at;
        uint64_t order;
        std::string text;
        bool operator>(const Line &o) const { return at != o.at ? at > o.at : order > o.order; }
    };
    void schedule(Nanos t, std::string text);

    int fd_ = -1;
    uint64_t order_ = 0;
    std::priority_queue<Line, std::vector<Line>, std::greater<Line>> pending_;
};

} // namespace vantro::sim

#endif
