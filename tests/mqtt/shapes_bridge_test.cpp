// JMRI's topics and Home Assistant's discovery through the real daemon and a real broker: a
// JMRI-shaped client sees the sensors, turnouts, power and cabs and drives the layout on the
// same topics, with nothing of the bridge's own coming back as a command; the discovery's
// configs retained, valid JSON, and published again (configs, then states) at Home
// Assistant's birth.
#include "broker.h"
#include "daemon.h"
#include "mqtt_peer.h"
#include "sim_control.h"
#include "srcp_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using namespace vantro::test;

namespace {

uint32_t train(int id, int step, bool f = false) { return static_cast<uint32_t>(step << 8 | (f ? 0x1000 : 0) | id); }
uint32_t element(int id, bool straight) { return static_cast<uint32_t>((straight ? 0x2100 : 0x2200) | id); }
const uint32_t kGo = 0x60, kStop = 0x61, kSolenoidOff = 0x20;

const char *kLayout = R"(modules = 2
[[contact]]
address = 3
name = "Platform 2"
[[element]]
id = 5
name = "Home"
kind = "signal"
[[element]]
id = 6
name = "Yard"
kind = "turnout"
straight = 1
[[train]]
id = 7
name = "Shunter"
)";

std::string layoutFile(const Broker &b)
{
    const std::string path = b.dir() + "/layout.toml";
    std::ofstream(path) << kLayout;
    return path;
}

std::vector<std::string> daemonArgs(const Broker &b, std::vector<std::string> more)
{
    std::vector<std::string> args{"--mqtt", "mqtt://127.0.0.1:" + std::to_string(b.port()), "--name", "t",
                                  "--layout", layoutFile(b)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

} // namespace

TEST(MqttShapes, AJmriClientSeesTheLayoutAndDrivesItOnTheSameTopics)
{
    Broker broker;
    // JMRI publishes retained: a command stored before the daemon came is not carried out (the
    // words at the end show it).
    MqttPeer jmri(broker.port(), "trains/#");
    jmri.publish("trains/track/power", "ON", true);
    Daemon d(daemonArgs(broker, {"--mqtt-topics", "jmri", "--mqtt-channel", "trains/"}), Daemon::Wait::Serving);
    ASSERT_TRUE(d.logHas("mqtt: connected to"));
    // Said, though the bridge's own UNKNOWN comes back on the topic behind it.
    EXPECT_TRUE(d.logHas("mqtt: trains/track/power: a retained command, ignored"));
    EXPECT_NE(d.output().find("mqtt publishing JMRI's topics to mqtt://127.0.0.1:" + std::to_string(broker.port()) +
                              " under \"trains/\""),
              std::string::npos);
    // Sensors by address, the named and used turnouts and cabs, the power not known yet.
    ASSERT_TRUE(jmri.waitFor("trains/track/power", "UNKNOWN"));
    ASSERT_TRUE(jmri.waitFor("trains/cab/7/function/0", "OFF"));
    std::map<std::string, std::string> seen = jmri.latest();
    EXPECT_EQ(seen["trains/track/sensor/3"], "INACTIVE");
    EXPECT_EQ(seen["trains/track/sensor/32"], "INACTIVE");
    EXPECT_EQ(seen["trains/track/turnout/5"], "UNKNOWN");
    EXPECT_EQ(seen["trains/track/turnout/6"], "UNKNOWN");
    EXPECT_EQ(seen["trains/cab/7/throttle"], "0");
    EXPECT_EQ(seen["trains/cab/7/direction"], "FORWARD");
    EXPECT_EQ(seen.count("trains/track/turnout/4"), 0u);
    EXPECT_EQ(seen.count("trains/cab/1/throttle"), 0u);

    // Another front end's changes.
    Client srcp(d.srcpPort());
    srcp.handshake();
    ASSERT_EQ(srcp.request("INIT 1 GA 6 P"), "200 OK");
    ASSERT_EQ(srcp.request("SET 1 GA 6 1 1 -1"), "200 OK");  // position 1: straight for this one
    d.control().command("contact 0 3 on");  // module 0, contact 3: address 3
    EXPECT_TRUE(jmri.waitFor("trains/track/turnout/6", "CLOSED"));
    EXPECT_TRUE(jmri.waitFor("trains/track/sensor/3", "ACTIVE"));
    std::vector<uint32_t> expected{element(6, false), kSolenoidOff};
    ASSERT_EQ(d.waitWords(expected.size()), expected);

    // JMRI's commands, retained as JMRI sends them, each on the topic its state is on; each
    // waited for on the line before the next.
    struct Step {
        std::string topic, payload;
        std::vector<uint32_t> words;
    } steps[] = {
        {"track/power", "ON", {kGo}},
        {"track/turnout/6", "THROWN", {element(6, true), kSolenoidOff}},
        {"track/turnout/5", "THROWN", {element(5, false), kSolenoidOff}},  // a signal's red
        {"cab/7/throttle", "50", {train(7, 7)}},
        {"cab/7/direction", "REVERSE", {train(7, 15), train(7, 7)}},
        {"cab/7/function/0", "ON", {train(7, 7, true)}},
        {"cab/7/direction", "STOP", {train(7, 0, true)}},
        {"track/power", "OFF", {kStop}},
    };
    for (const Step &s : steps) {
        jmri.publish("trains/" + s.topic, s.payload, true);
        expected.insert(expected.end(), s.words.begin(), s.words.end());
        ASSERT_EQ(d.waitWords(expected.size()), expected) << s.topic << " " << s.payload;
        ASSERT_TRUE(jmri.waitFor("trains/" + s.topic, s.payload));
    }
    EXPECT_TRUE(jmri.waitFor("trains/cab/7/throttle", "0"));
    // A payload JMRI would not send: said, nothing sent.
    jmri.publish("trains/track/turnout/6", "thrown");
    EXPECT_TRUE(d.logHas("mqtt: trains/track/turnout/6: not CLOSED or THROWN: \"thrown\" (nothing sent)"));
    EXPECT_EQ(d.stop(), 0);
    // Every state the bridge published came back from the broker; none of them sent a word.
    EXPECT_EQ(d.words(), expected);
}

TEST(MqttShapes, DiscoveryConfigsRetainedAndPublishedAgainAtHomeAssistantsBirth)
{
    Broker broker;
    Daemon d(daemonArgs(broker, {"--mqtt-discovery"}), Daemon::Wait::Serving);
    const std::string base = "homeassistant/";
    const std::vector<std::string> configs{
        base + "binary_sensor/vantrod_t_contact_3/config",
        base + "switch/vantrod_t_element_5/config",
        base + "switch/vantrod_t_element_6/config",
        base + "switch/vantrod_t_power/config",
    };
    // Home Assistant subscribing once the daemon has published them gets them from the
    // broker, retained, as JSON.
    {
        MqttPeer first(broker.port(), "homeassistant/#");
        ASSERT_TRUE(first.waitForCount(configs.size()));
    }
    MqttPeer ha(broker.port(), "homeassistant/#");
    ASSERT_TRUE(ha.waitForCount(configs.size()));
    std::map<std::string, nlohmann::json> got;
    for (const Received &r : ha.received()) {
        EXPECT_TRUE(r.retain) << r.topic;
        ASSERT_TRUE(nlohmann::json::accept(r.payload)) << r.payload;
        got[r.topic] = nlohmann::json::parse(r.payload);
    }
    ASSERT_EQ(got.size(), configs.size());
    for (const std::string &topic : configs)
        ASSERT_EQ(got.count(topic), 1u) << topic;
    EXPECT_EQ(got[configs[0]]["state_topic"], "vantro/t/contact/3");
    EXPECT_EQ(got[configs[0]]["default_entity_id"], "binary_sensor.vantrod_t_platform_2");
    EXPECT_EQ(got[configs[2]]["command_topic"], "vantro/t/element/6/set");
    EXPECT_EQ(got[configs[3]]["availability"][0]["topic"], "vantro/t/status");

    // The switch's command reaches the line through vantro's own set.
    MqttPeer watcher(broker.port(), "#");
    ASSERT_TRUE(watcher.waitFor("vantro/t/train/80/function", "OFF"));
    watcher.publish("vantro/t/power/set", "ON");
    ASSERT_EQ(d.waitWords(1), std::vector<uint32_t>{kGo});
    ASSERT_TRUE(watcher.waitFor("vantro/t/power", "ON"));

    // The birth: the configs again, then the states.
    const auto isConfig = [&](const std::string &topic) {
        return topic.compare(0, base.size(), base) == 0 && topic.size() > 7 && topic.compare(topic.size() - 7, 7, "/config") == 0;
    };
    const size_t whole = 530;  // at least: status, line, power, 32 contacts, 255 elements, 240 of the trains'
    const size_t before = watcher.received().size();
    watcher.publish("homeassistant/status", "online");
    ASSERT_TRUE(watcher.waitForCount(before + 1 + configs.size() + whole));
    const std::vector<Received> all = watcher.received();
    size_t lastConfig = 0, firstState = 0, again = 0;
    for (size_t i = before; i < all.size(); ++i) {
        if (isConfig(all[i].topic)) {
            ++again;
            lastConfig = i;
        }
        if (all[i].topic == "vantro/t/power" && firstState == 0)
            firstState = i;
    }
    EXPECT_EQ(again, configs.size());
    EXPECT_LT(lastConfig, firstState);
    EXPECT_EQ(all[firstState].payload, "ON");
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(d.words(), std::vector<uint32_t>{kGo});
}

