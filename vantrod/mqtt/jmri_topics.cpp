/*
 * Translates between the layout model and JMRI's topics in both directions. wholeState and changed
 * turn the model into messages and pass them to sent, which notes each payload on a command topic;
 * parse turns an arriving message into a command, an error or nothing. Because state and command
 * share a topic, parse first asks ownEcho whether the message matches one of those notes, then
 * compares it with what the model shows now. The notes in unechoed_ have no lock, so these calls
 * must stay on one thread.
 */
#include "mqtt/jmri_topics.h"
#include "mqtt/topic_id.h"

#include <algorithm>
#include <utility>

namespace vantrod::mqtt {

namespace {

const char *const kTurnout = "track/turnout/";
const char *const kSensor = "track/sensor/";
const char *const kPower = "track/power";
const char *const kCab = "cab/";

// 0..100 with an optional fraction ("37.5"), rounded to the percent.
bool readPercent(const std::string &text, int &out)
{
    const size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? std::string() : text.substr(dot + 1);
    // At most 8 digits a part keep stol and the times 10 below within a 32-bit long. Both "5." and
    // ".5" are refused.
    if (whole.empty() || whole.size() > 8 || (dot != std::string::npos && (fraction.empty() || fraction.size() > 8)))
        return false;
    const auto digits = [](const std::string &s) {
        return std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    };
    if (!digits(whole) || !digits(fraction))
        return false;
    // Works in tenths: "37.5" gives 375, and (375 + 5) / 10 is 38. Digits after the first one of
    // the fraction cannot change the rounding.
    const long tenths = std::stol(whole) * 10 + (fraction.empty() ? 0 : fraction[0] - '0');
    // Those later digits matter only at the top: "100.00" passes, while "100.01" also has 1000
    // tenths but lies beyond 100.
    const bool beyond = std::any_of(fraction.begin() + (fraction.empty() ? 0 : 1), fraction.end(),
                                    [](char ch) { return ch != '0'; });
    if (tenths > 1000 || (tenths == 1000 && beyond))
        return false;
    out = static_cast<int>((tenths + 5) / 10);
    return true;
}

std::string trimmed(const std::string &text)
{
    const char *space = " \t\r\n";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

bool startsWith(const std::string &text, const std::string &head)
{
    // compare stops at the end of the text, so a text shorter than head is just unequal. An empty
    // head, as with the channel "", matches everything.
    return text.compare(0, head.size(), head) == 0;
}

Parsed outcome(Parsed::Outcome o, std::string error = "")
{
    Parsed p;
    p.outcome = o;
    p.error = std::move(error);
    return p;
}

Parsed bad(std::string error)
{
    return outcome(Parsed::Outcome::Bad, std::move(error));
}

Parsed command(Command::Kind kind, int id, int value, int function = 0)
{
    Parsed p;
    p.outcome = Parsed::Outcome::Command;
    p.command.kind = kind;
    p.command.id = id;
    p.command.value = value;
    p.command.function = function;
    return p;
}

const char *directionText(const LayoutModel::Train &t)
{
    // A halt hides the direction, so after STOP both FORWARD and REVERSE differ from the shown
    // text and count as commands.
    return t.driveMode == 2 ? "STOP" : t.forward ? "FORWARD" : "REVERSE";
}

bool functionOn(const LayoutModel::Train &t, int f)
{
    // A function past the end of the vector reads as off, so an OFF for it changes nothing.
    return static_cast<size_t>(f) < t.functions.size() && t.functions[static_cast<size_t>(f)];
}

// The functions a cab shows: f0 and every one a front end set, up to JMRI's last.
int functionCount(const LayoutModel::Train &t)
{
    // The cap is one above kMaxFunction because f0 counts too: 29 at most.
    return static_cast<int>(std::min<size_t>(t.functions.size(), JmriTopics::kMaxFunction + 1));
}

} // namespace

JmriTopics::JmriTopics(std::string channel) : channel_(std::move(channel)) {}

std::vector<std::string> JmriTopics::subscriptions() const
{
    // The sensor topics are absent because they are only published. Each + matches one topic
    // level, here an element, train or function number.
    return {channel_ + kPower, channel_ + kTurnout + "+", channel_ + kCab + "+/throttle",
            channel_ + kCab + "+/direction", channel_ + kCab + "+/function/+"};
}

std::vector<std::string> JmriTopics::stopTopics() const
{
    // A fixed list of full names without wildcards, covering every train number whether it is in
    // use or not.
    std::vector<std::string> out{channel_ + kPower};
    for (int id = 1; id <= LayoutModel::kTrains; ++id)
        out.push_back(channel_ + kCab + std::to_string(id) + "/direction");
    return out;
}

std::string JmriTopics::powerText(const LayoutModel &model)
{
    const std::optional<bool> on = model.power();
    return on ? (*on ? "ON" : "OFF") : "UNKNOWN";
}

std::string JmriTopics::turnoutText(const LayoutModel &model, int id)
{
    const int position = model.element(id).position;
    if (position < 0)
        return "UNKNOWN";
    // Any known position other than the straight one shows as THROWN, so parse drops a THROWN
    // command for each of them as no change.
    return position == model.straightPosition(id) ? "CLOSED" : "THROWN";
}

int JmriTopics::throttlePercent(int step)
{
    // This is step * 100 / kSteps rounded to the nearest, by adding half the divisor. Step 0 gives
    // 0, and step kSteps gives 201 * kSteps / (2 * kSteps), which is 100 in integers.
    return (step * 200 + LayoutModel::kSteps) / (2 * LayoutModel::kSteps);
}

bool JmriTopics::published(const LayoutModel &model, int element)
{
    const LayoutModel::Element &e = model.element(element);
    return model.layout().element(element) != nullptr || e.initialised || e.position >= 0;
}

bool JmriTopics::cabPublished(const LayoutModel &model, int train)
{
    return model.layout().train(train) != nullptr || model.train(train).initialised;
}

Message JmriTopics::turnout(const LayoutModel &model, int id) const
{
    // An element no longer published gets an empty payload, which deletes the topic's retained
    // message.
    return {channel_ + kTurnout + std::to_string(id), published(model, id) ? turnoutText(model, id) : ""};
}

void JmriTopics::cab(const LayoutModel &model, int id, std::vector<Message> &out) const
{
    const LayoutModel::Train &t = model.train(id);
    const std::string base = channel_ + kCab + std::to_string(id) + "/";
    out.push_back({base + "throttle", std::to_string(throttlePercent(t.step))});
    out.push_back({base + "direction", directionText(t)});
    for (int f = 0; f < functionCount(t); ++f)
        out.push_back({base + "function/" + std::to_string(f), functionOn(t, f) ? "ON" : "OFF"});
}

// A train no longer in use leaves the broker, as JMRI's release does.
void JmriTopics::cabCleared(const LayoutModel &model, int id, std::vector<Message> &out) const
{
    // cab builds the list, so the topics cleared are the ones it would publish for this train;
    // only the payloads are emptied.
    std::vector<Message> shown;
    cab(model, id, shown);
    for (Message &m : shown)
        out.push_back({std::move(m.topic), ""});
}

void JmriTopics::sent(const std::vector<Message> &out) const
{
    for (const Message &m : out) {
        // Sensor topics are not subscribed to, so notes for them would never be taken off.
        if (startsWith(m.topic, channel_ + kSensor))
            continue;
        std::deque<std::string> &list = unechoed_[m.topic];
        list.push_back(m.payload);
        // Beyond kEchoes the oldest note goes; if that message still comes back, it is judged like
        // anyone else's.
        if (list.size() > kEchoes)
            list.pop_front();
    }
}

bool JmriTopics::ownEcho(const std::string &topic, const std::string &payload) const
{
    const auto it = unechoed_.find(topic);
    if (it == unechoed_.end())
        return false;
    std::deque<std::string> &list = it->second;
    const auto match = std::find(list.begin(), list.end(), payload);
    if (match == list.end())
        return false;
    // Takes off the match and those before it, as a topic's messages come back in order: with
    // CLOSED, THROWN, CLOSED noted, a returning THROWN leaves only the last CLOSED.
    list.erase(list.begin(), match + 1);
    return true;
}

std::vector<Message> JmriTopics::wholeState(const LayoutModel &model, const LineState &) const
{
    std::vector<Message> out;
    out.push_back({channel_ + kPower, powerText(model)});
    for (int a = 1; a <= model.contactCount(); ++a)
        out.push_back({channel_ + kSensor + std::to_string(a), model.contact(a) ? "ACTIVE" : "INACTIVE"});
    for (int id = 1; id <= LayoutModel::kElements; ++id)
        if (published(model, id))
            out.push_back(turnout(model, id));
    for (int id = 1; id <= LayoutModel::kTrains; ++id)
        if (cabPublished(model, id))
            cab(model, id, out);
    // Noted before the caller gets the list, so an echo cannot arrive ahead of its note.
    sent(out);
    return out;
}

std::vector<Message> JmriTopics::changed(const LayoutModel &model, const LayoutModel::Change &change) const
{
    std::vector<Message> out;
    switch (change.group) {
    case LayoutModel::Group::Power:
        out.push_back({channel_ + kPower, powerText(model)});
        break;
    case LayoutModel::Group::Contact:
        if (model.validContact(change.id))
            out.push_back({channel_ + kSensor + std::to_string(change.id), model.contact(change.id) ? "ACTIVE" : "INACTIVE"});
        break;
    // Taking an element or a train into use, or out of it, changes what a named one shows in
    // nothing: only an unnamed one comes onto the broker, or leaves it.
    case LayoutModel::Group::Element:
        if (LayoutModel::validElement(change.id) &&
            (change.kind == LayoutModel::Kind::Set || model.layout().element(change.id) == nullptr))
            out.push_back(turnout(model, change.id));
        break;
    case LayoutModel::Group::Train:
        if (!LayoutModel::validTrain(change.id) ||
            (change.kind != LayoutModel::Kind::Set && model.layout().train(change.id) != nullptr))
            break;
        // A train that is neither named nor in use fails this test, and its topics are emptied.
        if (cabPublished(model, change.id))
            cab(model, change.id, out);
        else
            cabCleared(model, change.id, out);
        break;
    }
    sent(out);
    return out;
}

// The line has no topic of JMRI's: its loss shows as the power UNKNOWN.
std::vector<Message> JmriTopics::lineChanged(const LineState &) const
{
    return {};
}

Parsed JmriTopics::parse(const LayoutModel &model, const std::string &topic, const std::string &message) const
{
    if (!startsWith(topic, channel_))
        return outcome(Parsed::Outcome::Ignored);
    const std::string rest = topic.substr(channel_.size());
    // Must run before the early returns below, so that the echo of an empty or UNKNOWN payload is
    // taken off as well. It compares the untrimmed message, which is what was noted.
    const bool echo = ownEcho(topic, message);
    const std::string payload = trimmed(message);
    if (payload.empty() || payload == "UNKNOWN")
        return outcome(Parsed::Outcome::Ignored);

    if (rest == kPower) {
        if (payload != "ON" && payload != "OFF")
            return bad("not ON or OFF");
        const bool on = payload == "ON";
        // OFF is not held back as an echo, so a late one still cuts the power unless it is off
        // already.
        if (payload == powerText(model) || (echo && on))
            return outcome(Parsed::Outcome::Ignored);
        return command(Command::Kind::Power, 0, on ? 1 : 0);
    }
    if (startsWith(rest, kTurnout)) {
        const std::string address = rest.substr(std::char_traits<char>::length(kTurnout));
        int id = 0;
        if (!readId(address, LayoutModel::kElements, id))
            return bad("not an element 1-255");
        if (payload == "INCONSISTENT")
            return outcome(Parsed::Outcome::Ignored);
        if (payload != "CLOSED" && payload != "THROWN")
            return bad("not CLOSED or THROWN");
        // Unlike the power, no turnout command counts as a stop, so every echo is dropped.
        if (echo || payload == turnoutText(model, id))
            return outcome(Parsed::Outcome::Ignored);
        return command(Command::Kind::Element, id, payload == "THROWN" ? 1 : 0);
    }
    if (startsWith(rest, kCab)) {
        // cabCommand runs first because only the parsed value tells whether an echo may be
        // dropped: STOP is a halt, and so is a percentage that comes out at step 0.
        Parsed p = cabCommand(model, rest.substr(std::char_traits<char>::length(kCab)), payload);
        if (p.outcome != Parsed::Outcome::Command)
            return p;
        const Command &c = p.command;
        const bool stops = (c.kind == Command::Kind::Direction && c.value == 2) ||
                           (c.kind == Command::Kind::Speed && LayoutModel::speedStep(c.value, 100) == 0);
        if (echo && !stops)
            return outcome(Parsed::Outcome::Ignored);
        return p;
    }
    return outcome(Parsed::Outcome::Ignored);
}

// rest: "N/throttle", "N/direction" or "N/function/F"; a command only where it changes the cab.
Parsed JmriTopics::cabCommand(const LayoutModel &model, const std::string &rest, const std::string &payload) const
{
    const size_t slash = rest.find('/');
    if (slash == std::string::npos)
        return outcome(Parsed::Outcome::Ignored);
    const std::string address = rest.substr(0, slash);
    const std::string what = rest.substr(slash + 1);
    const bool function = startsWith(what, "function/");
    if (what != "throttle" && what != "direction" && !function)
        return outcome(Parsed::Outcome::Ignored);
    int id = 0;
    if (!readId(address, LayoutModel::kTrains, id))
        return bad("not a train 1-80");
    const LayoutModel::Train &t = model.train(id);
    const auto unchanged = [] { return outcome(Parsed::Outcome::Ignored); };

    if (what == "throttle") {
        int percent = 0;
        if (!readPercent(payload, percent))
            return bad("not a percentage 0-100");
        // Compares steps, not percentages, so a percentage that falls on the step the train
        // already has gives no command.
        if (LayoutModel::speedStep(percent, 100) == t.step)
            return unchanged();
        return command(Command::Kind::Speed, id, percent);
    }
    if (what == "direction") {
        if (payload != "FORWARD" && payload != "REVERSE" && payload != "STOP")
            return bad("not FORWARD, REVERSE or STOP");
        if (payload == directionText(t))
            return unchanged();
        // 2 is a halt, 1 forward and 0 reverse; parse relies on the 2 to let a halt through.
        return command(Command::Kind::Direction, id, payload == "STOP" ? 2 : payload == "FORWARD" ? 1 : 0);
    }
    const std::string number = what.substr(std::char_traits<char>::length("function/"));
    // For "0" readId is skipped and f keeps this 0.
    int f = 0;
    // f0 has no leading zero to refuse; 1..kMaxFunction as ids.
    if (number != "0" && !readId(number, kMaxFunction, f))
        return bad("not a function 0-28");
    if (payload != "ON" && payload != "OFF")
        return bad("not ON or OFF");
    if ((payload == "ON") == functionOn(t, f))
        return unchanged();
    return command(Command::Kind::Function, id, payload == "ON" ? 1 : 0, f);
}

} // namespace vantrod::mqtt
