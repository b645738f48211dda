/*
 * Runs a libmosquitto client on the library's own network thread and lets the test's thread wait
 * for what happens there. The callbacks record messages, the subscription and acknowledgements
 * under mutex_ and notify changed_. The public methods copy that state out or wait on it, for
 * kHangGuard at the longest.
 */
#include "mqtt_peer.h"

#include "hang_guard.h"

#include <mosquitto.h>

#include <stdexcept>

namespace vantro::test {

MqttPeer::MqttPeer(int port, const std::string &filter, const std::string &ca, const std::string &user,
                   const std::string &password)
{
    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, this);
    if (!user.empty())
        mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
    if (!ca.empty())
        mosquitto_tls_set(mosq_, ca.c_str(), nullptr, nullptr, nullptr, nullptr);
    mosquitto_message_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *m) {
        auto *p = static_cast<MqttPeer *>(self);
        std::lock_guard<std::mutex> lock(p->mutex_);
        // The length comes from payloadlen, so a payload with a zero byte in it is kept whole.
        Received r{m->topic, std::string(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen)),
                   m->retain};
        // This copy has to come before the next line, which moves r's strings away.
        p->latest_[r.topic] = r.payload;
        p->received_.push_back(std::move(r));
        p->changed_.notify_all();
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto *, void *self, int, int, const int *) {
        auto *p = static_cast<MqttPeer *>(self);
        std::lock_guard<std::mutex> lock(p->mutex_);
        p->subscribed_ = true;
        p->changed_.notify_all();
    });
    mosquitto_publish_callback_set(mosq_, [](mosquitto *, void *self, int mid) {
        auto *p = static_cast<MqttPeer *>(self);
        std::lock_guard<std::mutex> lock(p->mutex_);
        (void)mid;
        ++p->acked_;
        p->changed_.notify_all();
    });
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(mosq_);
        throw std::runtime_error("the test's client cannot connect");
    }
    // The callbacks are set before the thread starts, so even the earliest event finds them in
    // place.
    mosquitto_loop_start(mosq_);
    if (!filter.empty()) {
        mosquitto_subscribe(mosq_, nullptr, filter.c_str(), 1);
        std::unique_lock<std::mutex> lock(mutex_);
        // The flag is checked before sleeping, so an acknowledgement that came before the lock was
        // taken is not missed.
        if (!changed_.wait_for(lock, kHangGuard, [this] { return subscribed_; }))
            throw std::runtime_error("the test's client was not subscribed");
    }
}

MqttPeer::~MqttPeer()
{
    mosquitto_disconnect(mosq_);
    // With false this waits for the thread to end by itself, which it does only because of the
    // disconnect above; after that nothing uses mosq_ and it can be freed.
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

void MqttPeer::publish(const std::string &topic, const std::string &payload, bool retain)
{
    send(topic, payload, retain);
    if (!waitSent())
        throw std::runtime_error("the broker did not take a message");
}

void MqttPeer::send(const std::string &topic, const std::string &payload, bool retain)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the library is called, so acked_ cannot overtake sent_. The lock ends
        // with this block and is not held during the call.
        ++sent_;
    }
    if (mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                          retain) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("the test's client cannot publish");
}

bool MqttPeer::waitSent() const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Compares counts, not message ids: after three sends it waits for the third acknowledgement,
    // and with nothing sent it returns true at once.
    return changed_.wait_for(lock, kHangGuard, [this] { return acked_ >= sent_; });
}

std::vector<Received> MqttPeer::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::map<std::string, std::string> MqttPeer::latest() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_;
}

bool MqttPeer::waitFor(const std::string &topic, const std::string &payload) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [&] {
        // Only the newest payload counts: if "ON" was already replaced by "OFF", waiting for "ON"
        // lasts until the guard.
        const auto it = latest_.find(topic);
        return it != latest_.end() && it->second == payload;
    });
}

bool MqttPeer::waitForCount(size_t n) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [&] { return received_.size() >= n; });
}

} // namespace vantro::test
