// A test's own MQTT client (libmosquitto on its own thread): what it receives, kept in
// order, and publishes.
#ifndef VANTRO_TEST_MQTT_PEER_H
#define VANTRO_TEST_MQTT_PEER_H

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;

namespace vantro::test {

struct Received {
    std::string topic, payload;
    bool retain = false;
};

class MqttPeer {
public:
    // Connects (TLS with ca where given) and subscribes to filter ("" none); throws where it cannot.
    MqttPeer(int port, const std::string &filter, const std::string &ca = "", const std::string &user = "",
             const std::string &password = "");
    ~MqttPeer();
    MqttPeer(const MqttPeer &) = delete;
    MqttPeer &operator=(const MqttPeer &) = delete;

    // QoS 1; waits until the broker has it.
    void publish(const std::string &topic, const std::string &payload, bool retain = false);
    // QoS 1 without waiting; waitSent() waits for the broker to have all sent so far.
    void send(const std::string &topic, const std::string &payload, bool retain = false);
    bool waitSent() const;
    // Everything received so far, and the newest payload per topic.
    std::vector<Received> received() const;
    std::map<std::string, std::string> latest() const;
    // Until the newest payload of topic is payload (false at the guard).
    bool waitFor(const std::string &topic, const std::string &payload) const;
    // Until at least n messages came (false at the guard).
    bool waitForCount(size_t n) const;

private:
    mosquitto *mosq_ = nullptr;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Received> received_;
    std::map<std::string, std::string> latest_;
    bool subscribed_ = false;
    size_t sent_ = 0, acked_ = 0;
};

} // namespace vantro::test

#endif
