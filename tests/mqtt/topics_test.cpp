// vantro's topic set: what a message on a command topic comes to, and what the state
// publishes.
#include "mqtt/vantro_topics.h"
#include "taking_line.h"

#include <gtest/gtest.h>

using vantrod::LayoutFile;
using vantrod::LayoutModel;
using namespace vantrod::mqtt;

namespace {

// Holds a layout of one module, one named contact and one signal, loaded into a model, plus the
// topic set under test. Members are built in the order they are declared, so line has to stand
// before model, whose initialiser uses it.
struct Fixture {
    Fixture()
    {
        std::string error;
        // The contact's name holds '/', '+' and '#', which have a meaning of their own in MQTT
        // topics. The state test expects each of them to come out as '_', so a/b+c#d is published
        // as a_b_c_d.
        EXPECT_TRUE(vantrod::parseLayout(R"(modules = 1
[[contact]]
address = 4
name = "a/b+c#d"
[[element]]
id = 2
name = "Home"
kind = "signal"
)",
                                         "f", 1, file, &error))
            << error;
        model.setLayout(file);
    }
    LayoutFile file;
    vantro::test::TakingLine line;
    LayoutModel model{line, 1};
    // The prefix has two levels, so that a match on its first level alone (p/power/set) or on a
    // longer second level (p/qq/power/set) shows up as an error.
    VantroTopics topics{"p/q"};
};

// Flattens a parse result into one string, so that a table row can state outcome, kind, id, value,
// function number and step flag at once. A step command for train 80 at 14 reads "speed 80 14 f0
// step".
std::string text(const Parsed &p)
{
    switch (p.outcome) {
    case Parsed::Outcome::Ignored:
        return "ignored";
    case Parsed::Outcome::Republish:
        return "republish";
    case Parsed::Outcome::Bad:
        return "bad: " + p.error;
    case Parsed::Outcome::Command:
        break;
    }
    const Command &c = p.command;
    // Indexed by the numeric value of the command's kind: the words must keep the order of the
    // enumerators, and a new kind needs a word here or the index runs past the array.
    const char *kinds[] = {"power", "speed", "direction", "function", "element"};
    return std::string(kinds[static_cast<int>(c.kind)]) + " " + std::to_string(c.id) + " " +
           std::to_string(c.value) + " f" + std::to_string(c.function) + (c.stepGiven ? " step" : "");
}

} // namespace

// Pins the three answers to a message. A command topic with a good payload is a command, one
// ending in /set under the prefix with a wrong id, payload or name is bad with a reason, and the
// rest is ignored.
TEST(VantroTopics, ParsesTheCommandTopicsOnly)
{
    Fixture f;
    // Ids and steps are tried on both sides of their limits: element 255 passes and 256 does not,
    // step 14 passes and 15 does not. Numbers must be in plain form, so "01", "00" and "+3" are
    // refused although their values would be in range.
    const std::vector<std::tuple<std::string, std::string, std::string>> rows{
        {"p/q/power/set", "ON", "power 0 1 f0"},
        {"p/q/power/set", "OFF", "power 0 0 f0"},
        {"p/q/power/set", "on", "bad: not ON or OFF"},
        {"p/q/power/set", "ON ", "bad: not ON or OFF"},
        {"p/q/element/1/set", "STRAIGHT", "element 1 0 f0"},
        {"p/q/element/255/set", "ROUND", "element 255 1 f0"},
        {"p/q/element/2/set", "GREEN", "element 2 0 f0"},
        {"p/q/element/2/set", "RED", "element 2 1 f0"},
        {"p/q/element/256/set", "RED", "bad: no element 256 (1-255)"},
        {"p/q/element/0/set", "RED", "bad: no element 0 (1-255)"},
        {"p/q/element/01/set", "RED", "bad: no element 01 (1-255)"},
        {"p/q/element//set", "RED", "bad: no element  (1-255)"},
        {"p/q/element/1/set", "THROWN", "bad: not STRAIGHT, ROUND, GREEN or RED"},
        {"p/q/train/80/speed/set", "14", "speed 80 14 f0 step"},
        {"p/q/train/1/speed/set", "0", "speed 1 0 f0 step"},
        {"p/q/train/1/speed/set", "15", "bad: not a speed step 0-14"},
        {"p/q/train/1/speed/set", "00", "bad: not a speed step 0-14"},
        {"p/q/train/1/speed/set", "+3", "bad: not a speed step 0-14"},
        {"p/q/train/81/speed/set", "3", "bad: no train 81 (1-80)"},
        {"p/q/train/3/direction/set", "FORWARD", "direction 3 1 f0"},
        {"p/q/train/3/direction/set", "REVERSE", "direction 3 0 f0"},
        {"p/q/train/3/direction/set", "STOP", "direction 3 2 f0"},
        {"p/q/train/3/direction/set", "HALT", "bad: not FORWARD, REVERSE or STOP"},
        {"p/q/train/3/function/set", "ON", "function 3 1 f0"},
        {"p/q/train/3/function/set", "OFF", "function 3 0 f0"},
        {"p/q/train/3/light/set", "ON", "bad: no such command topic"},
        {"p/q/contact/set", "ON", "bad: no such command topic"},
        // The state's own topics, others' and half matches are not commands.
        {"p/q/power", "ON", "ignored"},
        {"p/q/element/1", "ROUND", "ignored"},
        {"p/q/train/3/speed", "4", "ignored"},
        {"p/q/train/3/speed/set/x", "4", "ignored"},
        {"p/q/status", "online", "ignored"},
        {"p/qq/power/set", "ON", "ignored"},
        {"p/power/set", "ON", "ignored"},
        {"homeassistant/status", "online", "ignored"},
    };
    for (const auto &[topic, payload, expected] : rows)
        EXPECT_EQ(text(f.topics.parse(f.model, topic, payload)), expected) << topic << " " << payload;
    // '+' stands for exactly one topic level. The train filter therefore also lets
    // p/q/train/3/light/set through, which is why parse needs an answer for unknown names.
    EXPECT_EQ(f.topics.subscriptions(),
              (std::vector<std::string>{"p/q/power/set", "p/q/element/+/set", "p/q/train/+/+/set"}));
}

TEST(VantroTopics, PublishesTheStateRetained)
{
    Fixture f;
    std::vector<Message> whole = f.topics.wholeState(f.model, LineState{false, "no poll answered for 3 s"});
    // Line and reason make 2, power 1, the module's contacts 16, the named contact 1, the elements
    // 255, and 80 trains with speed, direction and function 240.
    ASSERT_EQ(whole.size(), 2u + 1 + 16 + 1 + 255 + 240);
    // Checks the retain flag along with the payload: a message sent without it gives "not
    // retained", which matches no expected value. "none" means that no message has the topic, as
    // distinct from an empty payload.
    auto find = [](const std::vector<Message> &list, const std::string &topic) -> std::string {
        for (const Message &m : list)
            if (m.topic == topic)
                return m.retain ? m.payload : "not retained";
        return "none";
    };
    EXPECT_EQ(find(whole, "p/q/line"), "down");
    EXPECT_EQ(find(whole, "p/q/line/reason"), "no poll answered for 3 s");
    EXPECT_EQ(find(whole, "p/q/power"), "UNKNOWN");
    EXPECT_EQ(find(whole, "p/q/contact/16"), "INACTIVE");
    EXPECT_EQ(find(whole, "p/q/contact/17"), "none");
    EXPECT_EQ(find(whole, "p/q/contact/name/a_b_c_d"), "INACTIVE");
    EXPECT_EQ(find(whole, "p/q/element/2"), "UNKNOWN");
    EXPECT_EQ(find(whole, "p/q/train/80/direction"), "FORWARD");

    // Each change, read from the model.
    using Change = LayoutModel::Change;
    using Group = LayoutModel::Group;
    using Kind = LayoutModel::Kind;
    ASSERT_TRUE(f.model.setPower(true));
    // The change is written by hand and carries only group, kind and id; the published value has
    // to come from the model.
    EXPECT_EQ(find(f.topics.changed(f.model, Change{Group::Power, Kind::Set, 0}), "p/q/power"), "ON");
    f.model.forgetPower();
    EXPECT_EQ(find(f.topics.changed(f.model, Change{Group::Power, Kind::Set, 0}), "p/q/power"), "UNKNOWN");
    ASSERT_TRUE(f.model.switchElement(2, 1, 1, 1));
    EXPECT_EQ(find(f.topics.changed(f.model, Change{Group::Element, Kind::Set, 2}), "p/q/element/2"), "RED");
    // Element 3 is not in the layout and is published as STRAIGHT, while element 2, a signal
    // there, is published as RED.
    ASSERT_TRUE(f.model.switchElement(3, 0, 0, 1));
    EXPECT_EQ(find(f.topics.changed(f.model, Change{Group::Element, Kind::Set, 3}), "p/q/element/3"), "STRAIGHT");
    ASSERT_TRUE(f.model.driveTrain(5, 0, 9, 14, {true}));
    std::vector<Message> t = f.topics.changed(f.model, Change{Group::Train, Kind::Set, 5});
    EXPECT_EQ(find(t, "p/q/train/5/speed"), "9");
    EXPECT_EQ(find(t, "p/q/train/5/direction"), "REVERSE");
    EXPECT_EQ(find(t, "p/q/train/5/function"), "ON");
    // Direction 2 is STOP and 0 is REVERSE, the same numbers that parse gives for these words.
    ASSERT_TRUE(f.model.driveTrain(5, 2, 0, 14, {}));
    EXPECT_EQ(find(f.topics.changed(f.model, Change{Group::Train, Kind::Set, 5}), "p/q/train/5/direction"), "STOP");
    f.model.contactChanged(0, 4, true);
    // One change of contact 4 has to update two topics, the one by address and the one by name.
    std::vector<Message> c = f.topics.changed(f.model, Change{Group::Contact, Kind::Set, 4});
    EXPECT_EQ(find(c, "p/q/contact/4"), "ACTIVE");
    EXPECT_EQ(find(c, "p/q/contact/name/a_b_c_d"), "ACTIVE");
    // Up again: the reason's retained copy is deleted.
    std::vector<Message> up = f.topics.lineChanged(LineState{true, ""});
    EXPECT_EQ(find(up, "p/q/line"), "up");
    // An empty result proves that a message with an empty payload was sent; without one, find
    // would return "none".
    EXPECT_EQ(find(up, "p/q/line/reason"), "");
}
