/*
 * Hands messages from one thread to another under a single mutex. put queues a message and reports
 * whether the loop needs waking; take removes the oldest ones. No new wake is reported until take
 * has emptied the queue, so the loop must keep calling while *more is true.
 */
#include "mqtt/inbox.h"

#include <iterator>
#include <utility>

namespace vantrod::mqtt {

Inbox::Inbox(std::unordered_set<std::string> reserved) : reserved_(std::move(reserved)) {}

bool Inbox::put(Received message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (message.payload.size() > kMaxPayload) {
        ++tooLong_;
        return false;
    }
    const auto found = waiting_.find(message.topic);
    // Overwriting keeps the place in the queue and the counts: with A, B, C, D waiting on a topic,
    // E leaves A, B, C, E.
    if (found != waiting_.end() && found->second.count >= kPerTopic) {
        *found->second.newest = std::move(message);
    } else {
        const bool reserved = found != waiting_.end() ? found->second.reserved : reserved_.count(message.topic) > 0;
        if (!reserved && counted_ >= kMessages) {
            ++full_;
            return false;
        }
        queue_.push_back(std::move(message));
        // message has been moved from, so a new key is read from the queue's own copy.
        Waiting &w = found != waiting_.end() ? found->second : waiting_[queue_.back().topic];
        ++w.count;
        w.newest = std::prev(queue_.end());
        w.reserved = reserved;
        if (!reserved)
            ++counted_;
    }
    if (woken_)
        return false;
    woken_ = true;
    return true;
}

std::vector<Received> Inbox::take(size_t most, bool *more)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Received> out;
    while (!queue_.empty() && out.size() < most) {
        // The bookkeeping needs the topic, so it comes before the message is moved out.
        const auto w = waiting_.find(queue_.front().topic);
        if (!w->second.reserved)
            --counted_;
        if (--w->second.count == 0)
            waiting_.erase(w);
        out.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
    *more = !queue_.empty();
    if (queue_.empty())
        woken_ = false;
    return out;
}

void Inbox::takeDropped(size_t *full, size_t *tooLong)
{
    std::lock_guard<std::mutex> lock(mutex_);
    *full = std::exchange(full_, 0);
    *tooLong = std::exchange(tooLong_, 0);
}

} // namespace vantrod::mqtt
