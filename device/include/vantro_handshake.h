// The central interface's side of the handshake, as one small model for both ends of a line.
//
// The PC's bytes are framed as the interface reads them: 0x20, 0x60 and 0x61 are commands of
// one byte, 0x80 | n polls modules 1 to n, 0xC0 | n polls module n alone (the poll byte is
// answered with two bytes per module polled), any other byte starts a two-byte word whose
// second byte may be anything. The interface holds clear to send low from the end of each
// byte until its processing time has passed, and after a poll until the whole answer has
// arrived plus that processing time; an answer that does not come releases clear to send
// once its line time plus a margin has passed.
//
// Both ends keep it. The PC's end sees only what arrives: the tty device synthesises clear to
// send from it where the line has no modem lines (answerByte for each byte of an answer), and
// applies its answer rule on top of the line's own clear to send where it has them. The
// simulated interface drives its clear to send from it as the interface itself: it knows
// which bytes it could not read (pcByteDropped), which polls it leaves unanswered
// (answerWithheld) and when its answer is out (answerSent), and it counts a byte from the PC
// that comes while clear to send is low as a handshake violation, allowing one of the delivery
// allowances below for a pseudo-terminal between the two.
#ifndef VANTRO_HANDSHAKE_H
#define VANTRO_HANDSHAKE_H

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>

namespace vantro::line {

using Nanos = int64_t;
constexpr Nanos kNoTime = std::numeric_limits<Nanos>::max();

// The line as the engine sets it up: 2400 baud, 8 data bits, no parity, 2 stop bits.
constexpr unsigned kBaud = 2400;
constexpr unsigned kBitsPerByte = 11;
constexpr Nanos kByteTime = Nanos{1000000000} * kBitsPerByte / kBaud;  // 4.583 ms
constexpr Nanos kDefaultProcessing = 250000;                           // 250 us
constexpr Nanos kAnswerMargin = 200000000;                             // 200 ms
// A pseudo-terminal hands bytes to its far end through a kernel work queue: on a loaded
// machine a byte arrives milliseconds late, and the one after it, sent on time, seems early.
// The simulated interface behind a pseudo-terminal counts a byte as a violation only when it
// arrives this much before clear to send came back: a little in the tests' far end
// (tests/support), to catch what the tests look for; more in vantrosim (7 ms seen), as it
// runs beside anything a person runs.
constexpr Nanos kTestInterfaceDeliveryAllowance = 3000000;  // 3 ms
constexpr Nanos kVantrosimDeliveryAllowance = 20000000;     // 20 ms

struct Decoded {
    enum class Kind {
        WordStart,  // first byte of a two-byte word; nothing decoded yet
        Word,       // a two-byte word is complete
        OneByte,    // 0x20, 0x60 or 0x61
        Poll,       // 0x80 | n (modules 1 to n) or 0xC0 | n (module n alone)
    };
    Kind kind;
    uint32_t word;        // Word: first byte << 8 | second; OneByte: the byte; Poll: the byte
    bool singleModule;    // Poll: 0xC0 | n
    unsigned modules;     // Poll: n
    unsigned answerBytes; // Poll: bytes the interface answers with
};

// The interface's reading of the PC's bytes.
class CommandFraming {
public:
    Decoded feed(uint8_t b)
    {
        if (haveFirst_) {
            haveFirst_ = false;
            return {Decoded::Kind::Word, static_cast<uint32_t>(first_) << 8 | b, false, 0, 0};
        }
        if (b == 0x20 || b == 0x60 || b == 0x61)
            return {Decoded::Kind::OneByte, b, false, 0, 0};
        if (b >= 0x80) {
            const bool single = (b & 0x40) != 0;
            const unsigned n = b & 0x3F;
            return {Decoded::Kind::Poll, b, single, n, single ? 2u : 2 * n};
        }
        first_ = b;
        haveFirst_ = true;
        return {Decoded::Kind::WordStart, b, false, 0, 0};
    }
    bool midWord() const { return haveFirst_; }
    void reset() { haveFirst_ = false; }

private:
    bool haveFirst_ = false;
    uint8_t first_ = 0;
};

// Clear to send as the interface drives it, on one clock shared by the caller's calls.
class HandshakeModel {
public:
    explicit HandshakeModel(Nanos processing = kDefaultProcessing, Nanos byteTime = kByteTime,
                            Nanos answerMargin = kAnswerMargin)
        : processing_(processing), byteTime_(byteTime), margin_(answerMargin)
    {
    }

    void setProcessing(Nanos t) { processing_ = t; }
    Nanos processing() const { return processing_; }
    void setByteTime(Nanos t) { byteTime_ = t; }
    Nanos byteTime() const { return byteTime_; }

    // A byte from the PC has ended on the line at `end`. Returns how the interface read it.
    Decoded pcByte(uint8_t b, Nanos end)
    {
        const Decoded d = framing_.feed(b);
        readyAt_ = std::max(readyAt_, end + processing_);
        if (d.kind == Decoded::Kind::Poll && d.answerBytes > 0) {
            answerLeft_ = d.answerBytes;
            answerDeadline_ = end + processing_ + byteTime_ * d.answerBytes + margin_;
        }
        return d;
    }

    // A byte from the PC that the interface could not read (a framing error) ended at `end`:
    // clear to send is low for the processing time as after any byte, but the byte is dropped,
    // neither a command nor a part of one (a word begun still waits for its second byte).
    void pcByteDropped(Nanos end) { readyAt_ = std::max(readyAt_, end + processing_); }

    // A byte from the interface to the PC has arrived at `at`. True when it belonged to the
    // answer of a poll (the last one of it releases clear to send after the processing time).
    bool answerByte(Nanos at)
    {
        if (answerLeft_ == 0)
            return false;
        if (--answerLeft_ == 0)
            readyAt_ = std::max(readyAt_, at + processing_);
        return true;
    }

    // The interface's own side of the poll pcByte has just read. It leaves the poll
    // unanswered (polls ignored, or the interface mute): clear to send is back once the poll's
    // processing time has passed, with no answer awaited.
    void answerWithheld() { answerLeft_ = 0; }
    // It sends the answer, whose last byte ends on the line at `end`: clear to send is back
    // then. (The interface knows when its answer is out; the PC, which only sees the bytes
    // arrive, allows the processing time after the last one: answerByte.)
    void answerSent(Nanos end)
    {
        answerLeft_ = 0;
        answerEnd_ = std::max(answerEnd_, end);
    }

    bool awaitingAnswer(Nanos t) const { return answerLeft_ > 0 && t < answerDeadline_; }
    bool cts(Nanos t) const { return t >= readyAt_ && t >= answerEnd_ && !awaitingAnswer(t); }
    // Clear to send where the line has its own: the line's, but low while a poll's answer is
    // due (until it has arrived or its time-out passed), however late a driver or an adapter
    // hands the answer on.
    bool ctsWithLine(bool lineCts, Nanos t) const { return lineCts && !awaitingAnswer(t); }
    // The earliest time clear to send can be back (no answer byte assumed).
    Nanos ctsAt() const
    {
        const Nanos ready = std::max(readyAt_, answerEnd_);
        return answerLeft_ > 0 ? std::max(ready, answerDeadline_) : ready;
    }
    // The same with a byte from the PC still on the line until `byteEnd`, not yet read.
    Nanos ctsAtWithByte(Nanos byteEnd) const { return std::max(ctsAt(), byteEnd + processing_); }
    // The first time after `t` at which clear to send may change by itself (a processing
    // time, an answer or an answer's time-out running out), kNoTime for none.
    Nanos nextChange(Nanos t) const
    {
        Nanos next = kNoTime;
        for (Nanos at : {readyAt_, answerEnd_, answerLeft_ > 0 ? answerDeadline_ : kNoTime})
            if (at > t)
                next = std::min(next, at);
        return next;
    }

    // What the interface holds of a word is no longer known (the PC's end after its line was
    // closed: the far end may have restarted). Its timing stays.
    void forgetFraming() { framing_.reset(); }

    void reset()
    {
        framing_.reset();
        readyAt_ = 0;
        answerLeft_ = 0;
        answerDeadline_ = 0;
        answerEnd_ = 0;
    }

private:
    CommandFraming framing_;
    Nanos processing_;
    Nanos byteTime_;
    Nanos margin_;
    Nanos readyAt_ = 0;
    unsigned answerLeft_ = 0;
    Nanos answerDeadline_ = 0;
    Nanos answerEnd_ = 0;  // the end of the interface's own answer (answerSent)
};

} // namespace vantro::line

#endif
