// One WebSocket on /api/events: the state first, then every change, in order.
#ifndef VANTROD_WEB_EVENT_SESSION_H
#define VANTROD_WEB_EVENT_SESSION_H

#include "net/peer_count.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>
#include <memory>
#include <string>

namespace vantrod::web {

class HttpServer;

class EventSession : public std::enable_shared_from_this<EventSession> {
public:
    // A plain socket below: the stream's own timer keeps the pings and time-outs.
    // batch: everything waiting goes out as one message, an event a line; otherwise
    // each event is a message of its own.
    EventSession(HttpServer &server, boost::asio::ip::tcp::socket &&socket, std::string peer, bool batch,
                 net::PeerCount::Slot slot = nullptr);

    // Takes the upgrade; once the page has it, the session joins the server's streams.
    void run(boost::beast::http::request<boost::beast::http::string_body> req);
    // Queues a message. Past its backlog a page is dropped unless it still reads and the
    // streams' budget has room.
    void send(const std::string &message);
    // Ends the stream from the daemon's side, with a close frame where one can go.
    void close();
    // Closed, with a line in the log saying why.
    void drop(const char *why);
    // Its write has been under way while the other streams completed many: it does not read.
    bool stalled() const;

private:
    // Ends it without a word (the page went, or its socket failed).
    void closeSocket();
    void write();
    void read();
    size_t held() const { return closed_ ? 0 : pendingBytes_ + out_.size(); }

    HttpServer &server_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    std::string peer_;
    net::PeerCount::Slot slot_;
    boost::asio::ip::address address_;
    boost::beast::flat_buffer in_;
    const bool batch_;
    std::deque<std::string> pending_;  // events not yet written
    size_t pendingBytes_ = 0;          // their size, a newline each
    std::string out_;                  // the message being written
    bool writing_ = false;
    uint64_t writeBegan_ = 0;  // the server's count of completed writes when this one began
    bool closed_ = false;
};

} // namespace vantrod::web

#endif
