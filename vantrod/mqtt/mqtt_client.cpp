/*
 * Drives libmosquitto by hand from one thread: run() connects, turns the library's loop until it
 * fails or finish() is called, reports the failure, waits and tries again. The callbacks run
 * inside mosquitto_loop() and so on that same thread, which is why the flags for the current
 * connection and the goodbye need no lock. What other threads set (finishing_, last_, patience_)
 * goes through mutex_, and wake_ cuts a back-off short.
 */
#include "mqtt/mqtt_client.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace vantrod::mqtt {

namespace {

std::once_flag libraryStarted;

std::string errorText(int rc)
{
    if (rc == MOSQ_ERR_ERRNO)
        return std::strerror(errno);
    return mosquitto_strerror(rc);
}

} // namespace

MqttClient::MqttClient(Settings settings, Handlers handlers)
    : settings_(std::move(settings)), handlers_(std::move(handlers))
{
    // The library's set-up is global, so it happens once for the process, however many clients
    // there are.
    std::call_once(libraryStarted, [] { mosquitto_lib_init(); });
    // Asks for a clean session: the broker keeps no subscriptions between connections, so
    // onConnect() subscribes each time. The this pointer comes back as self in the callbacks, so
    // the object must not move.
    mosq_ = mosquitto_new(settings_.clientId.c_str(), true, this);
    if (mosq_ == nullptr)
        throw std::runtime_error(std::string("cannot make the client: ") + std::strerror(errno));
    // A constructor that throws gets no destructor call, so the handle is freed here.
    auto fail = [this](const std::string &what, int rc) {
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
        throw std::runtime_error(what + ": " + errorText(rc));
    };
    // Tells the library that publish() comes from another thread than the one turning its loop.
    mosquitto_threaded_set(mosq_, true);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    // Fewer than the bridge's window of 64: with that full, up to 32 are on their way and the rest
    // wait inside the library.
    mosquitto_max_inflight_messages_set(mosq_, kInflight);
    // Has to precede the connect, because the will travels in the CONNECT packet. 7 is the length
    // of "offline".
    int rc = mosquitto_will_set(mosq_, settings_.willTopic.c_str(), 7, "offline", kQos, true);
    if (rc != MOSQ_ERR_SUCCESS)
        fail("cannot set the will", rc);
    if (settings_.login) {
        rc = mosquitto_username_pw_set(mosq_, settings_.login->first.c_str(), settings_.login->second.c_str());
        if (rc != MOSQ_ERR_SUCCESS)
            fail("cannot set the login", rc);
    }
    if (settings_.tls) {
        // Exactly one of CA file and CA directory is passed; the other is null.
        const bool ownCa = !settings_.ca.empty();
        rc = mosquitto_tls_set(mosq_, ownCa ? settings_.ca.c_str() : nullptr, ownCa ? nullptr : "/etc/ssl/certs",
                               settings_.cert.empty() ? nullptr : settings_.cert.c_str(),
                               settings_.key.empty() ? nullptr : settings_.key.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            fail("cannot use the TLS files", rc);
    }
    mosquitto_connect_callback_set(mosq_, &MqttClient::onConnect);
    mosquitto_publish_callback_set(mosq_, &MqttClient::onPublish);
    mosquitto_message_callback_set(mosq_, &MqttClient::onMessage);
}

// Zero patience makes a goodbye that has not begun skip its last message. The handle is destroyed
// only after the join, since the thread uses it to the end.
MqttClient::~MqttClient()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finishing_ = true;
        patience_ = std::chrono::milliseconds(0);
    }
    wake_.notify_all();
    join();
    if (mosq_ != nullptr)
        mosquitto_destroy(mosq_);
}

void MqttClient::start()
{
    thread_ = std::thread([this] { run(); });
}

void MqttClient::join()
{
    // A thread cannot join itself, hence the id test. Never started or already joined is fine too,
    // so the destructor can follow an earlier join().
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

int MqttClient::publish(const Message &message)
{
    int mid = -1;
    const int rc = mosquitto_publish(mosq_, &mid, message.topic.c_str(), static_cast<int>(message.payload.size()),
                                     message.payload.data(), kQos, message.retain);
    // Success means that the library took the message, not that the broker has it; that comes
    // later through onPublish() with the same id.
    return rc == MOSQ_ERR_SUCCESS ? mid : -1;
}

void MqttClient::finish(Message last, std::chrono::milliseconds patience)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The first call wins: a later one changes neither the message nor the patience.
        if (finishing_)
            return;
        finishing_ = true;
        last_ = std::move(last);
        patience_ = patience;
    }
    wake_.notify_all();
}

bool MqttClient::waitDelay(std::chrono::seconds delay)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before waiting, so a finish() that came just earlier is not missed.
    return !wake_.wait_for(lock, delay, [this] { return finishing_; });
}

void MqttClient::run()
{
    std::chrono::seconds delay = settings_.firstDelay;
    auto finishing = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        return finishing_;
    };
    while (!finishing()) {
        // Both describe one connection attempt and must be cleared before the next.
        accepted_ = false;
        refused_ = false;
        // Without waiting for the TCP connect: a broker that does not answer holds up no finish.
        int rc = mosquitto_connect_async(mosq_, settings_.host.c_str(), settings_.port, settings_.keepalive);
        std::string why;
        if (rc == MOSQ_ERR_SUCCESS) {
            // The 100 ms limit is also how long a finish() can go unnoticed here. If finishing()
            // ends the loop, rc still holds the last success; otherwise it holds the error, so rc
            // alone tells the two apart.
            while (!finishing() && (rc = mosquitto_loop(mosq_, 100, 1)) == MOSQ_ERR_SUCCESS) {
            }
            if (rc == MOSQ_ERR_SUCCESS) {  // finishing, connected
                goodbye();
                break;
            }
        }
        // A refused CONNACK was told by onConnect.
        if (!refused_ && handlers_.down)
            handlers_.down(accepted_ ? "lost: " + errorText(rc) : errorText(rc));
        // Only an accepted connection resets the back-off. Failures in a row wait 1, 2, 4, 8, 16
        // and then 30 s each time.
        if (accepted_)
            delay = settings_.firstDelay;
        // libmosquitto keeps the socket of a connection that failed half-way: close it.
        mosquitto_disconnect(mosq_);
        if (!waitDelay(delay))
            break;
        delay = std::min(delay * 2, settings_.lastDelay);
    }
    if (handlers_.ended)
        handlers_.ended();
}

void MqttClient::goodbye()
{
    std::chrono::milliseconds patience;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied once under the lock, as the destructor may set it to zero meanwhile.
        patience = patience_;
    }
    if (accepted_ && patience.count() > 0 && !last_.topic.empty()) {
        lastMid_ = publish(last_);
        const auto until = std::chrono::steady_clock::now() + patience;
        // Acknowledgements arrive only while the loop is turned, so the wait has to turn it. A
        // failed publish leaves lastMid_ at -1 and ends the wait at once.
        while (lastMid_ >= 0 && !lastAcked_ && std::chrono::steady_clock::now() < until &&
               mosquitto_loop(mosq_, 50, 1) == MOSQ_ERR_SUCCESS) {
        }
    }
    mosquitto_disconnect(mosq_);
    // The DISCONNECT goes out on the next write.
    for (int i = 0; i < 10 && mosquitto_loop(mosq_, 10, 1) == MOSQ_ERR_SUCCESS; ++i) {
    }
}

void MqttClient::onConnect(mosquitto *, void *self, int rc)
{
    auto *c = static_cast<MqttClient *>(self);
    if (rc != 0) {
        c->refused_ = true;
        if (c->handlers_.down)
            c->handlers_.down(std::string("refused: ") + mosquitto_connack_string(rc));
        return;
    }
    c->accepted_ = true;
    if (!c->settings_.subscriptions.empty()) {
        // The pointers lead into settings_, whose strings outlive the call.
        std::vector<char *> filters;
        for (std::string &s : c->settings_.subscriptions)
            filters.push_back(s.data());
        mosquitto_subscribe_multiple(c->mosq_, nullptr, static_cast<int>(filters.size()), filters.data(), kQos, 0,
                                     nullptr);
    }
    if (c->handlers_.connected)
        c->handlers_.connected();
}

void MqttClient::onPublish(mosquitto *, void *self, int mid)
{
    auto *c = static_cast<MqttClient *>(self);
    // lastMid_ is -1 until the goodbye, which matches no real id.
    if (mid == c->lastMid_)
        c->lastAcked_ = true;
    if (c->handlers_.published)
        c->handlers_.published(mid);
}

void MqttClient::onMessage(mosquitto *, void *self, const mosquitto_message *message)
{
    auto *c = static_cast<MqttClient *>(self);
    if (c->handlers_.message)
        c->handlers_.message(message->topic,
                             std::string(static_cast<const char *>(message->payload),
                                         static_cast<size_t>(message->payloadlen)),
                             message->retain);
}

} // namespace vantrod::mqtt
