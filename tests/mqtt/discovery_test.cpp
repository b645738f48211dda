// Home Assistant's discovery: the retained configs of the named contacts, elements and the
// power under one device, pointing at the topics the set in use publishes and takes; the
// birth message asking for everything again; names as ids.
#include "mqtt/home_assistant_discovery.h"
#include "mqtt/jmri_topics.h"
#include "mqtt/slug.h"
#include "mqtt/vantro_topics.h"

#include "taking_line.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <regex>
#include <string>
#include <vector>

using namespace vantrod;
using namespace vantrod::mqtt;
using nlohmann::json;

namespace {

// A layout of three contacts and two elements, which with the power makes six configs. The names
// hold a slash, a quote, an umlaut and an arrow to try the JSON escaping and the slugs. line comes
// before model because the model is built on it.
struct Fixture {
    vantro::test::TakingLine line;
    LayoutModel model{line, 2};
    Fixture()
    {
        LayoutFile file;
        file.contacts = {{7, "Block 7", std::nullopt, std::nullopt},
                         {20, "Bahnhof Süd/Gleis #3+", std::nullopt, std::nullopt},
                         {21, "\xe2\x86\x92", std::nullopt, std::nullopt}};  // an arrow: nothing to slug
        file.elements = {{5, "Yard \"entry\"", LayoutFile::Kind::Turnout, 1}, {9, "Home signal", LayoutFile::Kind::Signal, 0}};
        model.setLayout(file);
    }
};

// The default name has a space and a dot, so the ids show it slugged as rail_pc_local while the
// device keeps it as written. The prefix keeps its default, which the topics show as
// homeassistant.
HomeAssistantDiscovery::Settings settings(EntityTopics entities, std::string name = "rail pc.local")
{
    HomeAssistantDiscovery::Settings s;
    s.name = std::move(name);
    s.version = "1.2.3";
    s.status = "vantro/rail/status";
    s.entities = std::move(entities);
    return s;
}

// The whole state as a map from topic to parsed config. Two messages on one topic would fall
// together here, so the tests' size checks also catch a topic used twice.
std::map<std::string, json> configs(const HomeAssistantDiscovery &shape, const LayoutModel &model)
{
    std::map<std::string, json> out;
    for (const Message &m : shape.wholeState(model, {true, ""})) {
        EXPECT_TRUE(m.retain) << m.topic;
        out[m.topic] = json::parse(m.payload);  // throws on anything but JSON
    }
    return out;
}

TEST(Discovery, ConfigsForNamedContactsElementsAndThePowerUnderOneDevice)
{
    Fixture f;
    HomeAssistantDiscovery shape(settings(vantroEntities("vantro/rail")));
    const std::map<std::string, json> all = configs(shape, f.model);
    ASSERT_EQ(all.size(), 6u);

    const json &block = all.at("homeassistant/binary_sensor/vantrod_rail_pc_local_contact_7/config");
    EXPECT_EQ(block["name"], "Block 7");
    // The unique id is built from the contact's number and the default entity id from its name, so
    // renaming a contact leaves its unique id and its config topic as they were.
    EXPECT_EQ(block["unique_id"], "vantrod_rail_pc_local_contact_7");
    EXPECT_EQ(block["default_entity_id"], "binary_sensor.vantrod_rail_pc_local_block_7");
    EXPECT_EQ(block["device_class"], "occupancy");
    EXPECT_EQ(block["state_topic"], "vantro/rail/contact/7");
    EXPECT_EQ(block["payload_on"], "ACTIVE");
    EXPECT_EQ(block["payload_off"], "INACTIVE");
    EXPECT_FALSE(block.contains("command_topic"));

    const json &odd = all.at("homeassistant/binary_sensor/vantrod_rail_pc_local_contact_20/config");
    EXPECT_EQ(odd["name"], "Bahnhof Süd/Gleis #3+");
    // The shown name stays as written, while in the id the umlaut becomes a plain u, each run of
    // other characters one underscore, and the plus at the end leaves nothing behind.
    EXPECT_EQ(odd["default_entity_id"], "binary_sensor.vantrod_rail_pc_local_bahnhof_sud_gleis_3");
    // The arrow slugs to an empty string, so the id falls back on the kind and number of the
    // contact.
    EXPECT_EQ(all.at("homeassistant/binary_sensor/vantrod_rail_pc_local_contact_21/config")["default_entity_id"],
              "binary_sensor.vantrod_rail_pc_local_contact_21");

    const json &turnout = all.at("homeassistant/switch/vantrod_rail_pc_local_element_5/config");
    EXPECT_EQ(turnout["name"], "Yard \"entry\"");
    EXPECT_EQ(turnout["command_topic"], "vantro/rail/element/5/set");
    EXPECT_EQ(turnout["state_topic"], "vantro/rail/element/5");
    EXPECT_EQ(turnout["payload_on"], "ROUND");
    EXPECT_EQ(turnout["payload_off"], "STRAIGHT");
    // Not optimistic: Home Assistant shows a switch as changed only once the state topic says so.
    // Commands are not retained either, or the broker would hand an old one to each new
    // subscriber, such as a daemon that has just restarted.
    EXPECT_EQ(turnout["optimistic"], false);
    EXPECT_EQ(turnout["retain"], false);
    const json &signal = all.at("homeassistant/switch/vantrod_rail_pc_local_element_9/config");
    EXPECT_EQ(signal["payload_on"], "GREEN");
    EXPECT_EQ(signal["payload_off"], "RED");

    const json &power = all.at("homeassistant/switch/vantrod_rail_pc_local_power/config");
    EXPECT_EQ(power["name"], "Track power");
    EXPECT_EQ(power["default_entity_id"], "switch.vantrod_rail_pc_local_track_power");
    EXPECT_EQ(power["command_topic"], "vantro/rail/power/set");
    EXPECT_EQ(power["state_topic"], "vantro/rail/power");

    const std::regex objectId("homeassistant/(binary_sensor|switch)/[a-zA-Z0-9_-]+/config");
    for (const auto &[topic, config] : all) {
        EXPECT_TRUE(std::regex_match(topic, objectId)) << topic;
        // 14 is the length of "homeassistant/", so the substr takes the component: for a switch
        // the next slash is at 20 and 6 characters are cut out. The check then ties the last part
        // of the topic to the config's unique id.
        EXPECT_EQ(topic, "homeassistant/" + topic.substr(14, topic.find('/', 14) - 14) + "/" +
                             config["unique_id"].get<std::string>() + "/config");
        EXPECT_TRUE(std::regex_match(config["default_entity_id"].get<std::string>(),
                                     std::regex("(binary_sensor|switch)\\.[a-z0-9_]+")));
        // The inner braces around the single identifier make a JSON array of one string, not a
        // plain string.
        EXPECT_EQ(config["device"], (json{{"identifiers", {"vantrod_rail_pc_local"}},
                                          {"name", "vantrod rail pc.local"},
                                          {"manufacturer", "Vantro"},
                                          {"model", "vantrod"},
                                          {"sw_version", "1.2.3"}}));
        EXPECT_EQ(config["availability"], json::parse(R"([{"topic": "vantro/rail/status",
            "payload_available": "online", "payload_not_available": "offline"}])"));
        EXPECT_EQ(config["origin"]["name"], "vantrod");
        EXPECT_EQ(config["qos"], 1);
    }
    // A layout file with no names still has the power.
    Fixture bare;
    bare.model.setLayout(LayoutFile{});
    EXPECT_EQ(configs(shape, bare.model).size(), 1u);
}

// Whether topic falls under filter (+ one level, # the rest).
bool matches(const std::string &filter, const std::string &topic)
{
    std::string pattern;
    for (char ch : filter)
        pattern += ch == '+' ? std::string("[^/]*") : ch == '#' ? std::string(".*") : std::regex_replace(std::string(1, ch), std::regex(R"([.^$|()\[\]{}*?\\])"), R"(\$&)");
    return std::regex_match(topic, std::regex(pattern));
}

// Over each set: every state topic a config names is one the set publishes, with a payload
// the config knows, and every command a switch sends is one the set takes (JMRI's, sharing
// its topics, takes the one that differs from the state and leaves what it shows).
TEST(Discovery, ConfigsPointAtWhatTheSetPublishesAndTakes)
{
    Fixture f;
    // Signal 9 and contact 20 (second group of 16, input 4: 16 + 4) get a known state, while the
    // power is left unset, so both known payloads and UNKNOWN pass through the checks below.
    f.model.switchElement(9, 1, 1, 1);
    f.model.contactChanged(1, 4, true);  // contact 20
    VantroTopics vantro("v/rail");
    JmriTopics jmri("rail/");
    // shared marks the set whose command and state use one topic, where a payload equal to the
    // state shown cannot count as a command.
    struct Set {
        const TopicShape &shape;
        EntityTopics entities;
        bool shared;
    } sets[] = {{vantro, vantroEntities("v/rail"), false}, {jmri, jmriEntities("rail/"), true}};
    for (const Set &set : sets) {
        HomeAssistantDiscovery shape(settings(set.entities));
        std::map<std::string, std::string> published;
        for (const Message &m : set.shape.wholeState(f.model, {true, ""}))
            published[m.topic] = m.payload;
        const std::vector<std::string> filters = set.shape.subscriptions();

        for (const auto &[topic, config] : configs(shape, f.model)) {
            const std::string state = config["state_topic"];
            // The assertion stops here on a missing topic; the lookup below would otherwise add an
            // empty payload and hide the cause.
            ASSERT_TRUE(published.count(state)) << topic << " shows " << state;
            const std::string now = published[state];
            EXPECT_TRUE(now == config["payload_on"] || now == config["payload_off"] || now == "UNKNOWN")
                << state << " " << now;
            if (!config.contains("command_topic"))
                continue;
            const std::string command = config["command_topic"];
            EXPECT_TRUE(std::any_of(filters.begin(), filters.end(), [&](const std::string &f) { return matches(f, command); }))
                << command;
            for (const std::string &payload : {config["payload_on"].get<std::string>(), config["payload_off"].get<std::string>()}) {
                const Parsed p = set.shape.parse(f.model, command, payload);
                // Over JMRI's set the payload that equals the state shown is ignored and the other
                // is a command; with the power UNKNOWN both are commands. Over the other set, with
                // its own command topics, both are commands whatever is shown.
                EXPECT_EQ(p.outcome, set.shared && payload == now ? Parsed::Outcome::Ignored : Parsed::Outcome::Command)
                    << command << " " << payload << " " << p.error;
            }
        }
    }
    // Over JMRI's set turnout 5 (straight at 1) is on when thrown, signal 9 on when green (closed).
    const std::map<std::string, json> all = configs(HomeAssistantDiscovery(settings(jmriEntities("rail/"))), f.model);
    EXPECT_EQ(all.at("homeassistant/switch/vantrod_rail_pc_local_element_5/config")["payload_on"], "THROWN");
    EXPECT_EQ(all.at("homeassistant/switch/vantrod_rail_pc_local_element_9/config")["payload_on"], "CLOSED");
    EXPECT_EQ(all.at("homeassistant/switch/vantrod_rail_pc_local_power/config")["command_topic"], "rail/track/power");
}

TEST(Discovery, HomeAssistantsBirthAsksForEverythingAgain)
{
    Fixture f;
    HomeAssistantDiscovery::Settings s = settings(vantroEntities("v"));
    s.prefix = "ha/test";
    HomeAssistantDiscovery shape(s);
    EXPECT_EQ(shape.subscriptions(), std::vector<std::string>{"ha/test/status"});
    // A newline at the end is trimmed, but the case counts, and so does the prefix: with ha/test
    // set, a birth on homeassistant/status is not this instance's. The offline and empty payloads
    // ask for nothing, nor does a long run of spaces.
    struct Row {
        std::string topic, payload;
        Parsed::Outcome outcome;
    } rows[] = {
        {"ha/test/status", "online", Parsed::Outcome::Republish},
        {"ha/test/status", "online\n", Parsed::Outcome::Republish},
        {"ha/test/status", "offline", Parsed::Outcome::Ignored},
        {"ha/test/status", "", Parsed::Outcome::Ignored},
        {"ha/test/status", "ONLINE", Parsed::Outcome::Ignored},
        {"ha/test/status", std::string(100000, ' '), Parsed::Outcome::Ignored},
        {"homeassistant/status", "online", Parsed::Outcome::Ignored},
        {"v/power/set", "ON", Parsed::Outcome::Ignored},  // the set's, not the discovery's
    };
    for (const Row &r : rows)
        EXPECT_EQ(shape.parse(f.model, r.topic, r.payload).outcome, r.outcome) << r.topic << " " << r.payload.size();
    // Nothing but the configs: the set publishes the states.
    EXPECT_TRUE(shape.changed(f.model, {LayoutModel::Group::Power, LayoutModel::Kind::Set, 0}).empty());
    EXPECT_TRUE(shape.lineChanged({false, "gone"}).empty());
}

TEST(Discovery, NamesBecomeSafeIds)
{
    // Letters are lowered and accents dropped, some giving two letters (Æ as ae, ß as ss, Þ as
    // th). Every run of anything else becomes one underscore, and none is left at either end. The
    // multiplication sign lies among the accented letters in Latin-1 but is no letter, so it
    // separates. Broken UTF-8 gives nothing.
    const std::pair<std::string, std::string> rows[] = {
        {"Block 7", "block_7"},
        {"  Yard--entry  ", "yard_entry"},
        {"Bahnhof Süd", "bahnhof_sud"},
        {"Ærøskøbing Straße", "aeroskobing_strasse"},
        {"a/+/#\x01\x7f b", "a_b"},
        {"\xc3", ""},          // a cut sequence
        {"\xc3(", ""},
        {"\xe2\x86\x92", ""},
        {"", ""},
        {"ÀÿÞ×x", "ayth_x"},
    };
    for (const auto &[name, id] : rows)
        EXPECT_EQ(slug(name), id) << name;
    // A daemon name with nothing to slug still gives a device.
    Fixture f;
    // With an empty slug the device is the bare vantrod, without an underscore at its end.
    EXPECT_EQ(HomeAssistantDiscovery(settings(vantroEntities("v"), "\xe2\x86\x92")).device(), "vantrod");
}

} // namespace
