// Connections open from each peer address, for a per-peer cap: a connection holds a
// slot for as long as it lives (it passes along with the socket, an HTTP connection's
// to the event stream it becomes), and its peer's count drops when the slot goes.
#ifndef VANTROD_NET_PEER_COUNT_H
#define VANTROD_NET_PEER_COUNT_H

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <map>
#include <memory>

namespace vantrod::net {

class PeerCount {
public:
    using Slot = std::shared_ptr<void>;

    PeerCount() : counts_(std::make_shared<std::map<boost::asio::ip::address, size_t>>()) {}

    size_t open(const boost::asio::ip::address &peer) const
    {
        auto it = counts_->find(peer);
        return it == counts_->end() ? 0 : it->second;
    }
    // Counts one more connection from peer until the slot is let go (on the same thread).
    Slot take(const boost::asio::ip::address &peer)
    {
        ++(*counts_)[peer];
        auto counts = counts_;
        return Slot(nullptr, [counts, peer](void *) {
            auto it = counts->find(peer);
            if (it != counts->end() && --it->second == 0)
                counts->erase(it);
        });
    }

private:
    // Shared with the slots, which may outlive the count.
    std::shared_ptr<std::map<boost::asio::ip::address, size_t>> counts_;
};

} // namespace vantrod::net

#endif
