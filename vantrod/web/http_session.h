// One HTTP connection: requests one after another, until it closes, goes idle or
// becomes an event stream.
#ifndef VANTROD_WEB_HTTP_SESSION_H
#define VANTROD_WEB_HTTP_SESSION_H

#include "http_api.h"
#include "net/peer_count.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <optional>
#include <string>

namespace vantrod::web {

class HttpServer;

// Has to be owned by a std::shared_ptr before any member calls shared_from_this(), which otherwise
// throws std::bad_weak_ptr; pending handlers can then hold the session alive.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(HttpServer &server, boost::asio::ip::tcp::socket &&socket, std::string peer,
                net::PeerCount::Slot slot = nullptr);

    // Reads the next request.
    void read();
    void close();

private:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    void onHeader(boost::beast::error_code ec);
    void onRead(boost::beast::error_code ec);
    void handle(Request req);
    void refused(unsigned version, bool keepAlive);
    void startOrStop(const ApiRequest &api, unsigned version, bool keepAlive);
    void upgrade(Request req, bool batch);
    void respondError(const ApiError &error, unsigned version, bool keepAlive);
    void respond(boost::beast::http::status status, std::string body, const char *type, unsigned version,
                 bool keepAlive, bool head = false);
    // The response is shared so that a completion handler can keep it alive: Beast's async_write
    // does not copy the message it is given.
    void send(const std::shared_ptr<Response> &res, std::string body, const char *type, bool keepAlive, bool head);

    // Held by reference, so the server must outlive the session.
    HttpServer &server_;
    boost::beast::tcp_stream stream_;
    std::string peer_;
    net::PeerCount::Slot slot_;
    // Belongs to the connection and not to one request: a read may take in bytes past the end of a
    // request, and the next read has to find them here.
    boost::beast::flat_buffer buffer_;
    // A Beast parser takes a single message, so each further request needs a new one put in place
    // here.
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    bool closed_ = false;
};

} // namespace vantrod::web

#endif
