/*
 * Encodes bytes as timed bit patterns and samples them back into characters. A SerialLine keeps
 * its frames in time order and answers what level the wire has at a given instant, so the receiver
 * needs no knowledge of the sender's settings. The caller asks nextEvent() for a time and passes
 * that time to process(). A character is sampled in one go at its stop bit, looking back to
 * frameStart_, so frames may be dropped only up to the receiver's horizon().
 */
#include "serial_line.h"

namespace vantro::sim {

// Example: 0x41 with 8 data bits, no parity and 1 stop bit gives bits 0x282 (0x41 << 1 plus the
// stop bit at bit 9) and count 10.
Frame Frame::make(Nanos start, BitRate rate, const FrameFormat &format, uint8_t data)
{
    uint16_t bits = 0;  // start bit 0
    unsigned k = 1;
    for (unsigned i = 0; i < format.dataBits; ++i, ++k)
        bits |= static_cast<uint16_t>(((data >> i) & 1u) << k);
    if (format.parity != FrameFormat::Parity::None)
        bits |= static_cast<uint16_t>(format.parityBit(data) << k++);
    for (unsigned i = 0; i < format.stopBits; ++i, ++k)
        bits |= static_cast<uint16_t>(1u << k);
    return {start, rate, bits, k};
}

void SerialLine::send(const Frame &frame)
{
    frames_.push_back(frame);
}

int SerialLine::levelAt(Nanos t) const
{
    for (const Frame &f : frames_) {
        // Frames are in time order, so a t before this start lies in an idle gap.
        if (t < f.start)
            return 1;
        if (t < f.end())
            return (f.bits >> f.rate.bitAt(t - f.start)) & 1;
    }
    return 1;
}

Nanos SerialLine::firstLowAtOrAfter(Nanos t) const
{
    for (const Frame &f : frames_) {
        if (f.end() <= t)
            continue;
        if (f.start >= t)
            return f.start;  // its start bit
        for (int64_t k = f.rate.bitAt(t - f.start); k < f.count; ++k) {
            // If the bit that t falls in is already low, the answer is t itself, not that bit's
            // earlier start.
            if (!((f.bits >> k) & 1))
                return k == f.rate.bitAt(t - f.start) ? t : f.start + f.rate.bits(k);
        }
    }
    return kNever;
}

void SerialLine::forgetBefore(Nanos t)
{
    while (!frames_.empty() && frames_.front().end() <= t) {
        // Keeps busyUntil() right once the last frame is gone.
        lastEnd_ = frames_.front().end();
        frames_.pop_front();
    }
}

Nanos SerialReceiver::nextEvent(const SerialLine &line) const
{
    switch (state_) {
    case State::Hunting:
        return line.firstLowAtOrAfter(huntFrom_);
    case State::Edge:
        return frameStart_ + rate_.halfBits(1);
    case State::Frame:
        break;
    }
    // Index of the first stop bit: 9 for 8 data bits without parity, so its middle is 19 half bits
    // after frameStart_.
    const int64_t stopBit = 1 + format_.dataBits + (format_.parity != FrameFormat::Parity::None);
    return frameStart_ + rate_.halfBits(2 * stopBit + 1);
}

SerialReceiver::Event SerialReceiver::process(const SerialLine &line, Nanos t, ReceivedChar *received)
{
    switch (state_) {
    case State::Hunting:
        state_ = State::Edge;
        frameStart_ = t;
        return Event::StartBit;
    case State::Edge:
        if (line.levelAt(t)) {
            // Noise, not a start bit: hunt again from its middle.
            state_ = State::Hunting;
            huntFrom_ = t;
            return Event::FalseStart;
        }
        state_ = State::Frame;
        return Event::StartValid;
    case State::Frame:
        break;
    }
    state_ = State::Hunting;
    auto sample = [&](int64_t bit) { return line.levelAt(frameStart_ + rate_.halfBits(2 * bit + 1)); };
    uint8_t value = 0;
    int64_t bit = 1;
    bool allLow = true;
    for (unsigned i = 0; i < format_.dataBits; ++i, ++bit) {
        int level = sample(bit);
        value |= static_cast<uint8_t>(level << i);
        allLow = allLow && !level;
    }
    bool parityError = false;
    if (format_.parity != FrameFormat::Parity::None) {
        int level = sample(bit++);
        parityError = level != format_.parityBit(value);
        allLow = allLow && !level;
    }
    int stop = sample(bit);
    // Hunting resumes in mid stop bit, so a line still low there counts as a new start bit at
    // once.
    huntFrom_ = t;
    if (received != nullptr)
        *received = {value, stop == 0, parityError, allLow && stop == 0, t};
    return Event::Char;
}

} // namespace vantro::sim
