/*
 * Connects a Beast WebSocket client to a loopback port and hands out its messages, whole or line
 * by line. There is no background thread: the io_context runs only inside the constructor and
 * nextMessage, which drive it in short slices until a completion flag is set or a deadline passes.
 * next fills waiting_ from one message and drains it before reading another, and nextChange
 * filters what next returns. A failed or abandoned read clears connected_, after which no further
 * read is started.
 */
#include "event_stream.h"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace vantro::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

Events::Events(int port, const std::string &origin, int receiveBuffer, bool batched) : ws_(io_)
{
    bool done = false;
    beast::error_code result;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    beast::get_lowest_layer(ws_).expires_after(kHangGuard);
    // The socket is opened by hand because the buffer size must be in place before the connect:
    // TCP settles its window scaling during the connection handshake.
    if (receiveBuffer > 0) {
        beast::get_lowest_layer(ws_).socket().open(asio::ip::tcp::v4());
        beast::get_lowest_layer(ws_).socket().set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    }
    beast::get_lowest_layer(ws_).async_connect(ep, [&](beast::error_code ec) {
        if (ec) {
            result = ec;
            done = true;
            return;
        }
        // The expiry set above covers the connect alone; from here the loop at the end of the
        // constructor bounds the wait.
        beast::get_lowest_layer(ws_).expires_never();
        if (!origin.empty())
            ws_.set_option(websocket::stream_base::decorator(
                [origin](websocket::request_type &req) { req.set(beast::http::field::origin, origin); }));
        ws_.async_handshake("127.0.0.1:" + std::to_string(port),
                            batched ? "/api/events?batch=lines" : "/api/events",
                            [&](beast::error_code ec2) {
                                result = ec2;
                                done = true;
                            });
    });
    const auto deadline = Clock::now() + kHangGuard;
    io_.restart();
    while (!done && Clock::now() < deadline)
        io_.run_one_for(std::chrono::milliseconds(100));
    // After a timeout connected_ stays false, so nextMessage never runs io_ again and the handlers
    // that refer to this frame's locals are not called.
    connected_ = done && !result;
    error_ = done ? result.message() : "timed out";
}

std::optional<std::string> Events::next(std::chrono::milliseconds timeout)
{
    if (!waiting_.empty()) {
        std::string event = std::move(waiting_.front());
        waiting_.pop_front();
        return event;
    }
    auto message = nextMessage(timeout);
    if (!message)
        return message;
    // One event a line.
    size_t start = 0;
    // "a\nb" queues "a" in the loop and "b" after it; a message without a newline queues itself
    // whole. The queue is thus never empty at the recursive call, which returns its front without
    // reading.
    for (size_t nl; (nl = message->find('\n', start)) != std::string::npos; start = nl + 1)
        waiting_.push_back(message->substr(start, nl - start));
    waiting_.push_back(message->substr(start));
    return next(timeout);
}

std::optional<std::string> Events::nextMessage(std::chrono::milliseconds timeout)
{
    if (!connected_)
        return std::nullopt;
    beast::flat_buffer buffer;
    bool done = false;
    beast::error_code result;
    ws_.async_read(buffer, [&](beast::error_code ec, size_t) {
        result = ec;
        done = true;
    });
    const auto deadline = Clock::now() + timeout;
    // An io_context that ran out of work stays stopped, and run_one_for would return at once
    // without this.
    io_.restart();
    while (!done && Clock::now() < deadline)
        io_.run_one_for(std::chrono::milliseconds(50));
    if (!done) {
        // Give up on the stream: the pending read cannot be taken back.
        beast::get_lowest_layer(ws_).close();
        io_.restart();
        // Closing makes the read complete with an error, but its handler still writes to buffer,
        // result and done in this frame, so the method may not return before it has run.
        while (!done)
            io_.run_one_for(std::chrono::milliseconds(50));
        connected_ = false;
        return std::nullopt;
    }
    if (result) {
        connected_ = false;
        error_ = result.message();
        return std::nullopt;
    }
    return beast::buffers_to_string(buffer.data());
}

std::optional<std::string> Events::nextChange(std::chrono::milliseconds timeout)
{
    // One deadline covers the whole search, so a steady flow of health messages cannot prolong the
    // wait.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        auto m = next(left);
        if (!m || m->find("\"type\":\"health\"") == std::string::npos)
            return m;
    }
}

} // namespace vantro::test
