// The topic sets the bridge serves, from the options: vantro's own under the prefix
// (or another set in its place), and any set that goes on top of it. The bridge
// subscribes to every set's filters, publishes every set's messages in the list's
// order, and gives a message to the sets in order until one does not ignore it.
#ifndef VANTROD_MQTT_TOPIC_SHAPES_H
#define VANTROD_MQTT_TOPIC_SHAPES_H

#include "mqtt/topic_shape.h"
#include "options.h"

#include <memory>
#include <string>
#include <vector>

namespace vantrod::mqtt {

struct ShapeSettings {
    std::string prefix;    // --mqtt-prefix, or vantro/<name>
    std::string name;      // the daemon's name (--name, else the host's)
    std::string version;   // the daemon's
    std::string status;    // the bridge's online/offline topic: <prefix>/status
};

std::vector<std::unique_ptr<TopicShape>> makeTopicShapes(const Options &options, const ShapeSettings &settings);

} // namespace vantrod::mqtt

#endif
