// One SRCP session: the handshake, its requests one after another, and what it
// is owed (answers, and the changes of the layout for an INFO session).
#ifndef VANTROD_SRCP_SESSION_H
#define VANTROD_SRCP_SESSION_H

#include "srcp_protocol.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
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
    SrcpSession(SrcpServer &server, boost::asio::ip::tcp::socket socket, uint64_t id, std::string peer);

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
    void handshake(const std::string &text);
    void endWait(const std::string &body);

    SrcpServer &server_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer timer_;
    boost::asio::steady_timer goTimer_;
    uint64_t id_;
    std::string peer_;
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
