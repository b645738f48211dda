// The layout's central interface at the far end of the line.
//
// It receives at 2400 baud 8N2 (or another rate, as a fault), takes clear to send away as
// a byte starts to arrive and gives it back a processing time after the byte has arrived,
// decodes the command bytes into the layout's state and answers S88 polls with two bytes
// per module, holding clear to send away until the answer's last byte is out. Clear to send
// and the reading of the bytes are the handshake model's (vantro_handshake.h), with the
// receiver's frame in progress and the held-low fault on top.
#ifndef VANTRO_SIM_CENTRAL_INTERFACE_H
#define VANTRO_SIM_CENTRAL_INTERFACE_H

#include "layout.h"
#include "serial_line.h"
#include "trace.h"

#include <vantro_handshake.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace vantro::sim {

class CentralInterface {
public:
    static constexpr unsigned kBaud = 2400;
    // The latest command words kept for decodedWords(); older ones are only counted.
    static constexpr size_t kKeptWords = 1 << 16;
    // A poll is left unanswered while more than this many bytes of earlier answers still
    // wait to go out (a PC that polls without waiting for clear to send).
    static constexpr unsigned kMaxAnswerBacklog = 64;

    CentralInterface(Layout &layout, Trace &trace);

    void setProcessingTime(Nanos t) { model_.setProcessing(t); }
    Nanos processingTime() const { return model_.processing(); }

    // Next time the interface has something to do on the line from the PC or a timer runs out.
    Nanos nextEvent(const SerialLine &fromPc) const;
    // Handles everything due at t; answers go onto toPc.
    void process(Nanos t, SerialLine &fromPc, SerialLine &toPc);
    // Level of clear to send at t (t not before the last processed time).
    bool cts(Nanos t) const;
    // Clear to send as the interface will drive it at t (not before the last processed
    // time), with the bytes still on their way from the PC taken in.
    bool ctsAt(Nanos t, const SerialLine &fromPc) const;
    // Receiving a byte, inside its processing time or answering a poll.
    bool busy(Nanos t) const;

    void holdCts(bool hold) { hold_ = hold; }
    void answerPolls(bool answer) { ignorePolls_ = !answer; }
    void setMute(bool mute) { mute_ = mute; }
    void setBaud(unsigned rate);
    // Switched off: clear to send low, every byte from the PC lost, nothing answered, the
    // track without power. Switched on again it holds nothing of a word and no answer.
    void setPowered(bool on, Nanos now);
    bool powered() const { return powered_; }
    // The next `count` bytes from the PC are lost on the way (the interface never reads them),
    // or the next `count` bytes to the PC (the interface sends them, they never arrive); in
    // place of a count still pending.
    void loseFromPc(unsigned count) { loseFromPc_ = count; }
    void loseToPc(unsigned count) { loseToPc_ = count; }
    unsigned baud() const { return baud_; }
    // Sends one byte unasked, as soon as the line to the PC is free.
    void sendStray(Nanos now, uint8_t byte, SerialLine &toPc);

    uint64_t polls() const { return polls_; }
    // Start of the last byte of the latest answer on the line to the PC (-1 before the first).
    Nanos answerLastByte() const { return answerLastByte_; }
    // Told of each poll taken in, answered or not, with its time (none by default).
    void watchPolls(std::function<void(Nanos)> polled) { polled_ = std::move(polled); }
    // The latest kKeptWords command words decoded, oldest first.
    std::vector<uint32_t> decodedWords() const { return {words_.begin(), words_.end()}; }
    // Every word decoded since the counters were reset, kept or not.
    uint64_t decodedCount() const { return decoded_; }
    // Polls left unanswered for the backlog of answers.
    uint64_t pollsOverrun() const { return overrun_; }
    void resetCounters()
    {
        polls_ = 0;
        words_.clear();
        decoded_ = 0;
        overrun_ = 0;
    }

private:
    void received(const ReceivedChar &c, SerialLine &toPc);
    // oneByte: the word came as a single byte (0x20, 0x60, 0x61); a two-byte
    // word with the same value (00 20, 00 60, 00 61) is a train command.
    void command(uint32_t word, Nanos t, bool oneByte);
    void poll(const vantro::line::Decoded &d, Nanos t, SerialLine &toPc);
    Nanos transmit(Nanos start, uint8_t byte, SerialLine &toPc);

    Layout &layout_;
    Trace &trace_;
    SerialReceiver rx_;
    FrameFormat format_;  // 8N2
    unsigned baud_ = kBaud;
    Nanos time_ = 0;
    vantro::line::HandshakeModel model_;
    bool hold_ = false;
    bool ignorePolls_ = false;
    bool mute_ = false;
    bool powered_ = true;
    unsigned loseFromPc_ = 0;
    unsigned loseToPc_ = 0;
    uint64_t polls_ = 0;
    std::deque<uint32_t> words_;
    uint64_t decoded_ = 0;
    uint64_t overrun_ = 0;
    Nanos answersEnd_ = -1;  // end of the last answer's last byte
    Nanos lastSent_ = -1;  // start of the last byte sent to the PC
    Nanos answerLastByte_ = -1;
    std::function<void(Nanos)> polled_;
};

} // namespace vantro::sim

#endif
