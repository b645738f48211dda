/*
 * Translates between the layout model and text topics under one prefix, holding no state but that
 * prefix. Outward, wholeState and changed build their messages with the same helpers, so a full
 * publication and a single change use the same topics and words. Inward, parse strips the prefix,
 * takes the topic apart level by level and returns a command, an error text, or Ignored for a
 * topic that is not a command's.
 */
#include "mqtt/vantro_topics.h"
#include "mqtt/topic_id.h"

#include <utility>

namespace vantrod::mqtt {

namespace {

// The text up to the next /, taken off the front of rest.
std::string takeLevel(std::string &rest)
{
    // Without a / the whole text is the level and rest ends up empty. "speed/set" gives "speed"
    // and leaves "set".
    const size_t slash = rest.find('/');
    std::string level = rest.substr(0, slash);
    rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    return level;
}

Parsed bad(std::string error)
{
    Parsed p;
    p.outcome = Parsed::Outcome::Bad;
    p.error = std::move(error);
    return p;
}

Parsed command(Command c)
{
    Parsed p;
    p.outcome = Parsed::Outcome::Command;
    p.command = c;
    return p;
}

Parsed onOff(Command c, const std::string &payload)
{
    // The match is exact: "on" or "1" is an error rather than taken for OFF.
    if (payload != "ON" && payload != "OFF")
        return bad("not ON or OFF");
    c.value = payload == "ON" ? 1 : 0;
    return command(c);
}

} // namespace

// With the / stored, the prefix test in parse cannot take "home2/power/set" for a topic of "home".
VantroTopics::VantroTopics(std::string prefix) : prefix_(std::move(prefix) + "/") {}

std::string VantroTopics::level(const std::string &name)
{
    std::string out = name;
    // A / would add a level, and + and # are wildcards that a published topic may not hold. The
    // cast keeps UTF-8 bytes from 0x80 up out of the < 0x20 test where char is signed. Names that
    // differ only in replaced characters end up on the same topic.
    for (char &ch : out)
        if (ch == '/' || ch == '+' || ch == '#' || static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
            ch = '_';
    return out;
}

std::vector<std::string> VantroTopics::subscriptions() const
{
    // A + matches exactly one level. The train filter's second one lets any word through, so parse
    // has to sort out speed, direction and function.
    return {prefix_ + "power/set", prefix_ + "element/+/set", prefix_ + "train/+/+/set"};
}

std::vector<std::string> VantroTopics::stopTopics() const
{
    // A train's halt comes as STOP on its direction topic, hence one entry for each train beside
    // the power topic.
    std::vector<std::string> out{prefix_ + "power/set"};
    for (int id = 1; id <= LayoutModel::kTrains; ++id)
        out.push_back(prefix_ + "train/" + std::to_string(id) + "/direction/set");
    return out;
}

Message VantroTopics::power(const LayoutModel &model) const
{
    const std::optional<bool> on = model.power();
    return {prefix_ + "power", on ? (*on ? "ON" : "OFF") : "UNKNOWN"};
}

void VantroTopics::contact(const LayoutModel &model, int address, std::vector<Message> &out) const
{
    const char *state = model.contact(address) ? "ACTIVE" : "INACTIVE";
    out.push_back({prefix_ + "contact/" + std::to_string(address), state});
    // The name topic is an extra copy of the same state; the address topic goes out for unnamed
    // contacts too.
    if (const LayoutFile::Contact *c = model.layout().contact(address))
        out.push_back({prefix_ + "contact/name/" + level(c->name), state});
}

Message VantroTopics::element(const LayoutModel &model, int id) const
{
    const LayoutModel::Element &e = model.element(id);
    const LayoutFile::Element *named = model.layout().element(id);
    const bool signal = named != nullptr && named->kind == LayoutFile::Kind::Signal;
    const char *state = "UNKNOWN";
    // A negative position is not known yet. Which position counts as straight depends on the
    // element, so the model is asked rather than 0 assumed.
    if (e.position >= 0) {
        const bool straight = e.position == model.straightPosition(id);
        state = signal ? (straight ? "GREEN" : "RED") : (straight ? "STRAIGHT" : "ROUND");
    }
    return {prefix_ + "element/" + std::to_string(id), state};
}

void VantroTopics::train(const LayoutModel &model, int id, std::vector<Message> &out) const
{
    const LayoutModel::Train &t = model.train(id);
    const std::string base = prefix_ + "train/" + std::to_string(id) + "/";
    out.push_back({base + "speed", std::to_string(t.step)});
    // driveMode 2 goes before the direction: such a train shows STOP whichever way forward points.
    out.push_back({base + "direction", t.driveMode == 2 ? "STOP" : t.forward ? "FORWARD" : "REVERSE"});
    // Only function 0 has a topic, matching parse, which sets function 0 for the command.
    out.push_back({base + "function", t.functions[0] ? "ON" : "OFF"});
}

std::vector<Message> VantroTopics::wholeState(const LayoutModel &model, const LineState &line) const
{
    std::vector<Message> out = lineChanged(line);
    out.push_back(power(model));
    for (int a = 1; a <= model.contactCount(); ++a)
        contact(model, a, out);
    // Elements and trains go out over their whole id range, not just those the layout file names;
    // an element without a known position is sent as UNKNOWN.
    for (int id = 1; id <= LayoutModel::kElements; ++id)
        out.push_back(element(model, id));
    for (int id = 1; id <= LayoutModel::kTrains; ++id)
        train(model, id, out);
    return out;
}

std::vector<Message> VantroTopics::changed(const LayoutModel &model, const LayoutModel::Change &change) const
{
    // Stays empty for a group without a case here or an id out of range; the ids are checked
    // before a helper looks them up in the model. A train's change sends all three of its topics.
    std::vector<Message> out;
    switch (change.group) {
    case LayoutModel::Group::Power:
        out.push_back(power(model));
        break;
    case LayoutModel::Group::Contact:
        if (model.validContact(change.id))
            contact(model, change.id, out);
        break;
    case LayoutModel::Group::Element:
        if (LayoutModel::validElement(change.id))
            out.push_back(element(model, change.id));
        break;
    case LayoutModel::Group::Train:
        if (LayoutModel::validTrain(change.id))
            train(model, change.id, out);
        break;
    }
    return out;
}

std::vector<Message> VantroTopics::lineChanged(const LineState &line) const
{
    // The reason's retained copy goes while the line is up (an empty retained payload).
    return {{prefix_ + "line", line.up ? "up" : "down"}, {prefix_ + "line/reason", line.up ? "" : line.reason}};
}

Parsed VantroTopics::parse(const LayoutModel &, const std::string &topic, const std::string &payload) const
{
    // Also true for a topic shorter than the prefix, which is then Ignored.
    if (topic.compare(0, prefix_.size(), prefix_) != 0)
        return {};
    // With the prefix "P/", "P/train/7/direction/set" and the payload STOP give group "train", id
    // "7", what "direction" and rest "set", and so a Direction command for train 7 with value 2.
    std::string rest = topic.substr(prefix_.size());
    const std::string group = takeLevel(rest);
    if (group == "power" && rest == "set")
        return onOff(Command{Command::Kind::Power}, payload);
    if (group == "element") {
        const std::string id = takeLevel(rest);
        // The state topic "element/5" leaves rest empty here, so the bridge's own messages are
        // Ignored and not reported as bad commands.
        if (rest != "set")
            return {};
        Command c{Command::Kind::Element};
        if (!readId(id, LayoutModel::kElements, c.id))
            return bad("no element " + id + " (1-255)");
        // Both pairs of words are taken for any element, signal or not, as the model is not
        // consulted. The value means straight or round, not the element's position number.
        if (payload == "STRAIGHT" || payload == "GREEN")
            c.value = 0;
        else if (payload == "ROUND" || payload == "RED")
            c.value = 1;
        else
            return bad("not STRAIGHT, ROUND, GREEN or RED");
        return command(c);
    }
    if (group == "train") {
        const std::string id = takeLevel(rest);
        const std::string what = takeLevel(rest);
        if (rest != "set")
            return {};
        Command c{Command::Kind::Speed};
        if (!readId(id, LayoutModel::kTrains, c.id))
            return bad("no train " + id + " (1-80)");
        if (what == "speed") {
            // readId starts at 1 and turns down a leading zero, so 0 needs its own test; "00" and
            // "07" are errors.
            int step = 0;
            if (payload == "0")
                step = 0;
            else if (!readId(payload, LayoutModel::kSteps, step))
                return bad("not a speed step 0-14");
            c.value = step;
            // Without this flag a value of 14 would be read as 14 percent instead of step 14.
            c.stepGiven = true;
            return command(c);
        }
        if (what == "direction") {
            c.kind = Command::Kind::Direction;
            if (payload == "FORWARD")
                c.value = 1;
            else if (payload == "REVERSE")
                c.value = 0;
            else if (payload == "STOP")
                c.value = 2;
            else
                return bad("not FORWARD, REVERSE or STOP");
            return command(c);
        }
        if (what == "function") {
            c.kind = Command::Kind::Function;
            c.function = 0;
            return onOff(c, payload);
        }
        // Reached by a topic such as "train/7/horn/set", which the subscription's wildcard lets
        // in.
        return bad("no such command topic");
    }
    // One of this set's subscriptions that names nothing (P/line/set, P/contact/set, ...).
    if (rest == "set")
        return bad("no such command topic");
    return {};
}

} // namespace vantrod::mqtt
