#include "event_session.h"

#include "http_server.h"
#include "log.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

namespace vantrod::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// An event stream's write buffer above this is given back once written.
constexpr size_t kKeptBuffer = 64 * 1024;
// Writes the other streams may complete, beyond two each, while one stays under way
// before that one counts as not reading.
constexpr uint64_t kStalledAfter = 64;

} // namespace

EventSession::EventSession(HttpServer &server, tcp::socket &&socket, std::string peer, bool batch,
                           net::PeerCount::Slot slot)
    : server_(server), ws_(std::move(socket)), peer_(std::move(peer)), slot_(std::move(slot)), batch_(batch)
{
    boost::system::error_code ec;
    const tcp::endpoint remote = ws_.next_layer().remote_endpoint(ec);
    if (!ec)
        address_ = remote.address();
}

bool EventSession::stalled() const
{
    return writing_ && server_.eventWrites() - writeBegan_ > 2 * server_.eventSessionCount() + kStalledAfter;
}

void EventSession::drop(const char *why)
{
    if (closed_)
        return;
    if (server_.logs(address_))
        logLine("http: event stream of " + peer_ + " dropped: " + why);
    close();
}

void EventSession::run(http::request<http::string_body> req)
{
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(4096);
    // A batch goes out as one frame, straight from its buffer.
    ws_.auto_fragment(false);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
        if (ec) {
            self->closed_ = true;
            return;
        }
        self->server_.joinEvents(self);
        self->read();
    });
}

void EventSession::send(const std::string &message)
{
    if (closed_)
        return;
    const size_t more = message.size() + 1;
    // A batch takes all that waits in one message, so a page that reads stays within its
    // backlog; a plain stream writes one event at a time, and a burst may outgrow it.
    if (pendingBytes_ + more > server_.settings().eventBacklogBytes && (batch_ || stalled() || !server_.reclaim(more))) {
        drop("it does not read");
        return;
    }
    if (!server_.reclaim(more)) {
        drop("the event streams' memory is used up");
        return;
    }
    const size_t before = held();
    pending_.push_back(message);
    pendingBytes_ += more;
    server_.eventBytesChanged(before, held());
    if (!writing_)
        write();
}

void EventSession::close()
{
    if (closed_)
        return;
    // The page is told the stream ends (1001, going away), where no message is half
    // written: the frame goes straight to the socket, since the loop may end before an
    // asynchronous close would run. A page that sees it knows the daemon went, not the
    // network.
    if (!writing_) {
        static const unsigned char kGoingAway[] = {0x88, 0x02, 0x03, 0xe9};
        [[maybe_unused]] const ssize_t sent = ::send(ws_.next_layer().native_handle(), kGoingAway,
                                                     sizeof kGoingAway, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    closeSocket();
}

void EventSession::closeSocket()
{
    if (closed_)
        return;
    const size_t before = held();
    closed_ = true;
    std::deque<std::string>().swap(pending_);
    pendingBytes_ = 0;
    // The message under way is freed as its write ends; the budget has it back now.
    server_.eventBytesChanged(before, 0);
    slot_.reset();
    beast::error_code ignored;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
    server_.leaveEvents(this);
}

// The next message: everything waiting, one event a line, when batching; else the
// oldest event.
void EventSession::write()
{
    writing_ = true;
    writeBegan_ = server_.eventWrites();
    const size_t before = held();
    if (batch_) {
        out_.clear();
        for (const std::string &event : pending_) {
            if (!out_.empty())
                out_ += '\n';
            out_ += event;
        }
        pending_.clear();
        pendingBytes_ = 0;
    } else {
        out_.swap(pending_.front());
        pending_.pop_front();
        pendingBytes_ -= out_.size() + 1;
    }
    server_.eventBytesChanged(before, held());
    ws_.text(true);
    ws_.async_write(asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, size_t) {
        if (self->closed_) {
            std::string().swap(self->out_);
            return;
        }
        if (ec) {
            self->closeSocket();
            return;
        }
        self->writing_ = false;
        self->server_.eventWritten();
        const size_t before = self->held();
        self->out_.clear();
        // A burst's buffer is not kept for the quiet that follows.
        if (self->out_.capacity() > kKeptBuffer)
            self->out_ = std::string();
        self->server_.eventBytesChanged(before, self->held());
        if (!self->pending_.empty())
            self->write();
    });
}

// Pages send nothing; reading keeps pings answered and sees the close.
void EventSession::read()
{
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (self->closed_)
            return;
        if (ec) {
            self->closeSocket();
            return;
        }
        self->in_.consume(self->in_.size());
        self->read();
    });
}

} // namespace vantrod::web
