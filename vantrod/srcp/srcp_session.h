// One SRCP session: the handshake, its requests one after another, and what it
// is owed (answers, and the changes of the layout for an INFO session).
#ifndef VANTROD_SRCP_SESSION_H
#define VANTROD_SRCP_SESSION_H

#include "net/peer_count.h"
#include "srcp/srcp_protocol.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace vantrod {

class SrcpServer;

// Now in unix milliseconds, for srcp::line.
int64_t nowMillis();

class SrcpSession : public std::enable_shared_from_this<SrcpSession> {
public:
    // logged: whether its lines go to the log; slot: its count against its peer's cap.
    SrcpSession(SrcpServer &server, boost::asio::ip::tcp::socket socket, uint64_t id, std::string peer,
                bool logged = true, net::PeerCount::Slot slot = nullptr);

    uint64_t id() const { return id_; }
    bool closed() const { return closed_; }
    srcp::Mode mode() const { return mode_; }
    SrcpServer &server() { return server_; }

    // Sends the welcome line and reads.
    void start();

    // One body line with the time stamp of now.
    void reply(std::string_view body);
    void sendLine(const std::string &stamped) { send(stamped, true); }
    // A line of the state sent at GO: it does not count towards the output limit,
    // which is for the changes that come after it.
    void sendState(const std::string &stamped);

    // WAIT <bus> FB <address> <value> <timeout>: answered at once when the contact
    // reads so already, else when it changes so or the time is up.
    void startWait(int address, int value, int timeoutSeconds);
    // A contact change while this session is in a WAIT.
    void contactChanged(int address, bool value);
    // The line went down: a WAIT under way ends with an error.
    void lineLost();

    // Closes at once; pending output is lost. why, when given, is logged.
    void close(const char *why);
    void close() { close("closed"); }
    // Ends the session once what is queued has been written.
    void closeAfterFlush();

private:
    void send(const std::string &bytes, bool limited);
    void write();
    void read();
    void take(const char *data, size_t n);
    void run();
    void runStops();
    void handshake(const std::string &text);
    void endWait(const std::string &body);
    void armIdle(std::chrono::milliseconds in);
    void idleCheck();
    void departed();
    // Whether an INIT or TERM may run now; else run() pauses until it may.
    bool initTermAllowed();

    SrcpServer &server_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer timer_;
    boost::asio::steady_timer goTimer_;
    boost::asio::steady_timer idleTimer_;
    std::chrono::steady_clock::time_point lastInput_;
    // INIT and TERM cost no line time but reach every INFO session: a bucket of them.
    double initTermTokens_;
    std::chrono::steady_clock::time_point tokensAt_;
    bool paused_ = false;
    bool departed_ = false;  // its last byte came while WAITs were owed
    std::chrono::steady_clock::time_point departedAt_;
    uint64_t id_;
    std::string peer_;
    bool logged_;
    net::PeerCount::Slot slot_;
    srcp::Mode mode_ = srcp::Mode::None;
    bool running_ = false;  // after GO
    bool closed_ = false, closing_ = false;
    bool reading_ = false, writing_ = false;
    bool overlong_ = false;
    bool ended_ = false;  // the client sent its last byte
    bool waiting_ = false;
    size_t stateOwed_ = 0;  // bytes of the state sent at GO not yet written
    int waitAddress_ = 0, waitValue_ = 0;
    std::array<char, 1024> buffer_;
    std::string partial_;
    std::deque<std::string> queued_;
    std::string pending_, inFlight_;
};

} // namespace vantrod

#endif
