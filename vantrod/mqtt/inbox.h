// The messages the broker delivered, from the client's thread to the loop's. Bounded:
// a message for a topic that already waits takes its place (a command sets a state,
// so the newest is the one that counts), and beyond kTopics waiting topics, or with
// a payload over kMaxPayload bytes, a message is counted and dropped.
#ifndef VANTROD_MQTT_INBOX_H
#define VANTROD_MQTT_INBOX_H

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantrod::mqtt {

struct Received {
    std::string topic;
    std::string payload;
    bool retain = false;  // the broker's replay of a retained message
};

class Inbox {
public:
    static constexpr size_t kTopics = 1024;
    static constexpr size_t kMaxPayload = 256;

    // True when the loop is to be woken to take (the first since it last took all).
    bool put(Received message);
    // At most most messages, oldest first; more() tells whether any are left.
    std::vector<Received> take(size_t most, bool *more);
    // Dropped for the bound and for their size, since the last call.
    void takeDropped(size_t *full, size_t *tooLong);

private:
    std::mutex mutex_;
    std::list<Received> queue_;
    std::unordered_map<std::string, std::list<Received>::iterator> waiting_;
    bool woken_ = false;
    size_t full_ = 0, tooLong_ = 0;
};

} // namespace vantrod::mqtt

#endif
