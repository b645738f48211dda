// Clear to send, as the engine reads it. With hardware flow control it comes from the line,
// held low while a poll's answer is due. Where the line has no modem lines (or
// VANTRO_TTY_HANDSHAKE=none) it is synthesised from the interface's handshake model, whose
// timing carries over from one opening of the line to the next (what the far end holds of a
// word does not: the engine's start probes for it).
#pragma once

#include "clock.h"

#include <string>

namespace vantro::tty {

class TtyHandshake {
public:
    // At an open of path (fd): the mode from VANTRO_TTY_HANDSHAKE, the interface's processing
    // time from VANTRO_TTY_CTS_DELAY_US. 0, or an errno (said and kept as the reason).
    int choose(int fd, const std::string &path);

    bool synthesised() const { return synthesised_; }
    bool modemLines() const { return modemLines_; }
    line::HandshakeModel &model() { return model_; }
    // The line's notice at its open.
    std::string openText(const std::string &path) const;

    // Synthesised: the model's, once the transmitter is idle.
    bool synthesisedCts(bool transmitterIdle, Nanos now) const
    {
        return transmitterIdle && model_.cts(now);
    }
    // From the line: a driver's receive FIFO time-out or an adapter's latency hands a poll's
    // answer on late; while it is due, clear to send stays low as the interface holds it.
    bool lineCts(bool lineCts, Nanos now) const { return model_.ctsWithLine(lineCts, now); }

private:
    bool synthesised_ = false;
    bool modemLines_ = false;
    line::HandshakeModel model_;
    std::string modelPath_;  // the line model_ belongs to
};

} // namespace vantro::tty
