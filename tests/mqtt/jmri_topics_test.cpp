// JMRI's topic set on a layout model: each state as its topic and payload, each message on a
// command topic as a command or an error, and the bridge's own states coming back.
#include "mqtt/jmri_topics.h"

#include "taking_line.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace vantrod;
using namespace vantrod::mqtt;
using Outcome = Parsed::Outcome;
using Kind = Command::Kind;

namespace {

// Turnout 5 is straight at position 0 and turnout 7 at 1, so a test can tell CLOSED and THROWN
// from the raw position. Train 3 is named but not driven. line comes before model because the
// model is built on it.
struct Fixture {
    vantro::test::TakingLine line;
    LayoutModel model{line, 2};
    Fixture()
    {
        LayoutFile file;
        file.elements = {{5, "Yard entry", LayoutFile::Kind::Turnout, 0}, {7, "Left-hand", LayoutFile::Kind::Turnout, 1}};
        file.trains = {{3, "Shunter", std::nullopt}};
        model.setLayout(file);
    }
};

// Messages as a map from topic to payload, each expected to be retained. emplace refuses a topic
// already there, so a topic sent twice fails the test instead of quietly replacing the first
// payload.
std::map<std::string, std::string> byTopic(const std::vector<Message> &messages)
{
    std::map<std::string, std::string> out;
    for (const Message &m : messages) {
        EXPECT_TRUE(m.retain) << m.topic;
        EXPECT_TRUE(out.emplace(m.topic, m.payload).second) << "twice: " << m.topic;
    }
    return out;
}

TEST(JmriTopics, WholeStateShowsSensorsTurnoutsPowerAndCabsInUse)
{
    Fixture f;
    JmriTopics shape("trains/");
    f.model.contactChanged(0, 2, true);
    f.model.switchElement(5, 1, 1, 1);   // straight is 0: thrown
    f.model.switchElement(7, 1, 1, 1);   // straight is 1: closed
    f.model.switchElement(9, 0, 0, 1);   // unnamed, used: closed
    // Direction 0 is backwards and step 7 of 14 is half speed, shown below as REVERSE and 50. The
    // three flags are functions 0 to 2.
    f.model.driveTrain(12, 0, 7, 14, {true, false, true});

    std::map<std::string, std::string> state = byTopic(shape.wholeState(f.model, {true, ""}));
    EXPECT_EQ(state.at("trains/track/power"), "UNKNOWN");
    EXPECT_EQ(state.at("trains/track/sensor/1"), "INACTIVE");
    EXPECT_EQ(state.at("trains/track/sensor/2"), "ACTIVE");
    // The model was built with 2 groups of 16 contacts, so 32 is the last sensor and 33 has no
    // topic. Contacts are shown whether or not they are named.
    EXPECT_EQ(state.at("trains/track/sensor/32"), "INACTIVE");
    EXPECT_EQ(state.count("trains/track/sensor/33"), 0u);
    EXPECT_EQ(state.at("trains/track/turnout/5"), "THROWN");
    EXPECT_EQ(state.at("trains/track/turnout/7"), "CLOSED");
    EXPECT_EQ(state.at("trains/track/turnout/9"), "CLOSED");
    EXPECT_EQ(state.count("trains/track/turnout/8"), 0u) << "an element nobody named or used";
    // Train 3 is named, not driven; train 12 was driven backwards at step 7 with f0 and f2.
    EXPECT_EQ(state.at("trains/cab/3/throttle"), "0");
    EXPECT_EQ(state.at("trains/cab/3/direction"), "FORWARD");
    EXPECT_EQ(state.at("trains/cab/3/function/0"), "OFF");
    EXPECT_EQ(state.at("trains/cab/12/throttle"), "50");
    EXPECT_EQ(state.at("trains/cab/12/direction"), "REVERSE");
    EXPECT_EQ(state.at("trains/cab/12/function/0"), "ON");
    EXPECT_EQ(state.at("trains/cab/12/function/1"), "OFF");
    EXPECT_EQ(state.at("trains/cab/12/function/2"), "ON");
    EXPECT_EQ(state.count("trains/cab/1/throttle"), 0u);
    // The power, 32 sensors, turnouts 5, 7 and 9, three topics for train 3 (throttle, direction,
    // function 0) and five for train 12 (throttle, direction, functions 0 to 2). The sum catches
    // any topic the lookups above do not name.
    EXPECT_EQ(state.size(), 1u + 32 + 3 + 3 + 5);
}

TEST(JmriTopics, ChangesShowAsTheyHappen)
{
    Fixture f;
    JmriTopics shape("");
    std::vector<Message> seen;
    // Asks the shape for messages inside the model's callback, so each change is turned into
    // topics at the state the model has at that moment.
    struct Listener : LayoutModel::Listener {
        const JmriTopics &shape;
        const LayoutModel &model;
        std::vector<Message> &seen;
        Listener(const JmriTopics &s, const LayoutModel &m, std::vector<Message> &out) : shape(s), model(m), seen(out) {}
        void layoutChanged(const LayoutModel::Change &c) override
        {
            for (Message &m : shape.changed(model, c))
                seen.push_back(m);
        }
    } listener(shape, f.model, seen);
    f.model.subscribe(&listener);

    // The rows share one model and run in order: train 40 is taken into use, driven and released
    // in turn, and the contact must be active before it can go inactive. Turnout 7 is straight at
    // 1, so position 0 shows THROWN. An empty retained payload makes the broker drop the topic,
    // which is how a released, unnamed train disappears.
    struct Row {
        std::function<void()> act;
        std::vector<std::pair<std::string, std::string>> messages;
    } rows[] = {
        {[&] { f.model.setPower(true); }, {{"track/power", "ON"}}},
        {[&] { f.model.setPower(false); }, {{"track/power", "OFF"}}},
        {[&] { f.model.forgetPower(); }, {{"track/power", "UNKNOWN"}}},
        {[&] { f.model.contactChanged(1, 16, true); }, {{"track/sensor/32", "ACTIVE"}}},
        {[&] { f.model.contactChanged(1, 16, false); }, {{"track/sensor/32", "INACTIVE"}}},
        {[&] { f.model.switchElement(7, 0, 0, 1); }, {{"track/turnout/7", "THROWN"}}},
        {[&] { f.model.driveTrain(3, 2, 0, 14, {}); },
         {{"cab/3/throttle", "0"}, {"cab/3/direction", "STOP"}, {"cab/3/function/0", "OFF"}}},
        // Train 40 is unnamed: used, then released, its topics leave the broker.
        {[&] { f.model.initTrain(40, "N", {}); },
         {{"cab/40/throttle", "0"}, {"cab/40/direction", "FORWARD"}, {"cab/40/function/0", "OFF"}}},
        {[&] { f.model.driveTrain(40, 1, 14, 14, {}); },
         {{"cab/40/throttle", "100"}, {"cab/40/direction", "FORWARD"}, {"cab/40/function/0", "OFF"}}},
        {[&] { f.model.termTrain(40); }, {{"cab/40/throttle", ""}, {"cab/40/direction", ""}, {"cab/40/function/0", ""}}},
        // The named ones show nothing new when taken into use or released: they stay.
        {[&] { f.model.initElement(5, "N"); }, {}},
        {[&] { f.model.termTrain(3); }, {}},
        // An unnamed element comes onto the broker as it is taken into use.
        {[&] { f.model.initElement(8, "N"); }, {{"track/turnout/8", "UNKNOWN"}}},
    };
    int n = 0;
    for (const Row &r : rows) {
        seen.clear();
        r.act();
        std::vector<std::pair<std::string, std::string>> got;
        for (const Message &m : seen)
            got.emplace_back(m.topic, m.payload);
        EXPECT_EQ(got, r.messages) << "row " << n;
        ++n;
    }
    // The model was given the address of a local object that is destroyed before the model is.
    f.model.unsubscribe(&listener);
}

TEST(JmriTopics, EveryStepsPercentComesBackAsTheStep)
{
    // The published percentage must lead back to the same step, or the bridge's own throttle state
    // would ask for another speed when it returns. Step 1 is published as 7, and 7 * 14 / 100 is
    // 0.98: cutting that off would stop the train.
    for (int step = 0; step <= LayoutModel::kSteps; ++step)
        EXPECT_EQ(LayoutModel::speedStep(JmriTopics::throttlePercent(step), 100), step) << step;
    EXPECT_EQ(JmriTopics::throttlePercent(14), 100);
    EXPECT_EQ(JmriTopics::throttlePercent(1), 7);
}

TEST(JmriTopics, CommandTopicsGiveCommandsOrSayWhatIsWrong)
{
    Fixture f;
    f.model.switchElement(5, 0, 0, 1);  // closed
    // Standing, facing forward: this is why throttle 0 and FORWARD are ignored for train 3 below,
    // just as CLOSED is for turnout 5.
    f.model.driveTrain(3, 1, 0, 14, {});
    // The shape is not told of the changes above through changed(), and the commands parsed below
    // are not carried out, so each row is judged against the same model with no published state
    // still to come back.
    JmriTopics shape("ch/");
    // The value depends on the kind: 1 for on or thrown, a whole percentage for a speed (37.5
    // becomes 38), 0 for reverse and 2 for stop. On a Bad row the kind and numbers are only there
    // to reach the error text and are not compared. The payload with a NUL is built with its
    // length, since otherwise the string would end at ON and be a good command.
    struct Row {
        std::string topic, payload;
        Outcome outcome;
        Kind kind = Kind::Power;
        int id = 0, value = 0, function = 0;
        std::string error = "";
    } rows[] = {
        {"ch/track/power", "ON", Outcome::Command, Kind::Power, 0, 1},
        {"ch/track/power", "OFF", Outcome::Command, Kind::Power, 0, 0},
        {"ch/track/power", " ON\r\n", Outcome::Command, Kind::Power, 0, 1},
        {"ch/track/power", "on", Outcome::Bad, Kind::Power, 0, 0, 0, "not ON or OFF"},
        {"ch/track/power", "UNKNOWN", Outcome::Ignored},
        {"ch/track/power", "", Outcome::Ignored},
        {"ch/track/turnout/5", "THROWN", Outcome::Command, Kind::Element, 5, 1},
        {"ch/track/turnout/5", "CLOSED", Outcome::Ignored},  // what it shows
        {"ch/track/turnout/7", "CLOSED", Outcome::Command, Kind::Element, 7, 0},
        {"ch/track/turnout/255", "THROWN", Outcome::Command, Kind::Element, 255, 1},
        {"ch/track/turnout/7", "INCONSISTENT", Outcome::Ignored},
        {"ch/track/turnout/7", "Thrown", Outcome::Bad, Kind::Power, 0, 0, 0, "not CLOSED or THROWN"},
        {"ch/track/turnout/0", "THROWN", Outcome::Bad, Kind::Power, 0, 0, 0, "not an element 1-255"},
        {"ch/track/turnout/256", "THROWN", Outcome::Bad, Kind::Power, 0, 0, 0, "not an element 1-255"},
        {"ch/track/turnout/007", "THROWN", Outcome::Bad, Kind::Power, 0, 0, 0, "not an element 1-255"},
        {"ch/track/turnout/+", "THROWN", Outcome::Bad, Kind::Power, 0, 0, 0, "not an element 1-255"},
        {"ch/track/turnout/#", "THROWN", Outcome::Bad, Kind::Power, 0, 0, 0, "not an element 1-255"},
        {"ch/track/turnout/", "THROWN", Outcome::Bad, Kind::Power, 0, 0, 0, "not an element 1-255"},
        {"ch/track/turnout/5/set", "THROWN", Outcome::Bad, Kind::Power, 0, 0, 0, "not an element 1-255"},
        {"ch/cab/3/throttle", "50", Outcome::Command, Kind::Speed, 3, 50},
        {"ch/cab/3/throttle", "37.5", Outcome::Command, Kind::Speed, 3, 38},
        {"ch/cab/3/throttle", "100.0", Outcome::Command, Kind::Speed, 3, 100},
        {"ch/cab/3/throttle", "0", Outcome::Ignored},  // standing already
        {"ch/cab/3/throttle", "2", Outcome::Command, Kind::Speed, 3, 2},  // step 1: moving
        {"ch/cab/3/throttle", "100.5", Outcome::Bad, Kind::Power, 0, 0, 0, "not a percentage 0-100"},
        {"ch/cab/3/throttle", "101", Outcome::Bad, Kind::Power, 0, 0, 0, "not a percentage 0-100"},
        {"ch/cab/3/throttle", "-1", Outcome::Bad, Kind::Power, 0, 0, 0, "not a percentage 0-100"},
        {"ch/cab/3/throttle", "1e2", Outcome::Bad, Kind::Power, 0, 0, 0, "not a percentage 0-100"},
        {"ch/cab/3/throttle", ".5", Outcome::Bad, Kind::Power, 0, 0, 0, "not a percentage 0-100"},
        {"ch/cab/3/throttle", "99999999999999999999", Outcome::Bad, Kind::Power, 0, 0, 0, "not a percentage 0-100"},
        {"ch/cab/3/direction", "REVERSE", Outcome::Command, Kind::Direction, 3, 0},
        {"ch/cab/3/direction", "STOP", Outcome::Command, Kind::Direction, 3, 2},
        {"ch/cab/3/direction", "FORWARD", Outcome::Ignored},
        {"ch/cab/3/direction", "BACKWARD", Outcome::Bad, Kind::Power, 0, 0, 0, "not FORWARD, REVERSE or STOP"},
        {"ch/cab/80/function/0", "ON", Outcome::Command, Kind::Function, 80, 1, 0},
        {"ch/cab/80/function/28", "ON", Outcome::Command, Kind::Function, 80, 1, 28},
        {"ch/cab/80/function/28", "OFF", Outcome::Ignored},
        {"ch/cab/80/function/29", "ON", Outcome::Bad, Kind::Power, 0, 0, 0, "not a function 0-28"},
        {"ch/cab/80/function/01", "ON", Outcome::Bad, Kind::Power, 0, 0, 0, "not a function 0-28"},
        {"ch/cab/80/function/2", "1", Outcome::Bad, Kind::Power, 0, 0, 0, "not ON or OFF"},
        {"ch/cab/81/throttle", "10", Outcome::Bad, Kind::Power, 0, 0, 0, "not a train 1-80"},
        {"ch/cab/0/direction", "STOP", Outcome::Bad, Kind::Power, 0, 0, 0, "not a train 1-80"},
        {"ch/cab/x/direction", "STOP", Outcome::Bad, Kind::Power, 0, 0, 0, "not a train 1-80"},
        {"ch/cab/3/consist", "4 5", Outcome::Ignored},
        {"ch/cab/3", "STOP", Outcome::Ignored},
        {"ch/track/sensor/3", "ACTIVE", Outcome::Ignored},  // contacts are read, never set
        {"ch/track/light/3", "ON", Outcome::Ignored},
        {"track/power", "ON", Outcome::Ignored},            // another channel's
        {"ch", "ON", Outcome::Ignored},
        {"ch/track/power", std::string(1 << 20, 'O'), Outcome::Bad, Kind::Power, 0, 0, 0, "not ON or OFF"},
        {"ch/track/power", std::string("ON\0", 3), Outcome::Bad, Kind::Power, 0, 0, 0, "not ON or OFF"},
    };
    for (const Row &r : rows) {
        // One payload is 1,048,576 characters long, so a failure shows the first 40 alone.
        const std::string shown = r.topic + " " + r.payload.substr(0, 40);
        const Parsed p = shape.parse(f.model, r.topic, r.payload);
        ASSERT_EQ(p.outcome, r.outcome) << shown << ": " << p.error;
        EXPECT_EQ(p.error, r.error) << shown;
        if (r.outcome != Outcome::Command)
            continue;
        EXPECT_EQ(p.command.kind, r.kind) << shown;
        EXPECT_EQ(p.command.id, r.id) << shown;
        EXPECT_EQ(p.command.value, r.value) << shown;
        EXPECT_EQ(p.command.function, r.function) << shown;
        // Speeds on these topics are percentages, so a command must not claim to carry a step.
        EXPECT_FALSE(p.command.stepGiven) << shown;
    }
}

TEST(JmriTopics, SubscribesToTheCommandTopicsAloneUnderItsChannel)
{
    // Sensor topics are missing because contacts are only read. The power and turnout topics carry
    // the bridge's own states too, so subscribing to them brings those back, which the tests below
    // deal with.
    EXPECT_EQ(JmriTopics("").subscriptions(),
              (std::vector<std::string>{"track/power", "track/turnout/+", "cab/+/throttle", "cab/+/direction",
                                        "cab/+/function/+"}));
    // The channel is put in front as it is, with its leading slash kept.
    EXPECT_EQ(JmriTopics("/trains/").subscriptions().front(), "/trains/track/power");
}

// The bridge as far as the shape sees it: a command applied through the model, whose
// change is published and comes back from the broker.
struct Bridge : LayoutModel::Listener {
    Fixture f;
    JmriTopics shape{""};
    std::vector<Message> broker;  // published, not yet back
    int commands = 0;
    // Subscribing after the fixture has set its layout leaves broker empty at the start. The
    // destructor unsubscribes while f still exists, as members are destroyed after its body.
    Bridge() { f.model.subscribe(this); }
    ~Bridge() override { f.model.unsubscribe(this); }
    void layoutChanged(const LayoutModel::Change &c) override
    {
        for (Message &m : shape.changed(f.model, c))
            broker.push_back(m);
    }
    // Parses first and changes the model only for a command. The change calls layoutChanged, so
    // broker may have grown by the time this returns. Kinds other than power and elements are
    // counted but not carried out.
    Parsed receive(const std::string &topic, const std::string &payload)
    {
        const Parsed p = shape.parse(f.model, topic, payload);
        if (p.outcome == Outcome::Command) {
            ++commands;
            const Command &c = p.command;
            if (c.kind == Kind::Power)
                f.model.setPower(c.value == 1);
            // A command says closed (0) or thrown (1), the model wants a position. For turnout 7,
            // straight at 1, THROWN gives 1 - 1 = 0 and CLOSED gives 1.
            if (c.kind == Kind::Element)
                f.model.switchElement(c.id, c.value == 0 ? f.model.straightPosition(c.id) : 1 - f.model.straightPosition(c.id), 0, 1);
        }
        return p;
    }
    // Everything published comes back, in order.
    void echoes()
    {
        // The index and the size read anew on each turn matter: receive can append to broker,
        // which would invalidate iterators, and what it appends is delivered in the same pass. The
        // references to the strings are used only by parse, before the model can change.
        for (size_t i = 0; i < broker.size(); ++i)
            receive(broker[i].topic, broker[i].payload);
        broker.clear();
    }
};

TEST(JmriTopics, ItsOwnStatesComingBackAreNoCommandsAndDoNotLoop)
{
    Bridge b;
    b.receive("track/power", "ON");
    b.receive("track/turnout/7", "THROWN");
    EXPECT_EQ(b.commands, 2);
    // The first round returns the two states published by the commands; the later ones would show
    // anything published in answer to them.
    for (int round = 0; round < 3; ++round)
        b.echoes();
    EXPECT_EQ(b.commands, 2);
    EXPECT_TRUE(b.broker.empty());
    // A duplicate at QoS 1 of what was carried out asks for nothing.
    EXPECT_EQ(b.receive("track/turnout/7", "THROWN").outcome, Outcome::Ignored);
}

TEST(JmriTopics, ALateEchoIsNoCommandButAStopAlwaysIs)
{
    Bridge b;
    // Another front end throws turnout 7 and closes it again before the first state is back:
    // the late THROWN must not throw it again.
    b.f.model.switchElement(7, 0, 0, 1);
    b.f.model.switchElement(7, 1, 0, 1);
    // THROWN and CLOSED are both published and still on their way, while the model is already
    // closed. Compared with the model alone, the late THROWN would look like a new command; it is
    // ignored because the shape knows it as its own.
    ASSERT_EQ(b.broker.size(), 2u);
    EXPECT_EQ(b.receive("track/turnout/7", "THROWN").outcome, Outcome::Ignored);
    EXPECT_EQ(b.receive("track/turnout/7", "CLOSED").outcome, Outcome::Ignored);
    // Taken off: a THROWN from JMRI now is its own.
    EXPECT_EQ(b.receive("track/turnout/7", "THROWN").outcome, Outcome::Command);
    // The last THROWN was a command and published a state of its own, which is dropped here so
    // that the power part starts with an empty list.
    b.broker.clear();

    // Power on and off before the ON is back: the late ON powers nothing.
    b.f.model.setPower(true);
    b.f.model.setPower(false);
    EXPECT_EQ(b.receive("track/power", "ON").outcome, Outcome::Ignored);
    EXPECT_FALSE(*b.f.model.power());
    // Off and on again before the OFF is back: the late OFF still stops the layout.
    b.broker.clear();
    b.f.model.setPower(true);
    b.f.model.setPower(false);
    b.f.model.setPower(true);
    // This OFF could be the bridge's own or a client's, and the payload cannot tell. It is carried
    // out either way, unlike the late ON above: the price is that an echo may switch the power off
    // again, but a real stop is never swallowed.
    const Parsed p = b.receive("track/power", "OFF");
    ASSERT_EQ(p.outcome, Outcome::Command);
    EXPECT_EQ(p.command.value, 0);
}

} // namespace
