// vantrod's bridge against a real broker: the state retained on it, commands from a
// client on the line, the broker gone and back, a login, TLS, and a flood.
#include "broker.h"
#include "daemon.h"
#include "http_client.h"
#include "mqtt_peer.h"
#include "sim_control.h"
#include "srcp_client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <sys/stat.h>

using namespace vantro::test;

namespace {

const std::string kPrefix = "vantro/t/";

uint32_t train(int id, int step, bool f = false) { return static_cast<uint32_t>(step << 8 | (f ? 0x1000 : 0) | id); }
uint32_t element(int id, bool straight) { return static_cast<uint32_t>((straight ? 0x2100 : 0x2200) | id); }
const uint32_t kGo = 0x60, kStop = 0x61, kSolenoidOff = 0x20;

std::string writeFile(const std::string &dir, const std::string &name, const std::string &text, mode_t mode = 0600)
{
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::vector<std::string> daemonArgs(const Broker &b, std::vector<std::string> more = {})
{
    std::vector<std::string> args{"--mqtt", "mqtt://127.0.0.1:" + std::to_string(b.port()), "--name", "t"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

const char *kLayout = R"(modules = 2
[[contact]]
address = 3
name = "platform 2"
[[element]]
id = 5
name = "Home"
kind = "signal"
[[element]]
id = 6
name = "Yard"
kind = "turnout"
straight = 1
)";

} // namespace

// Everything retained once connected, the changes as they happen, offline at the stop.
TEST(MqttBridge, PublishesTheWholeStateRetainedThenEachChange)
{
    Broker broker;
    const std::string dir = broker.dir();
    const std::string layout = writeFile(dir, "layout.toml", kLayout);
    Daemon d(daemonArgs(broker, {"--layout", layout, "--http", "127.0.0.1:0"}), Daemon::Wait::Serving);
    ASSERT_TRUE(d.logHas("mqtt: connected to 127.0.0.1:" + std::to_string(broker.port())));
    EXPECT_NE(d.output().find("mqtt publishing to mqtt://127.0.0.1:" + std::to_string(broker.port()) +
                              " under vantro/t/"),
              std::string::npos);
    // status, the line (its reason deleted), power, 32 contacts and one name, 255 elements,
    // 80 trains of 3; once the daemon has published it all, a new subscriber has it retained.
    const size_t whole = 1 + 1 + 1 + 32 + 1 + 255 + 240;
    MqttPeer watcher(broker.port(), "vantro/t/#");
    ASSERT_TRUE(watcher.waitFor(kPrefix + "train/80/function", "OFF"));
    // Down only until the line's start is answered; the reason then deleted.
    ASSERT_TRUE(watcher.waitFor(kPrefix + "line", "up"));
    ASSERT_TRUE(watcher.waitFor(kPrefix + "line/reason", ""));
    {
        MqttPeer late(broker.port(), "vantro/t/#");
        ASSERT_TRUE(late.waitForCount(whole));
        ASSERT_TRUE(late.waitFor(kPrefix + "train/80/function", "OFF"));
        const auto got = late.received();
        EXPECT_EQ(got.size(), whole);
        for (const Received &r : got)
            EXPECT_TRUE(r.retain) << r.topic;
        const auto latest = late.latest();
        const std::map<std::string, std::string> expected{
            {"status", "online"},          {"line", "up"},
            {"power", "UNKNOWN"},          {"contact/3", "INACTIVE"},
            {"contact/name/platform 2", "INACTIVE"},
            {"element/5", "UNKNOWN"},      {"train/1/speed", "0"},
            {"train/1/direction", "FORWARD"}, {"train/1/function", "OFF"},
        };
        for (const auto &[topic, payload] : expected)
            EXPECT_EQ(latest.count(kPrefix + topic) ? latest.at(kPrefix + topic) : "(none)", payload) << topic;
        EXPECT_EQ(latest.count(kPrefix + "contact/33"), 0u);
    }

    Client srcp(d.srcpPort());
    srcp.handshake();
    EXPECT_EQ(srcp.request("SET 1 POWER ON"), "200 OK");
    EXPECT_EQ(request(d.httpPort(), "POST", "/api/elements/5", "{\"straight\": false}").status, 200);
    EXPECT_EQ(request(d.httpPort(), "POST", "/api/elements/6", "{\"straight\": true}").status, 200);
    EXPECT_EQ(request(d.httpPort(), "POST", "/api/trains/7", "{\"speed\": 5, \"direction\": \"reverse\", \"function\": true}")
                  .status,
              200);
    d.control().command("contact 0 3 on");
    EXPECT_TRUE(watcher.waitFor(kPrefix + "power", "ON"));
    EXPECT_TRUE(watcher.waitFor(kPrefix + "element/5", "RED"));
    EXPECT_TRUE(watcher.waitFor(kPrefix + "element/6", "STRAIGHT"));
    EXPECT_TRUE(watcher.waitFor(kPrefix + "train/7/speed", "5"));
    EXPECT_TRUE(watcher.waitFor(kPrefix + "train/7/direction", "REVERSE"));
    EXPECT_TRUE(watcher.waitFor(kPrefix + "train/7/function", "ON"));
    EXPECT_TRUE(watcher.waitFor(kPrefix + "contact/3", "ACTIVE"));
    EXPECT_TRUE(watcher.waitFor(kPrefix + "contact/name/platform 2", "ACTIVE"));
    // The line lost and back: down with the reason, up with the reason's copy deleted.
    d.control().command("inject runaway");
    EXPECT_TRUE(watcher.waitFor(kPrefix + "line", "down"));
    EXPECT_TRUE(watcher.waitFor(kPrefix + "line/reason", "runaway UART"));
    EXPECT_TRUE(watcher.waitFor(kPrefix + "power", "UNKNOWN"));
    d.control().command("fault clear");
    EXPECT_TRUE(watcher.waitFor(kPrefix + "line", "up"));
    EXPECT_TRUE(watcher.waitFor(kPrefix + "line/reason", ""));
    // The bridge's own topics carry no command: nothing it published came back as one.
    EXPECT_EQ(d.log().find("mqtt: vantro/t/"), std::string::npos) << d.log();

    EXPECT_EQ(d.stop(), 0);
    EXPECT_TRUE(watcher.waitFor(kPrefix + "status", "offline"));
    MqttPeer after(broker.port(), kPrefix + "status");
    EXPECT_TRUE(after.waitFor(kPrefix + "status", "offline"));
}

// Commands on the set topics reach the line in order; bad payloads, unknown topics and a
// retained command (the broker's stored copy) are logged and send nothing.
TEST(MqttBridge, CommandsFromAClientReachTheLine)
{
    Broker broker;
    MqttPeer client(broker.port(), "");
    // Stored before the daemon subscribes: replayed to it with the retain flag.
    client.publish(kPrefix + "power/set", "ON", true);
    client.publish(kPrefix + "train/9/speed/set", "9", true);
    const std::string dir = broker.dir();
    Daemon d(daemonArgs(broker, {"--layout", writeFile(dir, "layout.toml", kLayout)}), Daemon::Wait::Serving);
    ASSERT_TRUE(d.logHas("mqtt: vantro/t/train/9/speed/set: a retained command, ignored"));
    ASSERT_TRUE(d.logHas("mqtt: vantro/t/power/set: a retained command, ignored"));

    const std::vector<std::pair<std::string, std::string>> bad{
        {"power/set", "on"},
        {"power/set", ""},
        {"element/0/set", "RED"},
        {"element/256/set", "RED"},
        {"element/5/set", "THROWN"},
        {"train/81/speed/set", "3"},
        {"train/3/speed/set", "15"},
        {"train/3/speed/set", "-1"},
        {"train/3/speed/set", "07"},
        {"train/3/direction/set", "forward"},
        {"train/3/function/set", "1"},
        {"train/3/brake/set", "ON"},
        {"train/x/speed/set", "3"},
        {"element/5/set", std::string("RED\0", 4)},
    };
    for (const auto &[topic, payload] : bad)
        client.publish(kPrefix + topic, payload);
    // Each with the words it adds to the line, waited for before the next: a newer command on
    // a topic that still waits would take its place.
    struct Good {
        std::string topic, payload;
        std::vector<uint32_t> words;
    };
    const std::vector<Good> good{
        {"power/set", "ON", {kGo}},
        {"element/5/set", "RED", {element(5, false), kSolenoidOff}},    // a signal: green is position 0
        {"element/6/set", "STRAIGHT", {element(6, false), kSolenoidOff}},  // straight is position 1 here
        {"train/3/speed/set", "7", {train(3, 7)}},
        {"train/3/direction/set", "REVERSE", {train(3, 15), train(3, 7)}},  // the reversal, then the speed
        {"train/3/function/set", "ON", {train(3, 7, true)}},
        {"train/3/direction/set", "STOP", {train(3, 0, true)}},
        {"power/set", "OFF", {kStop}},
    };
    std::vector<uint32_t> expected;
    for (const Good &g : good) {
        client.publish(kPrefix + g.topic, g.payload);
        expected.insert(expected.end(), g.words.begin(), g.words.end());
        std::vector<uint32_t> words = d.waitWords(expected.size());
        ASSERT_EQ(words, expected) << g.topic << " " << g.payload;
    }
    // The first bad one at once (the second on its topic may have taken its place), the last
    // at the latest in the throttle's line.
    EXPECT_TRUE(d.logHas("mqtt: vantro/t/power/set: not ON or OFF: \""));
    EXPECT_TRUE(d.logHas("mqtt: vantro/t/element/5/set: not STRAIGHT, ROUND, GREEN or RED: \"RED\\x00\""));
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(d.words(), expected);
}

// The broker killed: the daemon goes on serving, logs the change once, and on its return
// publishes the whole state again, with what changed meanwhile.
TEST(MqttBridge, ReconnectsAndPublishesTheWholeStateAgain)
{
    Broker broker;
    Daemon d(daemonArgs(broker), Daemon::Wait::Serving);
    ASSERT_TRUE(d.logHas("mqtt: connected to"));
    broker.kill();
    ASSERT_TRUE(d.logHas(": lost: "));
    ASSERT_TRUE(d.logHas("Connection refused (trying again, 1 to 30 s apart)"));
    // Served meanwhile; the change waits.
    Client srcp(d.srcpPort());
    srcp.handshake();
    EXPECT_EQ(srcp.request("SET 1 POWER ON"), "200 OK");
    d.control().command("contact 0 2 on");
    broker.start();
    MqttPeer peer(broker.port(), "vantro/t/#");
    EXPECT_TRUE(peer.waitFor(kPrefix + "contact/2", "ACTIVE"));
    EXPECT_TRUE(peer.waitFor(kPrefix + "power", "ON"));
    EXPECT_TRUE(peer.waitFor(kPrefix + "status", "online"));
    EXPECT_TRUE(peer.waitFor(kPrefix + "train/80/function", "OFF"));
    const std::string log = d.log();
    EXPECT_EQ(count(log, "mqtt: connected to"), 2u) << log;
    EXPECT_EQ(count(log, "Connection refused"), 1u) << log;
    EXPECT_EQ(count(log, ": lost: "), 1u) << log;
}

// A broker that wants a login: the user and password from the file the environment names,
// never in the log; a file every user may read is used and said to be; a wrong password is
// refused once in the log while the daemon serves on.
TEST(MqttBridge, LogsInWithTheCredentialsFile)
{
    Broker broker({"allow_anonymous false", "password_file $DIR/passwd"}, false);
    ASSERT_TRUE(run("/usr/bin/mosquitto_passwd", {"-c", "-b", broker.dir() + "/passwd", "vantrod", "s3cret"}, "/"));
    broker.start();
    const std::string dir = broker.dir();
    struct Case {
        std::string text;
        mode_t mode;
        bool connects, warned;
    };
    const std::vector<Case> cases{
        {"# the broker's login\nuser=vantrod\npassword=s3cret\n", 0600, true, false},
        {"user=vantrod\r\npassword=s3cret\r\n", 0644, true, true},
        {"user=vantrod\npassword=wrong\n", 0640, false, false},
    };
    for (const Case &c : cases) {
        setenv("VANTROD_MQTT_CREDENTIALS", writeFile(dir, "credentials", c.text, c.mode).c_str(), 1);
        Daemon d(daemonArgs(broker), Daemon::Wait::Serving);
        unsetenv("VANTROD_MQTT_CREDENTIALS");
        if (c.connects) {
            EXPECT_TRUE(d.logHas("mqtt: connected to"));
        } else {
            EXPECT_TRUE(d.logHas(": refused: Connection Refused: not authorised."));
            Client srcp(d.srcpPort());
            EXPECT_NE(srcp.readRaw().find("SRCP 0.8.4"), std::string::npos);
        }
        EXPECT_EQ(d.log().find("can be read or changed by every user") != std::string::npos, c.warned);
        EXPECT_EQ(d.stop(), 0);
        const std::string log = d.log();
        EXPECT_EQ(log.find("s3cret"), std::string::npos);
        EXPECT_EQ(log.find("wrong"), std::string::npos);
        EXPECT_LE(count(log, "refused: "), 1u) << log;
    }
    // A file that does not parse is an error at the start.
    setenv("VANTROD_MQTT_CREDENTIALS", writeFile(dir, "credentials", "vantrod:s3cret\n").c_str(), 1);
    Daemon bad(daemonArgs(broker), Daemon::Wait::Started);
    unsetenv("VANTROD_MQTT_CREDENTIALS");
    EXPECT_EQ(bad.wait(), 1);
    EXPECT_NE(bad.log().find("error: mqtt: the credentials: " + dir + "/credentials:1: not user=NAME or password=SECRET"),
              std::string::npos)
        << bad.log();
    EXPECT_EQ(bad.log().find("s3cret"), std::string::npos);
}

// mqtts with a test CA made at test time; a broker whose certificate another CA signed is
// not trusted.
TEST(MqttBridge, ConnectsOverTlsWithTheGivenCa)
{
    Broker broker({"cafile $DIR/ca.crt", "certfile $DIR/server.crt", "keyfile $DIR/server.key",
                   "require_certificate false"},
                  false);
    const std::string &dir = broker.dir();
    for (const std::string ca : {"ca", "other"})
        ASSERT_TRUE(run("/usr/bin/openssl", {"req", "-new", "-x509", "-days", "2", "-nodes", "-subj",
                                             "/CN=vantrod-test-" + ca, "-keyout", ca + ".key", "-out", ca + ".crt"},
                        dir));
    ASSERT_TRUE(run("/usr/bin/openssl", {"genrsa", "-out", "server.key", "2048"}, dir));
    ASSERT_TRUE(run("/usr/bin/openssl", {"req", "-new", "-key", "server.key", "-subj", "/CN=localhost", "-out",
                                         "server.csr"},
                    dir));
    writeFile(dir, "san.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n", 0644);
    ASSERT_TRUE(run("/usr/bin/openssl", {"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                                         "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out", "server.crt"},
                    dir));
    broker.start();
    // By address, which the certificate names too: "localhost" may be ::1 first where the
    // hosts file says so, and the broker listens on 127.0.0.1 alone.
    const std::string url = "mqtts://127.0.0.1:" + std::to_string(broker.port());
    {
        Daemon d({"--mqtt", url, "--mqtt-ca", dir + "/ca.crt", "--name", "t"}, Daemon::Wait::Serving);
        EXPECT_TRUE(d.logHas("mqtt: connected to 127.0.0.1:" + std::to_string(broker.port())));
        MqttPeer peer(broker.port(), kPrefix + "status", dir + "/ca.crt");
        EXPECT_TRUE(peer.waitFor(kPrefix + "status", "online"));
        EXPECT_EQ(d.stop(), 0);
    }
    Daemon untrusted({"--mqtt", url, "--mqtt-ca", dir + "/other.crt", "--name", "u"}, Daemon::Wait::Serving);
    EXPECT_TRUE(untrusted.logHas("mqtt: 127.0.0.1:" + std::to_string(broker.port()) + ": "));
    EXPECT_EQ(untrusted.log().find("mqtt: connected"), std::string::npos);
}

// 10,000 commands on the set topics at once, a fifth of them bad: the line takes what its
// queue holds, the log stays short, and SRCP and the web panel answer meanwhile and after.
TEST(MqttBridge, AFloodOfCommandsStaysBounded)
{
    Broker broker;
    Daemon d(daemonArgs(broker, {"--http", "127.0.0.1:0"}), Daemon::Wait::Serving);
    ASSERT_TRUE(d.logHas("mqtt: connected to"));
    MqttPeer flood(broker.port(), "");
    Client srcp(d.srcpPort());
    srcp.handshake();
    for (int i = 0; i < 10000; ++i) {
        const int n = i % 255 + 1;
        if (i % 5 == 4)
            flood.send(kPrefix + "train/" + std::to_string(n) + "/speed/set", "fast");
        else if (i % 2 == 0)
            flood.send(kPrefix + "element/" + std::to_string(n) + "/set", i % 4 == 0 ? "RED" : "GREEN");
        else
            flood.send(kPrefix + "train/" + std::to_string(i % 80 + 1) + "/speed/set", std::to_string(i % 15));
        if (i % 2000 == 0) {
            EXPECT_EQ(srcp.request("GET 1 POWER").substr(0, 3), "416");
        }
    }
    ASSERT_TRUE(flood.waitSent());
    EXPECT_EQ(request(d.httpPort(), "GET", "/api/state").status, 200);
    // A command after the flood still reaches the line.
    MqttPeer watcher(broker.port(), kPrefix + "power");
    flood.publish(kPrefix + "power/set", "OFF");
    EXPECT_TRUE(watcher.waitFor(kPrefix + "power", "OFF"));
    EXPECT_EQ(d.stop(), 0);
    const std::string log = d.log();
    EXPECT_LE(count(log, "mqtt:"), 40u) << log;
}
