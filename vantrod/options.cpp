/*
 * Turns the command line into Options and refuses what cannot work. parseOptions() walks the
 * arguments once, hands the structured values to the parse and valid helpers, and stops at the
 * first bad one with a message. Defaults that hang on other options, and the rules between
 * options, wait until the walk is over, so they hold whatever the order of the arguments. On Error
 * or Help the options may already be partly overwritten; they are complete only on Run.
 */
#include "options.h"

#include "bounded_number.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <iostream>

namespace vantrod {

namespace ip = boost::asio::ip;

namespace {

// -a as it always was taken: hexadecimal digits, with or without 0x in front.
const char *withoutHexPrefix(const char *text)
{
    // text[1] is read only after a '0', so an empty string is not read past its end. "0x3f8" and
    // "3f8" both come out as "3f8".
    return text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? text + 2 : text;
}

} // namespace

// Splits the text into host and port and writes out only once both have passed, so a refused text
// leaves the old endpoint in place. No name is looked up: apart from localhost the host must be a
// numeric address.
bool parseEndpoint(const std::string &text, ip::tcp::endpoint &out)
{
    // The last colon is the one before the port; an IPv6 address has others of its own.
    // "[::1]:4303" splits into "[::1]" and "4303".
    size_t colon = text.rfind(':');
    // A colon at position 0 means there is no host, as in ":4303"; the port alone is not enough.
    if (colon == std::string::npos || colon == 0)
        return false;
    std::string host = text.substr(0, colon);
    unsigned long port;
    // The upper bound is what lets the port be cast to unsigned short below without losing bits.
    // Port 0 is let through: for a listening socket it means any free port.
    if (!vantro::readBounded(text.c_str() + colon + 1, 0, 65535, port))
        return false;
    // Only the bracketed form is read as IPv6, and the brackets go because make_address_v6 wants
    // the bare address. Without them "::1:4303" leaves the host "::1", which then fails as an IPv4
    // address.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        // With an error_code, make_address_v6 reports bad text through ec instead of throwing.
        boost::system::error_code ec;
        ip::address_v6 a = ip::make_address_v6(host, ec);
        if (ec)
            return false;
        out = ip::tcp::endpoint(a, static_cast<unsigned short>(port));
        return true;
    }
    // Fixed to the IPv4 loopback without asking a resolver, so the result does not hang on the
    // machine's hosts file.
    if (host == "localhost")
        host = "127.0.0.1";
    boost::system::error_code ec;
    ip::address_v4 a = ip::make_address_v4(host, ec);
    if (ec)
        return false;
    out = ip::tcp::endpoint(a, static_cast<unsigned short>(port));
    return true;
}

// Works on local copies and sets the broker fields together at the end: a refused URL changes
// nothing, and a repeated --mqtt replaces host, port and TLS as one.
bool parseBrokerUrl(const std::string &text, Options &options)
{
    bool tls;
    std::string rest;
    // The two schemes cannot be mixed up: at index 4 one has ':' and the other 's'. A text shorter
    // than the scheme simply compares unequal.
    if (text.compare(0, 7, "mqtt://") == 0) {
        tls = false;
        rest = text.substr(7);
    } else if (text.compare(0, 8, "mqtts://") == 0) {
        tls = true;
        rest = text.substr(8);
    } else {
        return false;
    }
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    std::string host;
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos)
            return false;
        // For "[::1]:1884" close is 4, so the host is the 3 characters from index 1, "::1", and
        // the port starts at close + 2, index 6: "1884".
        host = rest.substr(1, close - 1);
        boost::system::error_code ec;
        // Called only for its verdict in ec. The options keep the host as text, without brackets.
        ip::make_address_v6(host, ec);
        if (ec)
            return false;
        // After the bracket comes either the end of the text or a colon and the port; "[::1]x" is
        // refused.
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':')
                return false;
            port = rest.substr(close + 2);
        }
    } else {
        // Outside brackets the first colon ends the host. Without one, find gives npos and substr
        // takes the whole rest.
        const size_t colon = rest.find(':');
        host = rest.substr(0, colon);
        if (colon != std::string::npos)
            port = rest.substr(colon + 1);
        // A host name's or an IPv4 address's letters only: nothing else reaches the resolver.
        if (host.size() > 253 || std::any_of(host.begin(), host.end(), [](char ch) {
                // The cast is needed because isalnum is undefined for a negative char. As '@' is
                // not among the letters, "user@broker" is refused here.
                return !std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-' && ch != '_';
            }))
            return false;
    }
    if (host.empty())
        return false;
    unsigned long number = tls ? 8883 : 1883;
    if (!port.empty() && !vantro::readBounded(port.c_str(), 1, 65535, number))
        return false;
    if (port.empty() && rest.find(':') != std::string::npos && rest.front() != '[')
        return false;
    options.mqtt = true;
    options.mqttHost = host;
    options.mqttPort = number;
    options.mqttTls = tls;
    return true;
}

// The prefix must be usable with further levels put after it: "vantro/home" passes, while
// "/vantro", "vantro/" and "a//b" each have an empty level and fail. '+' and '#' are MQTT's
// wildcards, which a topic published to may not contain.
bool validTopicPrefix(const std::string &prefix)
{
    // The test for empty has to come first, as front() and back() are undefined on an empty
    // string.
    if (prefix.empty() || prefix.size() > 200 || prefix.front() == '/' || prefix.back() == '/')
        return false;
    if (prefix.find("//") != std::string::npos)
        return false;
    return std::none_of(prefix.begin(), prefix.end(), [](char ch) { return ch == '+' || ch == '#' || ch == '\0'; });
}

// Looser than validTopicPrefix(): empty text and slashes at either end or in a row pass, because
// the channel is joined to the topics exactly as written and may bring its own separator.
bool validChannel(const std::string &channel)
{
    return channel.size() <= 200 && std::none_of(channel.begin(), channel.end(), [](char ch) {
               return ch == '+' || ch == '#' || ch == '\0';
           });
}

// Each case checks its value before it sets a "given" flag. Those flags, and strings that are
// empty unless set, are what the checks after the loop use to tell a given option from a default.
Parse parseOptions(int argc, char **argv, Options &options, std::string *message)
{
    // Long options without a letter get codes from 1000 up, beyond the character codes getopt_long
    // returns for the short ones and its '?' for errors.
    enum { kSrcp = 1000, kAllow, kHttp, kNoHttp, kMaxSrcp, kMaxHttp, kHandshakeTimeout, kLayout, kDebounceActive,
           kDebounceInactive, kDevice, kIdleTimeout, kMaxSrcpPerPeer, kMaxHttpPerPeer, kAllowTerm,
           kWithrottle, kNoWithrottle, kMaxWithrottle, kMaxWithrottlePerPeer, kWithrottleHeartbeat, kName,
           kMqtt, kMqttCa, kMqttCert, kMqttKey, kMqttClientId, kMqttPrefix,
           kMqttTopics, kMqttChannel, kMqttDiscovery, kMqttDiscoveryPrefix };
    // --help shares the code of -h, so both reach one case, and the row of zeros ends the table.
    // GNU getopt also takes a long name cut short if it stays unambiguous, so a new name here can
    // make an abbreviation that worked ambiguous. An exact match such as --mqtt wins over the
    // longer names that begin with it.
    static const option longOptions[] = {
        {"srcp", required_argument, nullptr, kSrcp},
        {"max-srcp", required_argument, nullptr, kMaxSrcp},
        {"max-http", required_argument, nullptr, kMaxHttp},
        {"handshake-timeout", required_argument, nullptr, kHandshakeTimeout},
        {"idle-timeout", required_argument, nullptr, kIdleTimeout},
        {"max-srcp-per-peer", required_argument, nullptr, kMaxSrcpPerPeer},
        {"max-http-per-peer", required_argument, nullptr, kMaxHttpPerPeer},
        {"allow-term", no_argument, nullptr, kAllowTerm},
        {"http", required_argument, nullptr, kHttp},
        {"no-http", no_argument, nullptr, kNoHttp},
        {"allow", required_argument, nullptr, kAllow},
        {"layout", required_argument, nullptr, kLayout},
        {"debounce-active", required_argument, nullptr, kDebounceActive},
        {"debounce-inactive", required_argument, nullptr, kDebounceInactive},
        {"device", required_argument, nullptr, kDevice},
        {"withrottle", required_argument, nullptr, kWithrottle},
        {"no-withrottle", no_argument, nullptr, kNoWithrottle},
        {"max-withrottle", required_argument, nullptr, kMaxWithrottle},
        {"max-withrottle-per-peer", required_argument, nullptr, kMaxWithrottlePerPeer},
        {"withrottle-heartbeat", required_argument, nullptr, kWithrottleHeartbeat},
        {"name", required_argument, nullptr, kName},
        {"mqtt", required_argument, nullptr, kMqtt},
        {"mqtt-ca", required_argument, nullptr, kMqttCa},
        {"mqtt-cert", required_argument, nullptr, kMqttCert},
        {"mqtt-key", required_argument, nullptr, kMqttKey},
        {"mqtt-client-id", required_argument, nullptr, kMqttClientId},
        {"mqtt-prefix", required_argument, nullptr, kMqttPrefix},
        {"mqtt-topics", required_argument, nullptr, kMqttTopics},
        {"mqtt-channel", required_argument, nullptr, kMqttChannel},
        {"mqtt-discovery", no_argument, nullptr, kMqttDiscovery},
        {"mqtt-discovery-prefix", required_argument, nullptr, kMqttDiscoveryPrefix},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    optind = 0;  // GNU getopt: a full restart, also after an earlier scan stopped midway
    // Lets getopt print its own line on an unknown option or a missing value; the default case
    // below relies on it.
    opterr = 1;
    // An int, not a char: it must hold the codes from 1000 up and the -1 that ends the loop.
    int c;
    while ((c = getopt_long(argc, argv, "a:c:p:h", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'a':
            // The 16 at the end is the number base: "3f8" is read as 0x3F8, that is 1016.
            if (!vantro::readBounded(withoutHexPrefix(optarg), 1, 0xFFFFFFFFUL, options.address, 16)) {
                *message = std::string("invalid I/O address: ") + optarg;
                return Parse::Error;
            }
            break;
        case 'c':
            if (!vantro::readBounded(optarg, 1, 16, options.modules)) {
                *message = std::string("invalid number of s88 controllers: ") + optarg;
                return Parse::Error;
            }
            // Without the flag an explicit -c 4 would look the same as the default 4, and could
            // not take precedence over the layout file.
            options.modulesGiven = true;
            break;
        case 'p':
            if (!vantro::readBounded(optarg, 0, 0xFFFFFFFFUL, options.pollInterval)) {
                *message = std::string("invalid polling interval: ") + optarg;
                return Parse::Error;
            }
            break;
        case kSrcp:
            if (!parseEndpoint(optarg, options.srcp)) {
                *message = std::string("invalid --srcp address (ADDR:PORT): ") + optarg;
                return Parse::Error;
            }
            break;
        case kHttp:
            if (!parseEndpoint(optarg, options.http)) {
                *message = std::string("invalid --http address (ADDR:PORT): ") + optarg;
                return Parse::Error;
            }
            // --http and --no-http undo each other and the last one counts: "--no-http --http
            // [::1]:8080" serves the panel.
            options.httpEnabled = true;
            break;
        case kNoHttp:
            options.httpEnabled = false;
            break;
        case kWithrottle:
            if (!parseEndpoint(optarg, options.withrottle)) {
                *message = std::string("invalid --withrottle address (ADDR:PORT): ") + optarg;
                return Parse::Error;
            }
            // Kept apart from withrottleEnabled: this one says that the address was given and must
            // not be derived from the SRCP address after the loop. --no-withrottle leaves it set.
            options.withrottleGiven = true;
            options.withrottleEnabled = true;
            break;
        case kNoWithrottle:
            options.withrottleEnabled = false;
            break;
        case kMaxWithrottle:
            if (!vantro::readBounded(optarg, 1, 10000, options.maxWithrottle)) {
                *message = std::string("invalid --max-withrottle (1-10000): ") + optarg;
                return Parse::Error;
            }
            break;
        case kWithrottleHeartbeat:
            if (!vantro::readBounded(optarg, 1, 180, options.withrottleHeartbeat)) {
                *message = std::string("invalid --withrottle-heartbeat (seconds, 1-180): ") + optarg;
                return Parse::Error;
            }
            break;
        case kName: {
            const std::string name = optarg;
            const bool bad = name.empty() || name.size() > 63 ||
                             std::any_of(name.begin(), name.end(), [](char ch) {
                                 // Without the cast, bytes from 0x80 up would be negative where
                                 // char is signed and count as control characters. UTF-8 names
                                 // therefore pass, but the limit is in bytes: a "ü" takes two of
                                 // the 63.
                                 return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f;
                             });
            if (bad) {
                *message = "invalid --name (1-63 bytes, no control characters): " + name;
                return Parse::Error;
            }
            options.name = name;
            break;
        }
        case kMaxSrcp:
            if (!vantro::readBounded(optarg, 1, 100000, options.maxSrcp)) {
                *message = std::string("invalid --max-srcp (1-100000): ") + optarg;
                return Parse::Error;
            }
            break;
        case kMaxHttp:
            if (!vantro::readBounded(optarg, 1, 100000, options.maxHttp)) {
                *message = std::string("invalid --max-http (1-100000): ") + optarg;
                return Parse::Error;
            }
            break;
        case kHandshakeTimeout:
            // 0 is in range on purpose, here and for --idle-timeout: it switches the timeout off.
            if (!vantro::readBounded(optarg, 0, 86400, options.handshakeTimeout)) {
                *message = std::string("invalid --handshake-timeout (seconds, 0-86400): ") + optarg;
                return Parse::Error;
            }
            break;
        case kIdleTimeout:
            if (!vantro::readBounded(optarg, 0, 604800, options.idleTimeout)) {
                *message = std::string("invalid --idle-timeout (seconds, 0-604800): ") + optarg;
                return Parse::Error;
            }
            break;
        case kMaxSrcpPerPeer:
        case kMaxHttpPerPeer:
        case kMaxWithrottlePerPeer: {
            // The three per-peer options share one check: most refers to the field to fill and
            // name supplies the option's name for the message. The last branch needs no test,
            // since the case labels leave only the WiThrottle option. A fourth label would need
            // its own branch in both.
            unsigned long &most = c == kMaxSrcpPerPeer   ? options.maxSrcpPerPeer
                                  : c == kMaxHttpPerPeer ? options.maxHttpPerPeer
                                                         : options.maxWithrottlePerPeer;
            const char *name = c == kMaxSrcpPerPeer   ? "max-srcp-per-peer"
                               : c == kMaxHttpPerPeer ? "max-http-per-peer"
                                                      : "max-withrottle-per-peer";
            // The lower bound of 1 matters beyond the range: 0 in these fields means "not given"
            // and is replaced by half the total after the loop.
            if (!vantro::readBounded(optarg, 1, 100000, most)) {
                *message = std::string("invalid --") + name + " (1-100000): " + optarg;
                return Parse::Error;
            }
            break;
        }
        case kAllowTerm:
            options.allowTerm = true;
            break;
        case kAllow: {
            std::string bad;
            if (!options.allow.parse(optarg, &bad)) {
                *message = "invalid network in --allow: " + bad;
                return Parse::Error;
            }
            // Set only once the list has parsed; the listen checks after the loop look at this
            // flag and not at the list's contents.
            options.allowGiven = true;
            break;
        }
        case kLayout:
            // An empty name would be indistinguishable from no --layout at all, as "" in the
            // options means none.
            if (*optarg == '\0') {
                *message = "--layout needs a file";
                return Parse::Error;
            }
            options.layout = optarg;
            break;
        case kDebounceActive:
        case kDebounceInactive: {
            // ms refers to the field that belongs to the option, so that both share the range and
            // the message.
            unsigned long &ms = c == kDebounceActive ? options.debounceActive : options.debounceInactive;
            if (!vantro::readBounded(optarg, 0, 60000, ms)) {
                *message = std::string("invalid --") + (c == kDebounceActive ? "debounce-active" : "debounce-inactive") +
                           " (ms, 0-60000): " + optarg;
                return Parse::Error;
            }
            break;
        }
        case kDevice: {
            // The names the platform takes; the platform reads them from VANTRO_DEVICE.
            const std::string device = optarg;
            // "tty:" needs something after it: its size is 4 and fails, "tty:/dev/ttyS0" passes.
            // Otherwise a leading '/' makes it a path. On an empty string device[0] is the
            // terminating NUL, so an empty value is refused like an unknown name.
            const bool tty = device.compare(0, 4, "tty:") == 0 ? device.size() > 4 : device[0] == '/';
            if (device != "sim" && device != "ports" && !tty) {
                *message = "invalid --device (sim, ports, tty:PATH or a path starting with /): " + device;
                return Parse::Error;
            }
            options.device = device;
            break;
        }
        case kMqtt:
            if (!parseBrokerUrl(optarg, options)) {
                *message = std::string("invalid --mqtt (mqtt://HOST[:PORT] or mqtts://HOST[:PORT]): ") + optarg;
                return Parse::Error;
            }
            break;
        case kMqttCa:
        case kMqttCert:
        case kMqttKey: {
            const std::string file = optarg;
            // Must be refused here: the checks after the loop take an empty string as "option not
            // given" and would pass over it.
            if (file.empty()) {
                *message = std::string("invalid --") + (c == kMqttCa ? "mqtt-ca" : c == kMqttCert ? "mqtt-cert" : "mqtt-key") +
                           ": an empty file name";
                return Parse::Error;
            }
            (c == kMqttCa ? options.mqttCa : c == kMqttCert ? options.mqttCert : options.mqttKey) = file;
            break;
        }
        case kMqttClientId: {
            const std::string id = optarg;
            // An empty id is refused because "" in the options selects the default id.
            const bool bad = id.empty() || id.size() > 64 || std::any_of(id.begin(), id.end(), [](char ch) {
                                 return !std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_' &&
                                        ch != '.';
                             });
            if (bad) {
                *message = "invalid --mqtt-client-id (1-64 letters, digits, - _ .): " + id;
                return Parse::Error;
            }
            options.mqttClientId = id;
            break;
        }
        case kMqttPrefix:
            if (!validTopicPrefix(optarg)) {
                *message = std::string("invalid --mqtt-prefix (1-200 bytes, no + or #, no empty level): ") + optarg;
                return Parse::Error;
            }
            options.mqttPrefix = optarg;
            break;
        case kMqttTopics: {
            const std::string topics = optarg;
            // Exact spelling only, as the checks after the loop compare this field with the same
            // two words.
            if (topics != "vantro" && topics != "jmri") {
                *message = "invalid --mqtt-topics (vantro or jmri): " + topics;
                return Parse::Error;
            }
            options.mqttTopics = topics;
            break;
        }
        case kMqttChannel:
            if (!validChannel(optarg)) {
                *message = std::string("invalid --mqtt-channel (0-200 bytes, no + or #): ") + optarg;
                return Parse::Error;
            }
            options.mqttChannel = optarg;
            // The flag is needed because an empty channel is a valid value as well as the default,
            // so the text cannot show whether the option was used.
            options.mqttChannelGiven = true;
            break;
        case kMqttDiscovery:
            options.mqttDiscovery = true;
            break;
        case kMqttDiscoveryPrefix:
            if (!validTopicPrefix(optarg)) {
                *message = std::string("invalid --mqtt-discovery-prefix (1-200 bytes, no + or #, no empty level): ") + optarg;
                return Parse::Error;
            }
            options.mqttDiscoveryPrefix = optarg;
            // The default prefix is not empty, so only the flag tells that one was given, even if
            // it repeats the default.
            options.mqttDiscoveryPrefixGiven = true;
            break;
        case 'h':
            // Ends the scan at once: later arguments are not read, the checks below do not run and
            // *message is not set.
            return Parse::Help;
        // Reached for an unknown option or a missing value. getopt has already named the culprit
        // on stderr, so the message only points to the help.
        default:
            *message = "see -h for the options";
            return Parse::Error;
        }
    }
    // getopt_long moves arguments that are not options to the end, so in "foo -c 4" the -c is
    // still read and "foo" is what optind points to here.
    if (optind < argc) {
        *message = std::string("unexpected argument: ") + argv[optind];
        return Parse::Error;
    }
    // Done after the loop because --max-srcp may follow on the command line. Rounding up keeps the
    // cap at 1 or more: a total of 64 gives (64 + 1) / 2 = 32, a total of 1 gives 1, where plain
    // halving would give 0 and admit nobody.
    if (options.maxSrcpPerPeer == 0)
        options.maxSrcpPerPeer = (options.maxSrcp + 1) / 2;
    if (options.maxHttpPerPeer == 0)
        options.maxHttpPerPeer = (options.maxHttp + 1) / 2;
    if (options.maxWithrottlePerPeer == 0)
        options.maxWithrottlePerPeer = (options.maxWithrottle + 1) / 2;
    // SRCP has no switch to turn it off, so its address is checked in every run. The wildcard
    // address is not loopback either and needs --allow too.
    if (!options.srcp.address().is_loopback() && !options.allowGiven) {
        *message = "listening on " + options.srcp.address().to_string() +
                   " needs --allow with the networks that may connect (SRCP has no login)";
        return Parse::Error;
    }
    // A panel that is turned off does not listen, so its address does not matter then.
    if (options.httpEnabled && !options.http.address().is_loopback() && !options.allowGiven) {
        *message = "listening on " + options.http.address().to_string() +
                   " needs --allow with the networks that may connect (the web panel has no login)";
        return Parse::Error;
    }
    // Has to stand after the loop, when the SRCP address is final, and before the check below,
    // which reads the result. With --srcp [::1]:4303 the phones' server gets [::1]:12090.
    if (!options.withrottleGiven)
        options.withrottle = ip::tcp::endpoint(options.srcp.address(), 12090);
    // In effect this catches an address given with --withrottle: a derived one equals the SRCP
    // address, which has already passed the same test above.
    if (options.withrottleEnabled && !options.withrottle.address().is_loopback() && !options.allowGiven) {
        *message = "listening on " + options.withrottle.address().to_string() +
                   " needs --allow with the networks that may connect (WiThrottle has no login)";
        return Parse::Error;
    }
    // Non-empty means given for these five, since their cases refuse an empty value.
    if (!options.mqtt && (!options.mqttCa.empty() || !options.mqttCert.empty() || !options.mqttKey.empty() ||
                          !options.mqttClientId.empty() || !options.mqttPrefix.empty())) {
        *message = "the --mqtt-... options need --mqtt";
        return Parse::Error;
    }
    if (!options.mqttTls && (!options.mqttCa.empty() || !options.mqttCert.empty() || !options.mqttKey.empty())) {
        *message = "--mqtt-ca, --mqtt-cert and --mqtt-key need an mqtts:// broker";
        return Parse::Error;
    }
    // The rest of the options that need a broker. Their defaults are not all empty strings, so
    // they are judged by flags, or by a topic set that differs from the default.
    if (!options.mqtt && (options.mqttTopics != "vantro" || options.mqttChannelGiven || options.mqttDiscovery ||
                          options.mqttDiscoveryPrefixGiven)) {
        *message = "the --mqtt-... options need --mqtt";
        return Parse::Error;
    }
    if (options.mqttChannelGiven && options.mqttTopics != "jmri") {
        *message = "--mqtt-channel needs --mqtt-topics jmri";
        return Parse::Error;
    }
    if (options.mqttDiscoveryPrefixGiven && !options.mqttDiscovery) {
        *message = "--mqtt-discovery-prefix needs --mqtt-discovery";
        return Parse::Error;
    }
    // The two sides differ exactly when one file is given without the other; both or neither pass.
    if (options.mqttCert.empty() != options.mqttKey.empty()) {
        *message = "--mqtt-cert and --mqtt-key go together";
        return Parse::Error;
    }
    return Parse::Run;
}

void printUsage(const char *programName)
{
    // The defaults in this text are written out by hand, as are the ranges: a changed initializer
    // in Options or bound in parseOptions() has to be carried over here.
    std::cout << "Usage: " << programName << " [options]\n"
              << "\n"
              << "Serves the layout over SRCP 0.8.4, as a web panel and to phone throttles (WiThrottle).\n"
              << "\n"
              << "  -a ADDRESS            I/O address of the serial port, hexadecimal (default 0x3f8)\n"
              << "  -c 1-16               number of S88 modules (default 4, or the layout file's)\n"
              << "  -p MS                 interval of additional S88 polls in ms (default 0: none)\n"
              << "  --srcp ADDR:PORT      where SRCP listens (default 127.0.0.1:4303; port 0: any free)\n"
              << "  --http ADDR:PORT      where the web panel listens (default 127.0.0.1:8080; port 0: any free)\n"
              << "  --no-http             no web panel\n"
              << "  --withrottle ADDR:PORT\n"
              << "                        where phone throttles (WiThrottle) connect (default port 12090\n"
              << "                        on the --srcp address; port 0: any free)\n"
              << "  --no-withrottle       no server for phone throttles\n"
              << "  --max-withrottle N    phones at once (default 32)\n"
              << "  --withrottle-heartbeat S\n"
              << "                        the heartbeat phones are told; a phone that asked to be watched\n"
              << "                        and is silent for 1.5 times it has its trains halted (default 10)\n"
              << "  --name NAME           the name phones see on the network (default the host's)\n"
              << "  --allow CIDR[,CIDR]   networks that may connect beside loopback; needed to listen\n"
              << "                        beyond the loopback\n"
              << "  --max-srcp N          SRCP sessions at once (default 64)\n"
              << "  --max-http N          web connections at once (default 256)\n"
              << "  --handshake-timeout S an SRCP session without GO, or a phone that sends no name, is\n"
              << "                        closed after S seconds (default 30; 0: never)\n"
              << "  --idle-timeout S      a command session that sends nothing for S seconds after GO is\n"
              << "                        closed (default 14400; 0: never)\n"
              << "  --max-srcp-per-peer N SRCP sessions from one address (default: half of --max-srcp)\n"
              << "  --max-http-per-peer N web connections from one address (default: half of --max-http)\n"
              << "  --max-withrottle-per-peer N\n"
              << "                        phones from one address (default: half of --max-withrottle)\n"
              << "  --allow-term          TERM 0 SERVER ends the daemon (exit status 3; default: refused)\n"
              << "  --layout FILE         the layout file (TOML): modules, names, debounce per contact\n"
              << "  --debounce-active MS  a contact counts as set once it read set this long (default 0)\n"
              << "  --debounce-inactive MS\n"
              << "                        a contact counts as free once it read free this long (default 0)\n"
              << "  --device DEVICE       the line: sim (the simulated layout), ports (the I/O ports),\n"
              << "                        tty:PATH or a path starting with / (a serial line);\n"
              << "                        default VANTRO_DEVICE's, else sim\n"
              << "  --mqtt URL            publish the layout to an MQTT broker and take commands from it:\n"
              << "                        mqtt://HOST[:PORT] (default port 1883) or mqtts://HOST[:PORT]\n"
              << "                        (TLS, default port 8883); user and password only from the file\n"
              << "                        VANTROD_MQTT_CREDENTIALS names (see vantrod(8))\n"
              << "  --mqtt-ca FILE        the CA certificates that sign the broker's (default the system's)\n"
              << "  --mqtt-cert FILE      a client certificate for the broker, with --mqtt-key FILE\n"
              << "  --mqtt-client-id ID   the client id (default vantrod-NAME)\n"
              << "  --mqtt-prefix TOPIC   the topics' prefix (default vantro/NAME)\n"
              << "  --mqtt-topics SET     the topic set: vantro (default) or jmri, JMRI's topics\n"
              << "  --mqtt-channel TEXT   what JMRI's topics start with (default none, as JMRI's)\n"
              << "  --mqtt-discovery      configs for Home Assistant's discovery of the layout\n"
              << "  --mqtt-discovery-prefix TOPIC\n"
              << "                        Home Assistant's discovery prefix (default homeassistant)\n"
              << "  -h, --help            this help\n"
              << std::flush;
}

} // namespace vantrod
