/*
 * Accepts one connection at a time on the loop and hands on those that pass the allowed networks,
 * the cap on open connections and the cap per peer address, in that order. Each accept starts the
 * next, directly or through the retry timer after a failure, until stop. The handlers hold a plain
 * this, so the listener must outlive them.
 */
#include "net/listener.h"

#include "net/endpoint_text.h"

#include <boost/asio/ip/v6_only.hpp>

#include <chrono>

namespace vantrod::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const std::chrono::seconds kLogEvery{5};
// After a failed accept (out of descriptors and the like): try again after this
// rather than spin.
const std::chrono::milliseconds kRetryAfter{100};

} // namespace

Listener::Listener(asio::io_context &loop, Settings settings, Accepted accepted)
    : settings_(std::move(settings)), accepted_(std::move(accepted)), acceptor_(loop), retry_(loop),
      refusals_(loop, kLogEvery), failures_(loop, kLogEvery)
{
    // The options have to be set before bind to take effect on it. reuse_address lets a restarted
    // daemon bind while old connections are still in TIME_WAIT.
    acceptor_.open(settings_.endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    if (settings_.endpoint.address().is_v6())
        acceptor_.set_option(asio::ip::v6_only(false));
    acceptor_.bind(settings_.endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
}

tcp::endpoint Listener::localEndpoint() const
{
    // Where the settings ask for port 0, this gives the port the system chose.
    return acceptor_.local_endpoint();
}

void Listener::start()
{
    accepting_ = true;
    accept();
}

void Listener::stop()
{
    // Cleared first because cancel and close cannot call back a handler that is already queued
    // with success; it still runs, sees the flag and does nothing.
    accepting_ = false;
    retry_.cancel();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

void Listener::accept()
{
    if (!accepting_)
        return;
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (!accepting_)
            return;
        if (ec) {
            failures_.note(settings_.name + " accept failed: " + ec.message());
            retry_.expires_after(kRetryAfter);
            retry_.async_wait([this](boost::system::error_code e) {
                // An error here means the wait was cancelled, as stop does.
                if (!e)
                    accept();
            });
            return;
        }
        take(std::move(socket));
        accept();
    });
}

void Listener::take(tcp::socket socket)
{
    boost::system::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec)
        return;  // gone already
    if (!settings_.allow.allows(peer.address())) {
        refusals_.note(settings_.name + " refused " + endpointText(peer) + ": not an allowed network");
        // A peer outside the networks gets no answer, while one beyond a cap is sent the refusal
        // text.
        refuse(socket, "");
        return;
    }
    // Without an open function the count is 0. With most at 2, the third connection is refused.
    const size_t open = settings_.open ? settings_.open() : 0;
    if (open >= settings_.most) {
        refusals_.note(settings_.name + " refused " + endpointText(peer) + ": " + std::to_string(open) + " " +
                       settings_.counted + " open, the most allowed");
        refuse(socket, settings_.refusal ? settings_.refusal() : std::string());
        return;
    }
    const size_t fromPeer = peers_.open(peer.address());
    if (fromPeer >= settings_.mostPerPeer) {
        refusals_.note(settings_.name + " refused " + endpointText(peer) + ": " + std::to_string(fromPeer) + " " +
                       settings_.counted + " open from it, the most allowed from one address");
        refuse(socket, settings_.refusal ? settings_.refusal() : std::string());
        return;
    }
    // Small messages go out at once rather than wait for the last one's ack.
    socket.set_option(tcp::no_delay(true), ec);
    // The slot is taken only now, so refused connections never count against their peer.
    accepted_(std::move(socket), peer, peers_.take(peer.address()));
}

void Listener::refuse(tcp::socket &socket, const std::string &bytes)
{
    // Errors are ignored as the connection is being dropped anyway. The write does not block, so a
    // refused peer cannot hold up the loop; what does not fit is lost.
    boost::system::error_code ignored;
    if (!bytes.empty()) {
        // A fresh socket's send buffer takes the answer at once.
        socket.non_blocking(true, ignored);
        socket.write_some(asio::buffer(bytes), ignored);
    }
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

} // namespace vantrod::net
