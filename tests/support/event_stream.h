// vantrod's event stream (/api/events, a WebSocket) as a page reads it, every wait bounded.
#ifndef VANTRO_TEST_EVENT_STREAM_H
#define VANTRO_TEST_EVENT_STREAM_H

#include "hang_guard.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <deque>
#include <optional>
#include <string>

namespace vantro::test {

class Events {
public:
    // receiveBuffer, when not 0, is the socket's SO_RCVBUF (a page that reads slowly);
    // batched asks for several events a message (?batch=lines), as the panel does.
    explicit Events(int port, const std::string &origin = "", int receiveBuffer = 0,
                    bool batched = true);
    bool connected() const { return connected_; }
    const std::string &error() const { return error_; }
    // The code of the close frame the daemon sent, 0 while none came.
    int closeCode() const { return ws_.reason().code; }
    // The next event (a message carries one or more, a line each), or nothing
    // within the timeout.
    std::optional<std::string> next(std::chrono::milliseconds timeout = kHangGuard);
    // The next message as it came.
    std::optional<std::string> nextMessage(std::chrono::milliseconds timeout = kHangGuard);
    // The next message that is not a "health" message.
    std::optional<std::string> nextChange(std::chrono::milliseconds timeout = kHangGuard);

private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    bool connected_ = false;
    std::string error_;
    std::deque<std::string> waiting_;  // events of a message not yet taken
};

} // namespace vantro::test

#endif
