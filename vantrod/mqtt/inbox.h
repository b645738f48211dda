// The messages the broker delivered, from the client's thread to the loop's, in the order
// they came. Bounded: at most kPerTopic wait on one topic (beyond that the newest takes the
// place of the last one waiting, so what came first is still carried out and the newest
// counts), at most kMessages on all topics but the reserved ones, and a payload over
// kMaxPayload bytes is counted and dropped. The reserved topics (a set's power and halt
// topics, a fixed list) have room of their own: no flood of other topics keeps a stop out.
#ifndef VANTROD_MQTT_INBOX_H
#define VANTROD_MQTT_INBOX_H

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vantrod::mqtt {

struct Received {
    std::string topic;
    std::string payload;
    bool retain = false;  // the broker's replay of a retained message
};

class Inbox {
public:
    static constexpr size_t kMessages = 1024;
    static constexpr size_t kPerTopic = 4;
    static constexpr size_t kMaxPayload = 256;

    explicit Inbox(std::unordered_set<std::string> reserved = {});

    // True when the loop is to be woken to take (the first since it last took all).
    bool put(Received message);
    // At most most messages, oldest first; more() tells whether any are left.
    std::vector<Received> take(size_t most, bool *more);
    // Dropped for the bound and for their size, since the last call.
    void takeDropped(size_t *full, size_t *tooLong);

private:
    struct Waiting {
        size_t count = 0;
        std::list<Received>::iterator newest;
        bool reserved = false;
    };

    const std::unordered_set<std::string> reserved_;
    std::mutex mutex_;
    std::list<Received> queue_;
    std::unordered_map<std::string, Waiting> waiting_;
    size_t counted_ = 0;  // waiting on topics not reserved
    bool woken_ = false;
    size_t full_ = 0, tooLong_ = 0;
};

} // namespace vantrod::mqtt

#endif
