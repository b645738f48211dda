/*
 * Keeps a list in sending order and, for each topic waiting, an iterator to its last message, so a
 * newer one can overwrite it without a search.
 */
#include "mqtt/outbox.h"

#include <iterator>
#include <utility>

namespace vantrod::mqtt {

void Outbox::add(Message message, bool newestOnly)
{
    const auto found = topics_.find(message.topic);
    if (found != topics_.end() && newestOnly) {
        *found->second.newest = std::move(message);
        ++superseded_;
        return;
    }
    queue_.push_back(std::move(message));
    // message is moved from by now, so the key comes from the queued copy.
    Waiting &w = topics_[queue_.back().topic];
    w.newest = std::prev(queue_.end());
    ++w.count;
    if (queue_.size() > bound_)
        collapse();
}

// Keeps the newest message of each topic, in the topic's first place.
void Outbox::collapse()
{
    std::list<Message> kept;
    std::unordered_map<std::string, Waiting> placed;
    for (Message &m : queue_) {
        const auto p = placed.find(m.topic);
        if (p == placed.end()) {
            kept.push_back(std::move(m));
            placed.emplace(kept.back().topic, Waiting{std::prev(kept.end()), 1});
        } else {
            *p->second.newest = std::move(m);
            ++superseded_;
        }
    }
    // List iterators survive a swap: those in placed now point into queue_.
    queue_.swap(kept);
    topics_.swap(placed);
}

Message Outbox::take()
{
    Message m = std::move(queue_.front());
    // The queue must not be empty. A topic's newest is its last in the queue, so it stays valid
    // until the count reaches 0.
    queue_.pop_front();
    const auto w = topics_.find(m.topic);
    if (--w->second.count == 0)
        topics_.erase(w);
    return m;
}

size_t Outbox::takeSuperseded()
{
    return std::exchange(superseded_, 0);
}

} // namespace vantrod::mqtt
