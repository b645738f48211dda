// The MQTT bridge's topic sets beside vantro's own, fed any topic and payload on a layout that
// the commands found change: every command is in range, every error is one printable line,
// the set's own states coming straight back are never a command, and Home Assistant's configs
// are JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mqtt/home_assistant_discovery.h"
#include "mqtt/jmri_topics.h"
#include "taking_line.h"

namespace {

using namespace vantrod;
using namespace vantrod::mqtt;

void require(bool ok)
{
    if (!ok)
        std::abort();
}

// A kind without a case of its own falls out of the switch to false, so it fails the run. A speed
// must come as 0 to 100 with stepGiven false, because apply() passes it on against a maximum of
// 100.
bool inRange(const Command &c)
{
    switch (c.kind) {
    case Command::Kind::Power:
        return c.value == 0 || c.value == 1;
    case Command::Kind::Element:
        return LayoutModel::validElement(c.id) && (c.value == 0 || c.value == 1);
    case Command::Kind::Speed:
        return LayoutModel::validTrain(c.id) && !c.stepGiven && c.value >= 0 && c.value <= 100;
    case Command::Kind::Direction:
        return LayoutModel::validTrain(c.id) && c.value >= 0 && c.value <= 2;
    case Command::Kind::Function:
        return LayoutModel::validTrain(c.id) && c.function >= 0 && c.function <= JmriTopics::kMaxFunction &&
               (c.value == 0 || c.value == 1);
    }
    return false;
}

// As the bridge applies it.
void apply(LayoutModel &model, const Command &c)
{
    // Looked up before the kind is known, so the id may belong to an element or to nothing. Train
    // 1 stands in then, and the power and element cases never use it.
    const LayoutModel::Train &t = model.train(LayoutModel::validTrain(c.id) ? c.id : 1);
    switch (c.kind) {
    case Command::Kind::Power:
        model.setPower(c.value == 1);
        break;
    case Command::Kind::Element: {
        // Value 0 asks for the straight position, 1 for the other. Where straight is 1, value 0
        // switches to 1 and value 1 to 0; where it is 0, the value goes through unchanged.
        const int straight = model.straightPosition(c.id);
        model.switchElement(c.id, c.value == 0 ? straight : 1 - straight, 0, 1);
        break;
    }
    case Command::Kind::Speed:
        model.driveTrain(c.id, t.forward ? 1 : 0, c.value, 100, {});
        break;
    case Command::Kind::Direction:
        // Direction 2 goes out with speed 0; 0 and 1 keep the train's present speed and maximum.
        model.driveTrain(c.id, c.value, c.value == 2 ? 0 : t.v, t.vMax, {});
        break;
    case Command::Kind::Function: {
        std::vector<bool> f = t.functions;
        // The list may be shorter than the function number. With two entries, function 5 grows it
        // to six, the new ones off, before the write below indexes it.
        if (f.size() <= static_cast<size_t>(c.function))
            f.resize(static_cast<size_t>(c.function) + 1, false);
        f[static_cast<size_t>(c.function)] = c.value == 1;
        model.driveTrain(c.id, t.forward ? 1 : 0, t.driveMode == 2 ? 0 : t.v, t.vMax, f);
        break;
    }
    }
}

// Collects what the shape would publish for each change of the model. It holds references to both,
// and its owner must empty out before a command to see that command's messages alone.
struct Echo : LayoutModel::Listener {
    const TopicShape &shape;
    const LayoutModel &model;
    std::vector<Message> out;
    Echo(const TopicShape &s, const LayoutModel &m) : shape(s), model(m) {}
    void layoutChanged(const LayoutModel::Change &c) override
    {
        for (Message &m : shape.changed(model, c))
            out.push_back(std::move(m));
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    vantro::test::TakingLine line;
    // The first byte sets two things: 0x83 gives 4 modules (3 + 1) and, by its top bit, an empty
    // channel.
    LayoutModel model(line, 1 + data[0] % 16);
    LayoutFile file;
    file.elements = {{5, "Yard", LayoutFile::Kind::Turnout, 1}, {9, "Home", LayoutFile::Kind::Signal, 0}};
    file.trains = {{3, "Shunter", std::nullopt}};
    // The name carries a non-ASCII letter, a topic separator and both wildcards, so that the JSON
    // check at the end meets them.
    file.contacts = {{2, "Block \xc3\xa4/+#", std::nullopt, std::nullopt}};
    model.setLayout(file);
    const std::string channel = data[0] & 0x80 ? "" : "ch/";
    JmriTopics jmri(channel);
    HomeAssistantDiscovery::Settings s;
    s.name = "fuzz";
    s.status = "v/status";
    s.entities = jmriEntities(channel);
    HomeAssistantDiscovery discovery(s);
    Echo echo(jmri, model);
    model.subscribe(&echo);

    // The rest: lines of "topic<TAB>payload"; a topic without the channel gets it.
    const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t at = 0;
    // The bound is inclusive, so empty input still gives one empty entry, and "a\n" gives "a" and
    // then "". The last entry sets at to size + 1, which ends the loop.
    while (at <= input.size()) {
        size_t end = input.find('\n', at);
        if (end == std::string::npos)
            end = input.size();
        const std::string entry = input.substr(at, end - at);
        at = end + 1;
        const size_t tab = entry.find('\t');
        std::string topic = entry.substr(0, tab);
        const std::string payload = tab == std::string::npos ? "" : entry.substr(tab + 1);
        // An empty channel compares equal to any topic, so nothing is added then.
        if (topic.compare(0, channel.size(), channel) != 0)
            topic = channel + topic;
        const Parsed p = jmri.parse(model, topic, payload);
        if (p.outcome == Parsed::Outcome::Bad) {
            require(!p.error.empty());
            for (char ch : p.error)
                require(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f);
        }
        require(p.outcome != Parsed::Outcome::Republish);
        require(discovery.parse(model, topic, payload).outcome != Parsed::Outcome::Command);
        if (p.outcome != Parsed::Outcome::Command)
            continue;
        require(inRange(p.command));
        echo.out.clear();
        // Later lines are parsed against the model as this command leaves it.
        apply(model, p.command);
        // What that published, straight back from the broker, asks for nothing.
        const std::vector<Message> back = echo.out;
        for (const Message &m : back)
            require(jmri.parse(model, m.topic, m.payload).outcome != Parsed::Outcome::Command);
    }
    for (const Message &m : discovery.wholeState(model, {true, ""}))
        require(nlohmann::json::accept(m.payload));
    // Needed before returning: echo is declared after model and so is destroyed first, while the
    // model would still hold its address.
    model.unsubscribe(&echo);
    return 0;
}
