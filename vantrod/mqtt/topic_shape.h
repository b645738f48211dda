// How the layout's state and commands look on the broker: a topic set turns the
// model's state into retained messages and a message on one of its command
// topics into a command. The bridge owns the connection; the shapes are pure
// (vantro's own topics, JMRI's, Home Assistant's discovery on top) and fuzzed.
#ifndef VANTROD_MQTT_TOPIC_SHAPE_H
#define VANTROD_MQTT_TOPIC_SHAPE_H

#include "layout/layout_model.h"

#include <string>
#include <vector>

namespace vantrod::mqtt {

struct Message {
    std::string topic;
    std::string payload;
    bool retain = true;  // state is retained; a deletion is an empty retained payload
};

// The line as the bridge publishes it.
struct LineState {
    bool up = false;
    std::string reason;  // why it is down, "" while up
};

// A command a message asked for, applied by the bridge through the model (and so
// through the one bounded queue).
struct Command {
    enum class Kind {
        Power,      // value 1 on, 0 off
        Speed,      // id train, value 0..100 percent or a step (see stepGiven)
        Direction,  // id train, value 1 forward, 0 reverse, 2 emergency halt
        Function,   // id train, function number, value 1 on, 0 off
        Element,    // id element, value 0 straight/green (closed), 1 round/red (thrown)
    };
    Kind kind;
    int id = 0;
    int value = 0;
    int function = 0;
    bool stepGiven = false;  // Speed: value is the layout's step 0..14, not a percentage
};

// What a message on a subscribed topic came to.
struct Parsed {
    enum class Outcome {
        Command,  // command holds it
        Ignored,  // not one of this shape's command topics (its own state, another's)
        Bad,      // a command topic with a payload or an address that does not parse: error says why
        // A peer asks for everything again (Home Assistant's birth message "online" on
        // homeassistant/status): the bridge publishes every shape's wholeState, whether
        // the message came retained or not.
        Republish,
    };
    Outcome outcome = Outcome::Ignored;
    Command command{Command::Kind::Power};
    std::string error;
};

class TopicShape {
public:
    virtual ~TopicShape() = default;
    // The topic filters to subscribe to: command topics and the topics whose messages ask
    // for a Republish, never the state's.
    virtual std::vector<std::string> subscriptions() const = 0;
    // The command topics a stop or a halt comes on (exact topics, a fixed list): the inbox
    // keeps room for them that no flood of other topics takes.
    virtual std::vector<std::string> stopTopics() const { return {}; }
    // Everything there is to publish, retained: after every (re)connect.
    virtual std::vector<Message> wholeState(const LayoutModel &model, const LineState &line) const = 0;
    // What one change of the model publishes.
    virtual std::vector<Message> changed(const LayoutModel &model, const LayoutModel::Change &change) const = 0;
    virtual std::vector<Message> lineChanged(const LineState &line) const = 0;
    virtual Parsed parse(const LayoutModel &model, const std::string &topic, const std::string &payload) const = 0;
};

} // namespace vantrod::mqtt

#endif
