// The messages waiting for the broker, on the loop's thread. While connected they go
// in order, each one; while the broker is away, or once more than the bound wait,
// only the newest message of a topic is kept (in the place of the first), so that
// memory stays bounded by the topics there are.
#ifndef VANTROD_MQTT_OUTBOX_H
#define VANTROD_MQTT_OUTBOX_H

#include "mqtt/topic_shape.h"

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

namespace vantrod::mqtt {

class Outbox {
public:
    explicit Outbox(size_t bound) : bound_(bound) {}

    // newestOnly: replaces the message of the topic that waits, if any.
    void add(Message message, bool newestOnly);
    bool empty() const { return queue_.empty(); }
    size_t size() const { return queue_.size(); }
    Message take();
    // Messages replaced by a newer one of their topic, since the last call.
    size_t takeSuperseded();

private:
    void collapse();

    size_t bound_;
    std::list<Message> queue_;
    struct Waiting {
        std::list<Message>::iterator newest;
        size_t count = 0;  // messages of the topic in the queue
    };
    std::unordered_map<std::string, Waiting> topics_;
    size_t superseded_ = 0;
};

} // namespace vantrod::mqtt

#endif
