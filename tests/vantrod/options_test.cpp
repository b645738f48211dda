// The command line: the listen address, and what a listen address beyond loopback needs.

#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vantrod;
namespace ip = boost::asio::ip;

namespace {

TEST(Options, ListenAddress)
{
    struct Row {
        const char *text;
        bool ok;
        const char *address;
        unsigned short port;
    } rows[] = {
        {"127.0.0.1:4303", true, "127.0.0.1", 4303}, {"0.0.0.0:0", true, "0.0.0.0", 0},
        {"[::1]:4303", true, "::1", 4303},           {"localhost:12", true, "127.0.0.1", 12},
        {"127.0.0.1:65536", false, "", 0},            {"127.0.0.1", false, "", 0},
        {":4303", false, "", 0},                      {"::1:4303", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},               {"example.org:4303", false, "", 0},
        {"127.0.0.1:+80", false, "", 0},              {"127.0.0.1: 80", false, "", 0},
        {"127.0.0.1:99999999999999999999", false, "", 0},
    };
    for (const Row &r : rows) {
        ip::tcp::endpoint e;
        ASSERT_EQ(parseEndpoint(r.text, e), r.ok) << r.text;
        // The endpoint is looked at only after a successful parse; the address and port in the
        // refused rows are fillers that nothing compares.
        if (r.ok) {
            EXPECT_EQ(e.address().to_string(), r.address);
            EXPECT_EQ(e.port(), r.port);
        }
    }
}

TEST(Options, BeyondLoopbackNeedsAllow)
{
    // The arguments are taken by value because argv needs writable char pointers, and this copy
    // keeps the strings alive until parseOptions returns.
    auto parse = [](std::vector<std::string> args, std::string *message) {
        std::vector<char *> argv;
        // The program name goes in before any pointer is taken: inserting at the front moves the
        // strings, and pointers collected earlier would no longer match them.
        args.insert(args.begin(), "vantrod");
        for (auto &a : args)
            argv.push_back(a.data());
        // As in main, argv ends with a null pointer that argc does not count, which is why argc
        // comes from args and not from argv.
        argv.push_back(nullptr);
        // Fresh options for each call, so that an --allow given in one case cannot let a later one
        // pass.
        Options o;
        return parseOptions(static_cast<int>(args.size()), argv.data(), o, message);
    };
    std::string message;
    EXPECT_EQ(parse({"--srcp", "0.0.0.0:4303"}, &message), Parse::Error);
    EXPECT_NE(message.find("needs --allow"), std::string::npos);
    EXPECT_EQ(parse({"--srcp", "0.0.0.0:4303", "--allow", "192.168.0.0/16"}, &message), Parse::Run);
    EXPECT_EQ(parse({"-c", "17"}, &message), Parse::Error);
    EXPECT_EQ(parse({"-c", "16", "-a", "2f8", "-p", "70"}, &message), Parse::Run);
    EXPECT_EQ(parse({"-h"}, &message), Parse::Help);
    EXPECT_EQ(parse({"extra"}, &message), Parse::Error);
    // Numbers are digits only: no sign, no blank.
    struct Row {
        // Each row needs at least two arguments, as the failure text below reads args[0] and
        // args[1].
        std::vector<std::string> args;
        Parse result;
    } rows[] = {
        {{"-c", "+4"}, Parse::Error},
        {{"-c", " 4"}, Parse::Error},
        {{"-a", "+3f8"}, Parse::Error},
        {{"-p", "-0"}, Parse::Error},
        {{"--max-srcp", "0"}, Parse::Error},
        {{"--max-srcp", "100001"}, Parse::Error},
        {{"--max-srcp", "10", "--max-http", "1"}, Parse::Run},
        {{"--max-http", "-1"}, Parse::Error},
        {{"--handshake-timeout", "0"}, Parse::Run},
        {{"--handshake-timeout", "1.5"}, Parse::Error},
        {{"--handshake-timeout", "86401"}, Parse::Error},
        // -a takes its hexadecimal digits with or without 0x in front, and never 0.
        {{"-a", "0x3f8"}, Parse::Run},
        {{"-a", "0X2F8"}, Parse::Run},
        {{"-a", "0x"}, Parse::Error},
        {{"-a", "0x-3f8"}, Parse::Error},
        {{"-a", "0x0"}, Parse::Error},
        {{"-a", "ffffffff"}, Parse::Run},
        {{"-a", "100000000"}, Parse::Error},
        {{"--srcp", "127.0.0.1:65535"}, Parse::Run},
        {{"--srcp", "127.0.0.1:65536"}, Parse::Error},
        {{"--srcp", "127.0.0.1:+80"}, Parse::Error},
        {{"--http", "127.0.0.1: 80"}, Parse::Error},
        {{"--http", "127.0.0.1:"}, Parse::Error},
    };
    for (const Row &r : rows)
        EXPECT_EQ(parse(r.args, &message), r.result) << r.args[0] << " " << r.args[1];
}

// The topic set and Home Assistant's discovery: each with --mqtt, the channel with JMRI's set,
// the discovery prefix with the discovery.
TEST(Options, TopicSetsAndDiscovery)
{
    // A row states only what differs from the defaults, which are themselves the values expected
    // when an option is not given. The fields are filled by position, so a row that expects
    // discovery has to spell out topics, channel and prefix before it.
    struct Row {
        std::vector<std::string> args;
        std::string error;  // "" when it runs
        std::string topics = "vantro", channel = "", discoveryPrefix = "homeassistant";
        bool discovery = false;
    } rows[] = {
        {{}, ""},
        {{"--mqtt-topics", "jmri"}, "the --mqtt-... options need --mqtt"},
        {{"--mqtt-discovery"}, "the --mqtt-... options need --mqtt"},
        {{"--mqtt", "mqtt://b", "--mqtt-topics", "jmri"}, "", "jmri"},
        {{"--mqtt", "mqtt://b", "--mqtt-topics", "vantro"}, ""},
        {{"--mqtt", "mqtt://b", "--mqtt-topics", "JMRI"}, "invalid --mqtt-topics (vantro or jmri): JMRI"},
        {{"--mqtt", "mqtt://b", "--mqtt-topics", "jmri", "--mqtt-channel", "/trains/"}, "", "jmri", "/trains/"},
        {{"--mqtt", "mqtt://b", "--mqtt-topics", "jmri", "--mqtt-channel", ""}, "", "jmri"},
        {{"--mqtt", "mqtt://b", "--mqtt-channel", "mytrains/"}, "--mqtt-channel needs --mqtt-topics jmri"},
        {{"--mqtt", "mqtt://b", "--mqtt-topics", "jmri", "--mqtt-channel", "a/+/"},
         "invalid --mqtt-channel (0-200 bytes, no + or #): a/+/"},
        {{"--mqtt", "mqtt://b", "--mqtt-topics", "jmri", "--mqtt-channel", "#"},
         "invalid --mqtt-channel (0-200 bytes, no + or #): #"},
        {{"--mqtt", "mqtt://b", "--mqtt-topics", "jmri", "--mqtt-channel", std::string(201, 'c')},
         "invalid --mqtt-channel (0-200 bytes, no + or #): " + std::string(201, 'c')},
        {{"--mqtt", "mqtt://b", "--mqtt-discovery"}, "", "vantro", "", "homeassistant", true},
        {{"--mqtt", "mqtt://b", "--mqtt-discovery", "--mqtt-discovery-prefix", "ha/x"}, "", "vantro", "", "ha/x", true},
        {{"--mqtt", "mqtt://b", "--mqtt-discovery-prefix", "ha"}, "--mqtt-discovery-prefix needs --mqtt-discovery"},
        {{"--mqtt", "mqtt://b", "--mqtt-discovery", "--mqtt-discovery-prefix", "ha/"},
         "invalid --mqtt-discovery-prefix (1-200 bytes, no + or #, no empty level): ha/"},
        {{"--mqtt", "mqtt://b", "--mqtt-discovery", "--mqtt-discovery-prefix", "ha/+"},
         "invalid --mqtt-discovery-prefix (1-200 bytes, no + or #, no empty level): ha/+"},
        {{"--mqtt", "mqtt://b", "--mqtt-discovery", "--mqtt-discovery-prefix", ""},
         "invalid --mqtt-discovery-prefix (1-200 bytes, no + or #, no empty level): "},
    };
    for (const Row &r : rows) {
        // Copied since the rows are const while argv needs writable strings.
        std::vector<std::string> args = r.args;
        args.insert(args.begin(), "vantrod");
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        Options o;
        // Declared inside the loop so that it starts empty: a row that runs expects it still
        // empty, and an earlier row's error would break that.
        std::string message;
        const Parse result = parseOptions(static_cast<int>(args.size()), argv.data(), o, &message);
        // The last argument is mostly the value under test and tells the rows apart; the row
        // without arguments has only the program name here and shows nothing.
        const std::string shown = args.size() > 1 ? args.back() : "";
        EXPECT_EQ(result, r.error.empty() ? Parse::Run : Parse::Error) << shown;
        // Compared whole, so a changed wording in the parser fails here. It also fixes which
        // complaint wins: --mqtt-topics jmri without --mqtt is told of the missing --mqtt, though
        // its value is a valid one.
        EXPECT_EQ(message, r.error) << shown;
        // After an error the options are not looked at, so nothing is promised about what a failed
        // parse leaves in them.
        if (!r.error.empty())
            continue;
        EXPECT_EQ(o.mqttTopics, r.topics) << shown;
        // The channel is kept as given, slashes included: /trains/ comes back as /trains/, and an
        // empty one is valid, unlike an empty discovery prefix.
        EXPECT_EQ(o.mqttChannel, r.channel) << shown;
        EXPECT_EQ(o.mqttDiscovery, r.discovery) << shown;
        EXPECT_EQ(o.mqttDiscoveryPrefix, r.discoveryPrefix) << shown;
    }
}

} // namespace
