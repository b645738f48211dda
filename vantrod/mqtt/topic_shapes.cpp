#include "mqtt/topic_shapes.h"

#include "mqtt/vantro_topics.h"

namespace vantrod::mqtt {

std::vector<std::unique_ptr<TopicShape>> makeTopicShapes(const Options &, const ShapeSettings &settings)
{
    std::vector<std::unique_ptr<TopicShape>> shapes;
    shapes.push_back(std::make_unique<VantroTopics>(settings.prefix));
    return shapes;
}

} // namespace vantrod::mqtt
