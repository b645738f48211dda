// vantrod's own MQTT topic set, fed a topic and a payload (split at the first newline):
// a command comes only from one of its set topics, with an id and a value the layout has;
// anything outside the prefix is ignored; every bad message says why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mqtt/vantro_topics.h"
#include "taking_line.h"

namespace {

using namespace vantrod::mqtt;
using vantrod::LayoutModel;

void require(bool ok)
{
    if (!ok)
        std::abort();
}

const std::string kPrefix = "vantro/fuzz";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static vantro::test::TakingLine line;
    static LayoutModel model(line, 4);
    static const VantroTopics topics(kPrefix);
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t newline = input.find('\n');
    const std::string topic = input.substr(0, newline);
    const std::string payload = newline == std::string::npos ? "" : input.substr(newline + 1);
    const Parsed p = topics.parse(model, topic, payload);
    const bool ours = topic.compare(0, kPrefix.size() + 1, kPrefix + "/") == 0;
    const bool setTopic = topic.size() >= 4 && topic.compare(topic.size() - 4, 4, "/set") == 0;
    switch (p.outcome) {
    case Parsed::Outcome::Ignored:
        require(p.error.empty());
        break;
    case Parsed::Outcome::Republish:
        require(false);  // vantro's own set asks for none
        break;
    case Parsed::Outcome::Bad:
        require(ours && setTopic && !p.error.empty());
        break;
    case Parsed::Outcome::Command: {
        require(ours && setTopic);
        const Command &c = p.command;
        switch (c.kind) {
        case Command::Kind::Power:
            require(c.value == 0 || c.value == 1);
            break;
        case Command::Kind::Element:
            require(LayoutModel::validElement(c.id) && (c.value == 0 || c.value == 1));
            break;
        case Command::Kind::Speed:
            require(LayoutModel::validTrain(c.id) && c.stepGiven && c.value >= 0 && c.value <= LayoutModel::kSteps);
            break;
        case Command::Kind::Direction:
            require(LayoutModel::validTrain(c.id) && c.value >= 0 && c.value <= 2);
            break;
        case Command::Kind::Function:
            require(LayoutModel::validTrain(c.id) && c.function == 0 && (c.value == 0 || c.value == 1));
            break;
        }
        break;
    }
    }
    // A name as a topic level never adds a level or a wildcard.
    const std::string level = VantroTopics::level(payload);
    require(level.size() == payload.size() && level.find_first_of("/+#") == std::string::npos);
    return 0;
}
