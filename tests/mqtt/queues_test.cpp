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

// Empties the queue through take(), so the string shows both the order and what was merged; each
// message ends in a space, the last one too.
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
    // The bound is 4 messages. The flag given to add() says whether the queue is waiting for the
    // broker; with false, both messages on "a" are kept.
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
    // Only a=1 was replaced, by a=2. Reading the count also resets it, which the 3 further down
    // relies on.
    EXPECT_EQ(o.takeSuperseded(), 1u);
    // Beyond the bound the queue collapses to the newest of each topic.
    for (int i = 0; i < 5; ++i)
        o.add({i % 2 ? "odd" : "even", std::to_string(i)}, false);
    // The fifth message exceeds the bound of 4: of 0 to 4, only even=4 and odd=3 remain, and the
    // other three count as superseded.
    EXPECT_EQ(o.size(), 2u);
    o.add({"c", "x"}, false);
    EXPECT_EQ(drain(o), "even=4 odd=3 c=x ");
    EXPECT_EQ(o.takeSuperseded(), 3u);
    // A topic taken and queued again goes at the end.
    o.add({"a", "1"}, true);
    o.add({"b", "1"}, true);
    EXPECT_EQ(o.take().payload, "1");
    o.add({"a", "3"}, true);
    // b=1 is still queued, so b=2 takes its place at the front, while a=3 went behind it because
    // the earlier "a" had already left.
    o.add({"b", "2"}, true);
    EXPECT_EQ(drain(o), "b=2 a=3 ");
}

namespace {

// Marks a retained message with "(r)". The more flag is dropped here; tests that need it call
// take() themselves.
std::string taken(Inbox &in, size_t most = 10000)
{
    bool more = false;
    std::string out;
    for (const Received &r : in.take(most, &more))
        out += r.topic + "=" + r.payload + (r.retain ? "(r) " : " ");
    return out;
}

} // namespace

// In the order they came, a few per topic (a bad payload or an echo after a command does not
// take its place), beyond that the newest in the last one's place.
TEST(Inbox, AFewPerTopicInOrderBoundedInMessagesAndSize)
{
    Inbox in;
    // put() returns true only when the inbox was empty before, so one wake-up covers everything
    // queued until the next take.
    EXPECT_TRUE(in.put({"a", "ON", false}));   // wakes the loop
    EXPECT_FALSE(in.put({"b", "1", true}));    // already woken
    EXPECT_FALSE(in.put({"a", "bad", false}));
    // One byte over the limit: it is not queued, and shows up later as the single tooLong.
    EXPECT_FALSE(in.put({"c", std::string(Inbox::kMaxPayload + 1, 'x'), false}));
    EXPECT_EQ(taken(in), "a=ON b=1(r) a=bad ");
    EXPECT_TRUE(in.put({"a", "1", false}));  // empty again: wakes again
    for (int i = 2; i <= 6; ++i)
        in.put({"a", std::to_string(i), false});
    // A topic holds four messages: 1, 2 and 3 stay, and 4, 5 and 6 each overwrite the last place.
    // These replacements are not counted as full, as the 10 below shows.
    EXPECT_EQ(taken(in), "a=1 a=2 a=3 a=6 ");
    // The bound counts messages, whatever their topics.
    for (size_t i = 0; i < Inbox::kMessages + 10; ++i)
        in.put({"t" + std::to_string(i % (Inbox::kMessages / 2)), "x", false});
    size_t full = 0, tooLong = 0;
    in.takeDropped(&full, &tooLong);
    // With kMessages / 2 topics, the first kMessages puts leave two on each. That is under the
    // limit per topic, so the ten refused were stopped by the total alone.
    EXPECT_EQ(full, 10u);
    EXPECT_EQ(tooLong, 1u);
    bool more = false;
    EXPECT_EQ(in.take(Inbox::kMessages / 2, &more).size(), Inbox::kMessages / 2);
    EXPECT_TRUE(more);
    EXPECT_EQ(in.take(Inbox::kMessages, &more).size(), Inbox::kMessages / 2);
    EXPECT_FALSE(more);
}

// A flood of other topics leaves room for the stop topics, a few on each, and takes none of
// theirs; they keep their place in the order.
TEST(Inbox, TheStopTopicsAlwaysHaveRoom)
{
    Inbox in({"p/power/set", "p/train/1/direction/set"});
    in.put({"p/element/1/set", "RED", false});
    // Each topic here is different, so only the total bound applies. The message on element 1
    // already holds one of the 1,024 places, leaving 1,023 for the flood.
    for (size_t i = 0; i < 2 * Inbox::kMessages; ++i)
        in.put({"p/element/" + std::to_string(1000 + i) + "/set", "RED", false});
    in.put({"p/power/set", "OFF", false});
    in.put({"p/train/1/direction/set", "STOP", false});
    // The stop topics have the same limit of four: OFF, junk0 and junk1 stay, and junk2 to junk5
    // take turns in the last place.
    for (int i = 0; i < 6; ++i)
        in.put({"p/power/set", "junk" + std::to_string(i), false});
    size_t full = 0, tooLong = 0;
    in.takeDropped(&full, &tooLong);
    EXPECT_EQ(full, Inbox::kMessages + 1);  // 1,023 of the flood were taken
    EXPECT_EQ(taken(in, 1), "p/element/1/set=RED ");
    bool more = false;
    std::vector<Received> rest = in.take(10000, &more);
    // The 1,023 left of the flood after the first take, plus four on power and one on direction:
    // the stop topics' messages come on top of kMessages.
    ASSERT_EQ(rest.size(), Inbox::kMessages - 1 + 5);
    std::string tail;
    for (size_t i = Inbox::kMessages - 1; i < rest.size(); ++i)
        tail += rest[i].topic + "=" + rest[i].payload + " ";
    EXPECT_EQ(tail, "p/power/set=OFF p/train/1/direction/set=STOP p/power/set=junk0 p/power/set=junk1 "
                    "p/power/set=junk5 ");
    // Taken: room again for the others.
    EXPECT_TRUE(in.put({"p/element/2/set", "RED", false}));
    // The earlier call reset the counters, so 0 here means that nothing was refused since.
    in.takeDropped(&full, &tooLong);
    EXPECT_EQ(full, 0u);
}

TEST(Credentials, ReadsUserAndPasswordAndSaysWhenEveryoneMayReadThem)
{
    // A writable array, because mkdtemp() replaces the X's in place.
    char dir[] = "/tmp/vantro-credentials-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/c";
    struct Row {
        std::string text;
        mode_t mode;
        std::string outcome;  // user|password, or the error
        bool warned;
    };
    // The rows also fix the finer points of parsing: the value runs from the first "=" to the end
    // of the line, so "s3 cret=" keeps its space and its "="; a "\r" before the newline is
    // dropped; the last line needs no newline; an empty password is accepted, a missing user is
    // not; a space before the key is an error. Mode 0602 warns as well, though it lets others
    // write and not read.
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
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // it is read back.
        std::ofstream(path) << r.text;
        // Set for each row, since rewriting an existing file keeps the mode of the row before.
        // Every mode leaves the owner write access, which the next row needs.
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
    // The file goes first, as rmdir() removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir);
}

TEST(MqttOptions, TheBrokerUrlAndPrefix)
{
    // Expected is "host port tls" or "host port plain". Without a port it is 1883 for mqtt and
    // 8883 for mqtts; the brackets of an IPv6 address are not part of the host; a lone "/" at the
    // end is accepted, but a longer path is not. Ports 0 and 65536 lie just outside the range.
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
    // Each of these has an empty level or a wildcard: "/a" starts with an empty level, "a/" ends
    // with one, and "a//b" has one in the middle.
    for (const char *bad : {"", "/a", "a/", "a//b", "a/+/b", "a/#"})
        EXPECT_FALSE(vantrod::validTopicPrefix(bad)) << bad;
    // Gives "run" or the parser's message, so one comparison covers both results. args is taken by
    // value because argv points into its strings, which must outlive the call.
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
    // The space makes this client id invalid, though a prefix may contain one, as "a b/c" above
    // shows.
    EXPECT_EQ(parse({"--mqtt", "mqtt://h", "--mqtt-client-id", "a b"}),
              "invalid --mqtt-client-id (1-64 letters, digits, - _ .): a b");
    EXPECT_EQ(parse({"--mqtt", "mqtt://h", "--mqtt-prefix", "a/#"}),
              "invalid --mqtt-prefix (1-200 bytes, no + or #, no empty level): a/#");
}
