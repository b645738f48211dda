// A 16550 and central interface that answer at once, for driving the engine hard.
//
// After every byte written or read, one status read (modem status, then line status)
// shows neither clear to send nor data ready: the byte's time on the line. So every busy
// pass of the pump is followed by an idle one and nothing looks like a runaway UART. The transmitter is always empty; a poll (a byte >= 0x80 at a word
// boundary) is answered with two status bytes per module after a short time (100 us by
// default: an interface far faster than the real line, yet one whose poll reports the
// dispatcher can keep up with). delay() does not sleep the time asked for. Installs itself for its lifetime (TestDevice).
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "test_device.h"

namespace vantro::stress {

class FastInterface : public vantro::test::TestDevice {
public:
    FastInterface() : TestDevice("fast") {}

    // Bytes the PC wrote to the transmit holding register, in order (polls included).
    std::vector<uint8_t> lineBytes() const;
    // Command words on the line, polls dropped, decoded by the interface's grammar.
    std::vector<uint32_t> commandWords() const;
    unsigned long polls() const;
    // The status answered to every poll changes after this many polls (0: never changes).
    void setStatusPeriod(unsigned polls);
    // Forgets the recorded bytes (between runs).
    void clear();

protected:
    int onMap(uint64_t base, size_t len) override;
    uint8_t onRead(unsigned offset) override;
    void onWrite(unsigned offset, uint8_t value) override;
    void onDelay(unsigned ms) override;

private:
    uint8_t lineControl_ = 0;
    bool gap_ = false;               // the next status read shows an idle line
    std::vector<uint8_t> bytes_;
    std::vector<uint8_t> pending_;  // poll answer still to be read, front first
    size_t pendingNext_ = 0;
    bool haveFirst_ = false;        // inside a two-byte word
    unsigned long polls_ = 0;
    unsigned statusPeriod_ = 50;
    std::chrono::microseconds pollTime_{100};
    std::chrono::steady_clock::time_point answerAt_{};
};

} // namespace vantro::stress
