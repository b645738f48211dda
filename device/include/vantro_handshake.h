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
// The tty device synthesises clear to send from this model where the line has no modem lines,
// and applies its answer rule on top of the line's own clear to send where it has them; the
// simulated interface reads the PC's bytes with its CommandFraming; the test interface behind a
// pseudo-terminal (tests/support) counts handshake violations with it. (vantrosim counts its
// own, from the simulated interface's state, with kVantrosimDeliveryAllowance.)
#ifndef VANTRO_HANDSHAKE_H
#define VANTRO_HANDSHAKE_H

#include <algorithm>
#include <cstdint>

namespace vantro::line {

using Nanos = int64_t;

// The line as the engine sets it up: 2400 baud, 8 data bits, no parity, 2 stop bits.
constexpr unsigned kBaud = 2400;
constexpr unsigned kBitsPerByte = 11;
constexpr Nanos kByteTime = Nanos{1000000000} * kBitsPerByte / kBaud;  // 4.583 ms
constexpr Nanos kDefaultProcessing = 250000;                           // 250 us
constexpr Nanos kAnswerMargin = 200000000;                             // 200 ms
// A pseudo-terminal hands bytes to its far end through a kernel work queue: on a loaded
// machine a byte arrives milliseconds late, and the one after it, sent on time, seems early.
// A far end behind a pseudo-terminal counts a byte as a violation only when it arrives this
// much before clear to send came back: the test interface (tests/support) a little, to catch
// what the tests look for; vantrosim more (7 ms seen), as it runs beside anything a person runs.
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

    // A byte arriving at `at` came while clear to send was low (allowing for late delivery).
    bool violation(Nanos at, Nanos allowance = 0) const { return !cts(at + allowance); }

    bool awaitingAnswer(Nanos t) const { return answerLeft_ > 0 && t < answerDeadline_; }
    bool cts(Nanos t) const { return t >= readyAt_ && !awaitingAnswer(t); }
    // Clear to send where the line has its own: the line's, but low while a poll's answer is
    // due (until it has arrived or its time-out passed), however late a driver or an adapter
    // hands the answer on.
    bool ctsWithLine(bool lineCts, Nanos t) const { return lineCts && !awaitingAnswer(t); }
    // The earliest time clear to send can be back (no answer byte assumed).
    Nanos ctsAt() const { return answerLeft_ > 0 ? std::max(readyAt_, answerDeadline_) : readyAt_; }

    void reset()
    {
        framing_.reset();
        readyAt_ = 0;
        answerLeft_ = 0;
        answerDeadline_ = 0;
    }

private:
    CommandFraming framing_;
    Nanos processing_;
    Nanos byteTime_;
    Nanos margin_;
    Nanos readyAt_ = 0;
    unsigned answerLeft_ = 0;
    Nanos answerDeadline_ = 0;
};

} // namespace vantro::line

#endif
