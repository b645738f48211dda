// One WebSocket on /api/events: the state first, then every change, in order.
#ifndef VANTROD_WEB_EVENT_SESSION_H
#define VANTROD_WEB_EVENT_SESSION_H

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
    EventSession(HttpServer &server, boost::asio::ip::tcp::socket &&socket, std::string peer, bool batch);

    // Takes the upgrade; once the page has it, the session joins the server's streams.
    void run(boost::beast::http::request<boost::beast::http::string_body> req);
    // Queues a message; past the backlog the page is dropped.
    void send(const std::string &message);
    // Ends the stream from the daemon's side, with a close frame where one can go.
    void close();

private:
    // Ends it without a word (the page went, or its socket failed).
    void closeSocket();
    void write();
    void read();

    HttpServer &server_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    std::string peer_;
    boost::beast::flat_buffer in_;
    const bool batch_;
    std::deque<std::string> pending_;  // events not yet written
    size_t pendingBytes_ = 0;          // their size, a newline each
    std::string out_;                  // the message being written
    bool writing_ = false;
    bool closed_ = false;
};

} // namespace vantrod::web

#endif
