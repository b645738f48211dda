// Connections open from each peer address, for a per-peer cap: a connection holds a
// slot for as long as it lives (it passes along with the socket, an HTTP connection's
// to the event stream it becomes), and its peer's count drops when the slot goes.
#ifndef VANTROD_NET_PEER_COUNT_H
#define VANTROD_NET_PEER_COUNT_H

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <utility>

namespace vantrod::net {

class PeerCount {
    using Counts = std::map<boost::asio::ip::address, size_t>;

public:
    // One connection's place in its peer's count; move-only, empty once let go.
    class Slot {
    public:
        Slot() = default;
        Slot(std::nullptr_t) {}
        Slot(Slot &&other) noexcept : counts_(std::move(other.counts_)), peer_(other.peer_) {}
        Slot &operator=(Slot &&other) noexcept
        {
            if (this != &other) {
                reset();
                counts_ = std::move(other.counts_);
                peer_ = other.peer_;
            }
            return *this;
        }
        Slot(const Slot &) = delete;
        Slot &operator=(const Slot &) = delete;
        ~Slot() { reset(); }
        void reset()
        {
            if (!counts_)
                return;
            auto it = counts_->find(peer_);
            if (it != counts_->end() && --it->second == 0)
                counts_->erase(it);
            counts_.reset();
        }

    private:
        friend class PeerCount;
        Slot(std::shared_ptr<Counts> counts, const boost::asio::ip::address &peer)
            : counts_(std::move(counts)), peer_(peer)
        {
        }
        std::shared_ptr<Counts> counts_;  // shared: a slot may outlive the count
        boost::asio::ip::address peer_;
    };

    PeerCount() : counts_(std::make_shared<Counts>()) {}

    size_t open(const boost::asio::ip::address &peer) const
    {
        auto it = counts_->find(peer);
        return it == counts_->end() ? 0 : it->second;
    }
    // Counts one more connection from peer until the slot is let go (on the same thread).
    Slot take(const boost::asio::ip::address &peer)
    {
        ++(*counts_)[peer];
        return Slot(counts_, peer);
    }

private:
    std::shared_ptr<Counts> counts_;
};

} // namespace vantrod::net

#endif
