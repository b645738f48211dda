// The listening socket of one front end: it binds, accepts, keeps out peers that
// are not allowed and connections beyond the cap, and logs what it refuses.
#ifndef VANTROD_NET_LISTENER_H
#define VANTROD_NET_LISTENER_H

#include "net/allow_list.h"
#include "log.h"
#include "net/peer_count.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace vantrod::net {

class Listener {
public:
    struct Settings {
        boost::asio::ip::tcp::endpoint endpoint;  // [::] takes IPv4 as well
        AllowList allow;
        std::string name;  // "srcp", "http": the first word of its log lines
        // The cap: with most connections open (open() counts them), one more is sent
        // refusal() and closed.
        std::function<size_t()> open;
        size_t most = SIZE_MAX;
        std::string counted = "connections";  // what open() counts, for the log
        std::function<std::string()> refusal;
        // From one peer address at most this many at once; beyond, the same refusal.
        size_t mostPerPeer = SIZE_MAX;
    };
    // A connection taken: allowed, within the caps, without delay on small writes; it
    // counts against its peer's cap while its slot lives.
    using Accepted = std::function<void(boost::asio::ip::tcp::socket socket,
                                        const boost::asio::ip::tcp::endpoint &peer, PeerCount::Slot slot)>;

    // Binds and listens; throws boost::system::system_error when it cannot.
    Listener(boost::asio::io_context &loop, Settings settings, Accepted accepted);
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    boost::asio::ip::tcp::endpoint localEndpoint() const;
    void start();  // accepts from now on
    void stop();   // closes the socket

private:
    void accept();
    void take(boost::asio::ip::tcp::socket socket);
    void refuse(boost::asio::ip::tcp::socket &socket, const std::string &bytes);

    Settings settings_;
    Accepted accepted_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    // Refusals and failed accepts come in floods: at most a line every 5 s each.
    LogThrottle refusals_, failures_;
    PeerCount peers_;
    bool accepting_ = false;
};

} // namespace vantrod::net

#endif
