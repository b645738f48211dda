// The layout on the broker, on the loop's thread: the model's changes through the
// topic sets into the outbox and on to the client (at most kWindow unacknowledged),
// the whole state after every connect, and the commands the broker delivers through
// the inbox to the model (and so to the one bounded queue). Retained commands (a
// broker's replay of an old one) are not carried out.
#ifndef VANTROD_MQTT_MQTT_BRIDGE_H
#define VANTROD_MQTT_MQTT_BRIDGE_H

#include "layout/layout_model.h"
#include "log.h"
#include "mqtt/inbox.h"
#include "mqtt/mqtt_client.h"
#include "mqtt/outbox.h"
#include "mqtt/topic_shape.h"

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace vantrod::mqtt {

class MqttBridge : private LayoutModel::Listener {
public:
    static constexpr size_t kWindow = 64;        // messages handed to the client, not yet acknowledged
    static constexpr size_t kOutbox = 16384;     // messages waiting in order before only the newest count
    static constexpr size_t kBatch = 64;         // commands carried out in one turn of the loop

    struct Settings {
        MqttClient::Settings client;
        std::string broker;   // "HOST:PORT" for the log
        std::string status;   // online/offline
    };

    MqttBridge(boost::asio::io_context &loop, LayoutModel &model, std::vector<std::unique_ptr<TopicShape>> shapes,
               Settings settings, std::function<LineState()> line);
    ~MqttBridge() override;

    void start();
    // The stop has begun: commands from the broker are no longer carried out.
    void stopAccepting();
    void lineChanged();
    // Says offline, disconnects and ends the client's thread; then done, on the loop.
    void close(std::function<void()> done);
    void flushLog();

private:
    void layoutChanged(const LayoutModel::Change &change) override;
    void queue(std::vector<Message> messages);
    void pump();
    void connected();
    void wholeState();
    void down(const std::string &why);
    void received();
    void handle(const Received &message);
    bool apply(const Command &command);
    // Why a shape's command cannot be carried out ("" where it can).
    static std::string invalid(const Command &command);

    boost::asio::io_context &loop_;
    LayoutModel &model_;
    std::vector<std::unique_ptr<TopicShape>> shapes_;
    Settings settings_;
    std::function<LineState()> line_;
    LineState lineState_;
    Outbox outbox_{kOutbox};
    Inbox inbox_;
    std::unique_ptr<MqttClient> client_;
    std::shared_ptr<bool> alive_;        // what the client's thread posts checks it
    bool up_ = false;                    // connected, as last told
    bool started_ = false;
    bool accepting_ = true;
    bool closing_ = false;
    std::function<void()> done_;         // close()'s
    size_t superseded_ = 0, droppedTotal_ = 0;
    std::string lastDown_;               // the connection's last state logged
    std::unordered_set<int> outstanding_;
    LogThrottle retained_, bad_, refused_, dropped_;
};

} // namespace vantrod::mqtt

#endif
