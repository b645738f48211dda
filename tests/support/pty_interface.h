#pragma once
// The layout's central interface at the master side of a pseudo-terminal pair: it decodes the
// PC's bytes with the interface's handshake model, counts the bytes that arrive while it would
// hold clear to send low, and answers polls with the contacts' state at the line's byte time.

#include <vantro_handshake.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    void answerPolls(bool answer) { answer_ = answer; }

    std::vector<uint32_t> words();     // decoded commands in order (one-byte ones as the byte)
    unsigned polls();
    // Bytes that arrived while clear to send was low, allowing kTestInterfaceDeliveryAllowance
    // for late delivery (a pseudo-terminal's delivery can lag far more on a loaded machine:
    // exact checks time the PC's side).
    unsigned violations();
    // When each poll byte arrived.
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
    void run();

    std::string link_;
    std::string slave_;
    int master_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> answer_{true};

    std::mutex mutex_;
    vantro::line::HandshakeModel model_;
    std::array<uint16_t, 16> modules_{};
    std::vector<uint32_t> words_;
    std::vector<vantro::line::Nanos> answerEnds_;
    std::vector<vantro::line::Nanos> pollTimes_;
    unsigned polls_ = 0;
    unsigned violations_ = 0;
    unsigned received_ = 0;
};

} // namespace vantro::test
