// The bridge's bounded queues and its credentials file.
#include "mqtt/credentials.h"
#include "mqtt/inbox.h"
#include "mqtt/outbox.h"
#include "options.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

using namespace vantrod::mqtt;

namespace {

std::string drain(Outbox &o)
{
    std::string out;
    while (!o.empty()) {
        const Message m = o.take();
        out += m.topic + "=" + m.payload + " ";
    }
    return out;
}

} // namespace

TEST(Outbox, InOrderWhileConnectedTheNewestOnlyWhileWaitingOrBeyondTheBound)
{
    Outbox o(4);
    o.add({"a", "1"}, false);
    o.add({"b", "1"}, false);
    o.add({"a", "2"}, false);
    EXPECT_EQ(drain(o), "a=1 b=1 a=2 ");
    // Waiting for the broker: one per topic, in the first one's place.
    o.add({"a", "1"}, true);
    o.add({"b", "1"}, true);
    o.add({"a", "2"}, true);
    EXPECT_EQ(drain(o), "a=2 b=1 ");
    EXPECT_EQ(o.takeSuperseded(), 1u);
    // Beyond the bound the queue collapses to the newest of each topic.
    for (int i = 0; i < 5; ++i)
        o.add({i % 2 ? "odd" : "even", std::to_string(i)}, false);
    EXPECT_EQ(o.size(), 2u);
    o.add({"c", "x"}, false);
    EXPECT_EQ(drain(o), "even=4 odd=3 c=x ");
    EXPECT_EQ(o.takeSuperseded(), 3u);
    // A topic taken and queued again goes at the end.
    o.add({"a", "1"}, true);
    o.add({"b", "1"}, true);
    EXPECT_EQ(o.take().payload, "1");
    o.add({"a", "3"}, true);
    o.add({"b", "2"}, true);
    EXPECT_EQ(drain(o), "b=2 a=3 ");
}

TEST(Inbox, NewestPerTopicBoundedInTopicsAndSize)
{
    Inbox in;
    EXPECT_TRUE(in.put({"a", "1", false}));   // wakes the loop
    EXPECT_FALSE(in.put({"b", "1", true}));   // already woken
    EXPECT_FALSE(in.put({"a", "2", false}));  // takes a's place
    EXPECT_FALSE(in.put({"c", std::string(Inbox::kMaxPayload + 1, 'x'), false}));
    bool more = true;
    std::vector<Received> got = in.take(10, &more);
    EXPECT_FALSE(more);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].topic + got[0].payload + got[1].topic + got[1].payload, "a2b1");
    EXPECT_TRUE(got[1].retain);
    EXPECT_TRUE(in.put({"a", "3", false}));  // empty again: wakes again
    for (size_t i = 0; i < Inbox::kTopics + 10; ++i)
        in.put({"t" + std::to_string(i), "x", false});
    size_t full = 0, tooLong = 0;
    in.takeDropped(&full, &tooLong);
    EXPECT_EQ(full, 11u);  // a's place counts
    EXPECT_EQ(tooLong, 1u);
    got = in.take(Inbox::kTopics / 2, &more);
    EXPECT_TRUE(more);
    EXPECT_EQ(got.size() + in.take(Inbox::kTopics, &more).size(), Inbox::kTopics);
    EXPECT_FALSE(more);
}

TEST(Credentials, ReadsUserAndPasswordAndSaysWhenEveryoneMayReadThem)
{
    char dir[] = "/tmp/vantro-credentials-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/c";
    struct Row {
        std::string text;
        mode_t mode;
        std::string outcome;  // user|password, or the error
        bool warned;
    };
    const std::vector<Row> rows{
        {"user=vantrod\npassword=s3 cret=\n", 0600, "vantrod|s3 cret=", false},
        {"# login\n\nuser=vantrod\r\npassword=\r\n", 0644, "vantrod|", true},
        {"user=vantrod", 0602, "vantrod|", true},
        {"password=x\n", 0600, path + ": no user=NAME", false},
        {"user=a\nuser=b\n", 0600, path + ":2: user given twice", false},
        {"user a\n", 0600, path + ":1: not user=NAME or password=SECRET", false},
        {" user=a\n", 0600, path + ":1: not user=NAME or password=SECRET", false},
        {std::string(5000, '#'), 0600, path + ": not a regular file of at most 4096 bytes", false},
    };
    for (const Row &r : rows) {
        std::ofstream(path) << r.text;
        chmod(path.c_str(), r.mode);
        Credentials c;
        std::string error, warning;
        const bool ok = readCredentials(path, c, &error, &warning);
        EXPECT_EQ(ok ? c.user + "|" + c.password : error, r.outcome) << r.text;
        EXPECT_EQ(!warning.empty(), r.warned) << r.text;
        EXPECT_EQ(error.find("s3"), std::string::npos);
    }
    Credentials c;
    std::string error, warning;
    EXPECT_FALSE(readCredentials(std::string(dir) + "/none", c, &error, &warning));
    EXPECT_EQ(error, std::string(dir) + "/none: No such file or directory");
    unlink(path.c_str());
    rmdir(dir);
}

TEST(MqttOptions, TheBrokerUrlAndPrefix)
{
    const std::vector<std::tuple<std::string, std::string>> urls{
        {"mqtt://broker", "broker 1883 plain"},
        {"mqtt://broker.lan:1884", "broker.lan 1884 plain"},
        {"mqtts://10.0.0.1", "10.0.0.1 8883 tls"},
        {"mqtts://[::1]:8884/", "::1 8884 tls"},
        {"mqtt://[::1]", "::1 1883 plain"},
        {"mqtt://", "bad"},
        {"mqtt://host:", "bad"},
        {"mqtt://host:0", "bad"},
        {"mqtt://host:65536", "bad"},
        {"mqtt://user:pw@host", "bad"},
        {"mqtt://host/path", "bad"},
        {"mqtt://[nothost]:1", "bad"},
        {"http://host", "bad"},
        {"host:1883", "bad"},
    };
    for (const auto &[url, expected] : urls) {
        vantrod::Options o;
        const bool ok = vantrod::parseBrokerUrl(url, o);
        EXPECT_EQ(ok ? o.mqttHost + " " + std::to_string(o.mqttPort) + (o.mqttTls ? " tls" : " plain") : "bad",
                  expected)
            << url;
    }
    for (const char *good : {"vantro/layout", "a", "a b/c"})
        EXPECT_TRUE(vantrod::validTopicPrefix(good)) << good;
    for (const char *bad : {"", "/a", "a/", "a//b", "a/+/b", "a/#"})
        EXPECT_FALSE(vantrod::validTopicPrefix(bad)) << bad;
    auto parse = [](std::vector<std::string> args) {
        std::vector<char *> argv{const_cast<char *>("vantrod")};
        for (std::string &a : args)
            argv.push_back(a.data());
        vantrod::Options o;
        std::string message;
        return vantrod::parseOptions(static_cast<int>(argv.size()), argv.data(), o, &message) == vantrod::Parse::Run
                   ? std::string("run")
                   : message;
    };
    EXPECT_EQ(parse({"--mqtt", "mqtts://h", "--mqtt-ca", "/c", "--mqtt-cert", "/a", "--mqtt-key", "/b"}), "run");
    EXPECT_EQ(parse({"--mqtt-prefix", "x"}), "the --mqtt-... options need --mqtt");
    EXPECT_EQ(parse({"--mqtt", "mqtt://h", "--mqtt-ca", "/c"}),
              "--mqtt-ca, --mqtt-cert and --mqtt-key need an mqtts:// broker");
    EXPECT_EQ(parse({"--mqtt", "mqtts://h", "--mqtt-cert", "/a"}), "--mqtt-cert and --mqtt-key go together");
    EXPECT_EQ(parse({"--mqtt", "mqtt://h", "--mqtt-client-id", "a b"}),
              "invalid --mqtt-client-id (1-64 letters, digits, - _ .): a b");
    EXPECT_EQ(parse({"--mqtt", "mqtt://h", "--mqtt-prefix", "a/#"}),
              "invalid --mqtt-prefix (1-200 bytes, no + or #, no empty level): a/#");
}
