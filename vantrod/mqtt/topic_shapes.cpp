#include "mqtt/topic_shapes.h"

#include "mqtt/home_assistant_discovery.h"
#include "mqtt/jmri_topics.h"
#include "mqtt/vantro_topics.h"

namespace vantrod::mqtt {

// Home Assistant's configs come first, so that every (re)connect and every birth message
// publishes the configs before the states they show.
std::vector<std::unique_ptr<TopicShape>> makeTopicShapes(const Options &options, const ShapeSettings &settings)
{
    const bool jmri = options.mqttTopics == "jmri";
    std::vector<std::unique_ptr<TopicShape>> shapes;
    if (options.mqttDiscovery) {
        HomeAssistantDiscovery::Settings discovery;
        discovery.prefix = options.mqttDiscoveryPrefix;
        discovery.name = settings.name;
        discovery.version = settings.version;
        discovery.status = settings.status;
        discovery.entities = jmri ? jmriEntities(options.mqttChannel) : vantroEntities(settings.prefix);
        shapes.push_back(std::make_unique<HomeAssistantDiscovery>(std::move(discovery)));
    }
    if (jmri)
        shapes.push_back(std::make_unique<JmriTopics>(options.mqttChannel));
    else
        shapes.push_back(std::make_unique<VantroTopics>(settings.prefix));
    return shapes;
}

} // namespace vantrod::mqtt
