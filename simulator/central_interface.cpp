/*
 * Plays the far end of the line in simulated time: frames from the PC become layout changes or S88
 * polls, and poll answers go out as frames to the PC. process() takes in each byte that is due,
 * received() applies the power, loss and framing faults, and the handshake model decodes what is
 * left for command() or poll(). The model also keeps the clear to send timing, so it has to hear
 * of dropped bytes and withheld answers too. time_ is the last processed time, from which
 * nextEvent() and ctsAt() look ahead.
 */
#include "central_interface.h"

#include <algorithm>
#include <cstdio>

namespace vantro::sim {

namespace {

std::string hex(uint8_t b)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02x", b);
    return buf;
}

} // namespace

CentralInterface::CentralInterface(Layout &layout, Trace &trace) : layout_(layout), trace_(trace)
{
    setBaud(kBaud);
}

void CentralInterface::setBaud(unsigned rate)
{
    // The receiver changes rate at once; transmit() reads baud_ for each byte, so answers follow
    // the same rate.
    baud_ = rate;
    rx_.configure(BitRate::baud(rate), format_);
}

Nanos CentralInterface::nextEvent(const SerialLine &fromPc) const
{
    return std::min(rx_.nextEvent(fromPc), model_.nextChange(time_));
}

bool CentralInterface::cts(Nanos t) const
{
    return powered_ && !hold_ && !rx_.inFrame() && model_.cts(t);
}

bool CentralInterface::ctsAt(Nanos t, const SerialLine &fromPc) const
{
    // If the PC's line is busy beyond time_, the model is asked when it would be ready with a byte
    // ending at busyUntil(); otherwise its present state decides.
    const Nanos ready = fromPc.busyUntil() > time_ ? model_.ctsAtWithByte(fromPc.busyUntil()) : model_.ctsAt();
    return powered_ && !hold_ && t >= ready;
}

void CentralInterface::setPowered(bool on, Nanos now)
{
    if (on == powered_)
        return;
    powered_ = on;
    if (!on) {
        layout_.setPower(false);
        layout_.solenoidsOff();  // no current for them either
        trace_.note(now, "interface switched off");
        return;
    }
    // Track power is not given back here: the layout stays without it until something else turns
    // it on, such as the one-byte command 0x60.
    model_.reset();
    trace_.note(now, "interface switched on");
}

bool CentralInterface::busy(Nanos t) const
{
    return rx_.inFrame() || !model_.cts(t);
}

void CentralInterface::process(Nanos t, SerialLine &fromPc, SerialLine &toPc)
{
    time_ = t;
    // Each event is handled at its own time e, not at t, so when one call covers several frames
    // every byte still keeps its own arrival time.
    for (Nanos e; (e = rx_.nextEvent(fromPc)) <= t;) {
        ReceivedChar c{};
        if (rx_.process(fromPc, e, &c) == SerialReceiver::Event::Char)
            received(c, toPc);
    }
    fromPc.forgetBefore(rx_.horizon());
}

void CentralInterface::received(const ReceivedChar &c, SerialLine &toPc)
{
    if (!powered_) {
        trace_.note(c.at, "interface off: " + hex(c.value) + " lost");
        return;
    }
    // Comes after the power test, so bytes that arrive while the interface is off do not use up
    // the count of bytes to lose.
    if (loseFromPc_ > 0) {
        --loseFromPc_;
        model_.pcByteDropped(c.at);
        trace_.note(c.at, "interface lost " + hex(c.value) + " on the way");
        return;
    }
    if (c.framingError) {
        model_.pcByteDropped(c.at);
        trace_.note(c.at, "interface received " + hex(c.value) + " with a framing error, dropped");
        return;
    }
    using Kind = vantro::line::Decoded::Kind;
    const vantro::line::Decoded d = model_.pcByte(c.value, c.at);
    if (baud_ != kBaud)
        trace_.note(c.at, "interface received " + hex(c.value));
    switch (d.kind) {
    case Kind::Word:
        command(d.word, c.at, false);
        break;
    case Kind::OneByte:
        command(d.word, c.at, true);
        break;
    case Kind::Poll:
        poll(d, c.at, toPc);
        break;
    // Half a word changes nothing in the layout; the command runs when the second byte completes
    // it.
    case Kind::WordStart:
        break;
    }
}

void CentralInterface::command(uint32_t word, Nanos t, bool oneByte)
{
    words_.push_back(word);
    if (words_.size() > kKeptWords)
        words_.pop_front();
    ++decoded_;
    // The order of the tests matters. The one-byte commands and the reset mode words 0x0080 and
    // 0x00C0 all have a high byte of 0, so the train branch would take them if it came first. As
    // an example, 0x1205 splits into high 0x12 and low 0x05: train 5, speed 2, function on.
    const unsigned high = word >> 8, low = word & 0xFF;
    char text[96];
    if (oneByte && word == 0x60) {
        layout_.setPower(true);
        std::snprintf(text, sizeof text, "go");
    } else if (oneByte && word == 0x61) {
        layout_.setPower(false);
        std::snprintf(text, sizeof text, "stop");
    } else if (oneByte && word == 0x20) {
        unsigned n = layout_.solenoidsOff();
        std::snprintf(text, sizeof text, "solenoid off (%u energised)", n);
    } else if (high == 0x00 && (low == 0x80 || low == 0xC0)) {
        layout_.bus().setResetMode(low == 0xC0);
        std::snprintf(text, sizeof text, "resetmode %s", low == 0xC0 ? "on" : "off");
    } else if (high <= 0x1F) {
        const unsigned speed = high & 0x0F;
        const bool function = high & 0x10;
        layout_.setTrain(low, speed, function);
        if (speed == 15)
            std::snprintf(text, sizeof text, "train %u reverses, function %s", low, function ? "on" : "off");
        else
            std::snprintf(text, sizeof text, "train %u speed %u function %s", low, speed, function ? "on" : "off");
    } else if (high == 0x21 || high == 0x22) {
        layout_.switchElement(low, high == 0x21);
        std::snprintf(text, sizeof text, "element %u %s, solenoid on", low, high == 0x21 ? "straight" : "round");
    } else {
        std::snprintf(text, sizeof text, "unknown command %02x %02x ignored", high, low);
    }
    trace_.note(t, text);
}

Nanos CentralInterface::transmit(Nanos start, uint8_t byte, SerialLine &toPc)
{
    // A byte never starts before the line is free, so a caller may ask for a time that is already
    // taken. The returned end is where the next byte can start.
    Frame f = Frame::make(std::max(start, toPc.busyUntil()), BitRate::baud(baud_), format_, byte);
    // Set for a byte lost below as well, so answerLastByte() can tell of a byte that never
    // arrived.
    lastSent_ = f.start;
    if (loseToPc_ > 0) {
        // Sent, and lost on the way: the line is idle for its frame time.
        --loseToPc_;
        trace_.note(f.end(), "answer byte " + hex(byte) + " lost on the way to the pc");
        return f.end();
    }
    toPc.send(f);
    trace_.byte(f.end(), false, byte);
    return f.end();
}

void CentralInterface::poll(const vantro::line::Decoded &d, Nanos t, SerialLine &toPc)
{
    const unsigned n = d.modules;
    const bool single = d.singleModule;
    char what[48];
    if (single)
        std::snprintf(what, sizeof what, "poll of module %u", n);
    else
        std::snprintf(what, sizeof what, "poll of modules 1-%u", n);
    if (polled_)
        polled_(t);
    if (ignorePolls_ || mute_ || !powered_) {
        // The model has already taken the poll in, so it must be told that no answer will follow.
        model_.answerWithheld();
        trace_.note(t, std::string(what) + " ignored");
        return;
    }
    std::vector<uint16_t> words;
    // Polls number modules from 1 and the layout from 0. Module 0 is answered with a zero word, as
    // n - 1 would wrap round.
    if (single)
        words.push_back(n == 0 ? 0 : layout_.readModule(n - 1));
    else
        for (unsigned m = 0; m < n; ++m)
            words.push_back(layout_.readModule(m));
    // A frame that starts at 0 ends after exactly one byte time. At 2400 baud with 11 bits that is
    // about 4.58 ms, so the limit of 64 bytes is a backlog of roughly 293 ms.
    const Nanos byteTime = Frame::make(0, BitRate::baud(baud_), format_, 0).end();
    if (answersEnd_ > t && answersEnd_ - t > byteTime * kMaxAnswerBacklog) {
        model_.answerWithheld();
        ++overrun_;
        trace_.note(t, std::string(what) + " ignored: the answers before it are still going out");
        return;
    }
    trace_.note(t, what);
    Nanos start = t + model_.processing();
    for (uint16_t w : words) {
        start = transmit(start, static_cast<uint8_t>(w & 0xFF), toPc);
        start = transmit(start, static_cast<uint8_t>(w >> 8), toPc);
    }
    // start is now the end of the last byte or, with no words to send, just t plus the processing
    // time.
    model_.answerSent(start);
    answersEnd_ = std::max(answersEnd_, start);
    // Without words nothing was sent here, and lastSent_ could still belong to a stray byte.
    if (!words.empty())
        answerLastByte_ = lastSent_;
    ++polls_;
}

// The model and answersEnd_ are not told of a stray byte, so it counts neither as an answer nor as
// backlog, though later answers still queue behind it on the line.
void CentralInterface::sendStray(Nanos now, uint8_t byte, SerialLine &toPc)
{
    trace_.note(now, "stray byte " + hex(byte));
    transmit(now, byte, toPc);
}

} // namespace vantro::sim
