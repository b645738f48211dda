// vantrod's command line.
#ifndef VANTROD_OPTIONS_H
#define VANTROD_OPTIONS_H

#include "net/allow_list.h"

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace vantrod {

struct Options {
    unsigned long address = 0x3F8;   // -a, hexadecimal
    unsigned long modules = 4;       // -c 1-16
    bool modulesGiven = false;       // -c given: it counts over the layout file's
    unsigned long pollInterval = 0;  // -p ms, 0: no timed polls
    boost::asio::ip::tcp::endpoint srcp{boost::asio::ip::make_address("127.0.0.1"), 4303};
    boost::asio::ip::tcp::endpoint http{boost::asio::ip::make_address("127.0.0.1"), 8080};
    bool httpEnabled = true;         // --no-http turns the web panel off
    // --withrottle; without it, port 12090 on the SRCP address. --no-withrottle turns it off.
    boost::asio::ip::tcp::endpoint withrottle{boost::asio::ip::make_address("127.0.0.1"), 12090};
    bool withrottleGiven = false;
    bool withrottleEnabled = true;
    unsigned long maxWithrottle = 32;      // --max-withrottle: phones at once
    unsigned long maxWithrottlePerPeer = 0;  // --max-withrottle-per-peer; 0: half of --max-withrottle
    unsigned long withrottleHeartbeat = 10;  // --withrottle-heartbeat s
    std::string name;                // --name: what the network sees, "" the host's
    AllowList allow;                 // --allow
    bool allowGiven = false;
    unsigned long maxSrcp = 64;      // --max-srcp: SRCP sessions at once
    unsigned long maxHttp = 256;     // --max-http: web connections (pages, requests, event streams)
    unsigned long handshakeTimeout = 30;  // --handshake-timeout s: to GO, or a phone's name; 0: none
    unsigned long idleTimeout = 14400;    // --idle-timeout s: a command session silent after GO, 0: none
    unsigned long maxSrcpPerPeer = 0;     // --max-srcp-per-peer: from one address; 0: half of --max-srcp
    unsigned long maxHttpPerPeer = 0;     // --max-http-per-peer: from one address; 0: half of --max-http
    bool allowTerm = false;               // --allow-term: TERM 0 SERVER ends the daemon
    std::string layout;              // --layout FILE, "" none
    std::string device;              // --device, "" VANTRO_DEVICE's
    unsigned long debounceActive = 0;     // --debounce-active ms
    unsigned long debounceInactive = 0;   // --debounce-inactive ms
    // --mqtt mqtt://HOST[:PORT] or mqtts://...: the bridge to a broker; off without it.
    bool mqtt = false;
    std::string mqttHost;            // a name, an IPv4 address or an IPv6 one (without brackets)
    unsigned long mqttPort = 1883;   // 1883, mqtts' 8883, unless the URL gives one
    bool mqttTls = false;
    std::string mqttCa;              // --mqtt-ca FILE; "" with mqtts: the system's CAs
    std::string mqttCert, mqttKey;   // --mqtt-cert, --mqtt-key: a client certificate (both or neither)
    std::string mqttClientId;        // --mqtt-client-id, "" vantrod-<name>
    std::string mqttPrefix;          // --mqtt-prefix, "" vantro/<name>
    // The topic set: --mqtt-topics vantro (the default, under the prefix) or jmri, JMRI's topics
    // under --mqtt-channel (put in front as it stands, as JMRI does; "" by default, JMRI's).
    std::string mqttTopics = "vantro";
    std::string mqttChannel;
    bool mqttChannelGiven = false;
    // --mqtt-discovery: Home Assistant's configs under --mqtt-discovery-prefix.
    bool mqttDiscovery = false;
    std::string mqttDiscoveryPrefix = "homeassistant";
    bool mqttDiscoveryPrefixGiven = false;
};

enum class Parse { Run, Help, Error };

// Reads the options; on Error, *message says why (without the program name).
Parse parseOptions(int argc, char **argv, Options &options, std::string *message);
// "ADDR:PORT": an IPv4 address, [IPv6] or localhost, and a port 0-65535.
bool parseEndpoint(const std::string &text, boost::asio::ip::tcp::endpoint &out);
// "mqtt://HOST[:PORT]" or "mqtts://HOST[:PORT]", HOST a name, an IPv4 address or [IPv6]:
// sets the options' broker fields.
bool parseBrokerUrl(const std::string &text, Options &options);
// A topic prefix: 1-200 bytes, no wildcard (+ #), no NUL, no empty level.
bool validTopicPrefix(const std::string &prefix);
// JMRI's channel, put in front of its topics as it stands: 0-200 bytes, no wildcard, no NUL.
bool validChannel(const std::string &channel);
void printUsage(const char *programName);

} // namespace vantrod

#endif
