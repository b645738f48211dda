// Home Assistant's discovery on top of a topic set: a retained config under the discovery
// prefix D for each named contact (a binary sensor, occupancy), each named element (a switch:
// a turnout on when thrown, a signal on when green) and the power (a switch), all of one
// device, available while the bridge's status topic says online:
//   D/binary_sensor/<device>_contact_<address>/config
//   D/switch/<device>_element_<id>/config
//   D/switch/<device>_power/config
// <device> is vantrod_<the daemon's name as a slug>. The configs point at the set's own state
// and command topics; the set publishes the states. Home Assistant's "online" on D/status
// (retained or not) asks for every config and state again.
#ifndef VANTROD_MQTT_HOME_ASSISTANT_DISCOVERY_H
#define VANTROD_MQTT_HOME_ASSISTANT_DISCOVERY_H

#include "mqtt/entity_topics.h"
#include "mqtt/topic_shape.h"

#include <nlohmann/json.hpp>

#include <string>

namespace vantrod::mqtt {

class HomeAssistantDiscovery : public TopicShape {
public:
    struct Settings {
        std::string prefix = "homeassistant";  // the discovery prefix
        std::string name;                      // the daemon's
        std::string version;                   // the daemon's
        std::string status;                    // the bridge's online/offline topic
        EntityTopics entities;                 // the topic set's
    };

    explicit HomeAssistantDiscovery(Settings settings);

    std::vector<std::string> subscriptions() const override;
    std::vector<Message> wholeState(const LayoutModel &model, const LineState &line) const override;
    std::vector<Message> changed(const LayoutModel &model, const LayoutModel::Change &change) const override;
    std::vector<Message> lineChanged(const LineState &line) const override;
    Parsed parse(const LayoutModel &model, const std::string &topic, const std::string &payload) const override;

    const std::string &device() const { return device_; }

private:
    // A config: the entity's keys, its unique_id and the blocks every config shares.
    Message config(const std::string &component, const std::string &id, nlohmann::json entity) const;
    Message contact(const LayoutFile::Contact &c) const;
    Message element(const LayoutFile::Element &e) const;
    Message power() const;

    Settings settings_;
    std::string device_;  // vantrod_<name>: the device's identifier and every id's head
    nlohmann::json common_;  // availability, device, origin
};

} // namespace vantrod::mqtt

#endif
