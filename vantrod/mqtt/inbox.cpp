#include "mqtt/inbox.h"

#include <iterator>
#include <utility>

namespace vantrod::mqtt {

bool Inbox::put(Received message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (message.payload.size() > kMaxPayload) {
        ++tooLong_;
        return false;
    }
    const auto found = waiting_.find(message.topic);
    if (found != waiting_.end()) {
        *found->second = std::move(message);
    } else if (queue_.size() >= kTopics) {
        ++full_;
        return false;
    } else {
        queue_.push_back(std::move(message));
        waiting_.emplace(queue_.back().topic, std::prev(queue_.end()));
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
        waiting_.erase(queue_.front().topic);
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
