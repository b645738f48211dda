#pragma once
// The simulated layout at the master side of a pseudo-terminal pair, as vantrosim serves it
// (a World with the PC attached, on a PtyFarEnd), in the test's own process: the central
// interface decodes the PC's bytes, counts the bytes that arrive while it holds clear to send
// low and answers polls with the contacts' state, each byte in its line time.

#include <vantro_handshake.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vantro::sim {
class PtyFarEnd;
class World;
} // namespace vantro::sim

namespace vantro::test {

class PtyInterface {
public:
    // link: a symlink kept pointing at the slave side ("" for none).
    explicit PtyInterface(std::string link = "");
    ~PtyInterface();
    PtyInterface(const PtyInterface &) = delete;
    PtyInterface &operator=(const PtyInterface &) = delete;

    const std::string &slavePath() const { return slave_; }
    const std::string &link() const { return link_; }

    void setContact(unsigned module, unsigned contact, bool on);  // module 0..15, contact 1..16
    void answerPolls(bool answer);
    // When `byte` next arrives from the PC, the PC's line goes dead: every further byte is
    // lost on the way (as when the PC's process or its adapter is gone at once), the interface
    // is switched off too when switchOff, and `action` runs, on the far end's thread.
    void onNextByte(uint8_t byte, bool switchOff, std::function<void()> action);
    // The line alive again and the interface switched on (holding nothing, if it was off).
    void revive();

    // Decoded commands in order (one-byte ones as the byte), after the line's start
    // (afterLineStart); allWords() everything.
    std::vector<uint32_t> words();
    std::vector<uint32_t> allWords();
    unsigned polls();                  // polls taken in, answered or not
    // Bytes that arrived while clear to send was low, allowing kTestInterfaceDeliveryAllowance
    // for late delivery (a pseudo-terminal's delivery can lag far more on a loaded machine:
    // exact checks time the PC's side).
    unsigned violations();
    // When each poll was taken in (the monotonic clock).
    std::vector<vantro::line::Nanos> pollTimes();
    // When the last byte of each poll answer was handed to the line (just before its write).
    std::vector<vantro::line::Nanos> answerEnds();
    unsigned bytesReceived();

    // The far end goes away (the master closes) and comes back on a new pair, link re-pointed.
    void hangUp();
    void comeBack();

    // Waits until pred() holds, at most `guard` (a hang guard, not a timing).
    bool waitUntil(const std::function<bool()> &pred,
                   std::chrono::milliseconds guard = std::chrono::seconds(60));

private:
    void open();

    std::string link_;
    std::string slave_;
    std::unique_ptr<vantro::sim::World> world_;
    std::unique_ptr<vantro::sim::PtyFarEnd> line_;
    std::thread thread_;
    // Guarded by the world's mutex.
    std::vector<vantro::line::Nanos> pollTimes_;
    std::vector<vantro::line::Nanos> answerEnds_;
};

} // namespace vantro::test
