// Serial frames on a wire, bit by bit, and a UART-style receiver that samples them.
//
// A transmitter puts frames (start bit, data bits LSB first, parity, stop bits) on a
// SerialLine at its own bit rate; a SerialReceiver samples the line at the middle of each
// bit at its own rate and format. With matching settings every byte arrives intact; with
// another rate or format the receiver sees what a real one would: garbled bytes, framing
// and parity errors, breaks.
#ifndef VANTRO_SIM_SERIAL_LINE_H
#define VANTRO_SIM_SERIAL_LINE_H

#include <vantro_uart_bit_rate.h>
#include <vantro_uart_frame_format.h>

#include <cstdint>
#include <deque>
#include <limits>

namespace vantro::sim {

using Nanos = int64_t;
constexpr Nanos kNever = std::numeric_limits<Nanos>::max();

// Bit rate and frame format are the register core's (device/).
using uart::BitRate;
using uart::FrameFormat;

struct Frame {
    Nanos start;
    BitRate rate;
    uint16_t bits;   // bit k = level of the k-th bit in time
    unsigned count;

    static Frame make(Nanos start, BitRate rate, const FrameFormat &format, uint8_t data);
    Nanos end() const { return start + rate.bits(count); }
};

// One direction of the wire; idle high. Frames are sent in time order, never overlapping.
class SerialLine {
public:
    // Appends a frame starting at frame.start (>= busyUntil()).
    void send(const Frame &frame);
    int levelAt(Nanos t) const;
    // First time >= t at which the line is low, kNever if no frame sent so far gets there.
    Nanos firstLowAtOrAfter(Nanos t) const;
    // End of the last frame sent (0 when none).
    Nanos busyUntil() const { return frames_.empty() ? lastEnd_ : frames_.back().end(); }
    // Drops frames that end at or before t.
    void forgetBefore(Nanos t);
    void clear() { lastEnd_ = busyUntil(); frames_.clear(); }

private:
    std::deque<Frame> frames_;
    Nanos lastEnd_ = 0;
};

struct ReceivedChar {
    uint8_t value;
    bool framingError;
    bool parityError;
    bool breakCondition;
    Nanos at;  // when the receiver took it (middle of the first stop bit)
};

class SerialReceiver {
public:
    enum class Event { StartBit, StartValid, FalseStart, Char };

    void configure(BitRate rate, FrameFormat format) { rate_ = rate; format_ = format; }
    BitRate rate() const { return rate_; }
    const FrameFormat &format() const { return format_; }
    // Time of the receiver's next event on the line: a falling edge while hunting, the
    // middle of the start bit after an edge, the middle of the stop bit inside a frame;
    // kNever if nothing is to come.
    Nanos nextEvent(const SerialLine &line) const;
    // Handles the event at t (t == nextEvent(line)); fills *received for Event::Char.
    Event process(const SerialLine &line, Nanos t, ReceivedChar *received);
    bool inFrame() const { return state_ != State::Hunting; }
    // Starts hunting for a start bit at t, dropping a frame in progress.
    void restart(Nanos t) { state_ = State::Hunting; huntFrom_ = t; }
    // Earliest time the receiver may still look at.
    Nanos horizon() const { return inFrame() ? frameStart_ : huntFrom_; }
    // Duration of one character at the receiver's settings.
    Nanos charTime() const { return format_.frameTime(rate_); }

private:
    BitRate rate_;
    FrameFormat format_;
    enum class State { Hunting, Edge, Frame };
    Nanos huntFrom_ = 0;
    State state_ = State::Hunting;
    Nanos frameStart_ = 0;
};

} // namespace vantro::sim

#endif
