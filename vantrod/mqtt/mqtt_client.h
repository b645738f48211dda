// The connection to the broker through libmosquitto, on a thread of its own: the
// connect (the host's name resolved, TLS's handshake) and every read and write happen
// there, never on the event loop. It connects, reconnects with a back-off of 1 s
// doubling to 30 s, subscribes on every connect, and tells its handlers what
// happened, on its own thread. publish() may be called from any thread.
#ifndef VANTROD_MQTT_MQTT_CLIENT_H
#define VANTROD_MQTT_MQTT_CLIENT_H

#include "mqtt/topic_shape.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace vantrod::mqtt {

class MqttClient {
public:
    static constexpr int kQos = 1;
    static constexpr int kInflight = 32;  // libmosquitto's messages unacknowledged at once

    struct Settings {
        std::string host;
        int port = 1883;
        bool tls = false;
        std::string ca, cert, key;  // TLS: ca "" for the system's CAs
        std::string clientId;
        std::optional<std::pair<std::string, std::string>> login;  // user, password
        std::string willTopic;   // "offline" retained there if the connection goes without a goodbye
        std::vector<std::string> subscriptions;
        int keepalive = 30;      // s
        std::chrono::seconds firstDelay{1}, lastDelay{30};
    };
    struct Handlers {
        std::function<void()> connected;                  // the broker accepted the connection
        std::function<void(const std::string &why)> down;  // a connection failed or was lost
        std::function<void(int mid)> published;            // the broker has a message
        std::function<void(std::string topic, std::string payload, bool retain)> message;
        std::function<void()> ended;                       // after finish(): the thread is ending
    };

    // Throws std::runtime_error where libmosquitto refuses the settings (TLS files).
    MqttClient(Settings settings, Handlers handlers);
    ~MqttClient();  // ends the thread where finish() did not
    MqttClient(const MqttClient &) = delete;
    MqttClient &operator=(const MqttClient &) = delete;

    void start();
    // The message's id, or -1 where libmosquitto refused it (not connected, ...).
    int publish(const Message &message);
    // Publishes last where connected and waits for the broker to take it (at most
    // patience), disconnects, and ends the thread; then handlers.ended.
    void finish(Message last, std::chrono::milliseconds patience);
    void join();

private:
    void run();
    bool waitDelay(std::chrono::seconds delay);  // false: finishing
    void goodbye();
    static void onConnect(mosquitto *, void *self, int rc);
    static void onPublish(mosquitto *, void *self, int mid);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *message);

    Settings settings_;
    Handlers handlers_;
    mosquitto *mosq_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool finishing_ = false;
    Message last_;
    std::chrono::milliseconds patience_{0};
    bool accepted_ = false;     // the current connection's CONNACK said yes (the client's thread)
    bool refused_ = false;      // ... said no (told already)
    int lastMid_ = -1;          // the goodbye's id
    bool lastAcked_ = false;
};

} // namespace vantrod::mqtt

#endif
