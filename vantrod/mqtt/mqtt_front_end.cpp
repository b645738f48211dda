/*
 * Fits the MQTT bridge to the daemon's front-end interface and builds it from the options.
 * makeMqttFrontEnd() works out names, topics and login, checks that the TLS files can be read,
 * logs the result and creates the object, which connects only at start(). Bad settings end in a
 * std::runtime_error whose text begins with "mqtt: ", and with MQTT switched off the result is
 * null.
 */
#include "mqtt/mqtt_front_end.h"

#include "log.h"
#include "mqtt/credentials.h"
#include "mqtt/mqtt_bridge.h"
#include "mqtt/topic_shapes.h"
#include "mqtt/vantro_topics.h"

#include <cctype>
#include <climits>
#include <cstdlib>

#include <unistd.h>

namespace vantrod::mqtt {

namespace {

class MqttFrontEnd : public FrontEnd {
public:
    // The line function is copied out of the daemon, but the bridge keeps references to the loop
    // and the model, so both must outlive this object.
    MqttFrontEnd(const Daemon &daemon, std::vector<std::unique_ptr<TopicShape>> shapes, MqttBridge::Settings settings,
                 std::string announced)
        : bridge_(daemon.loop, daemon.model, std::move(shapes), std::move(settings),
                  [line = daemon.line] {
                      // The first start is down until its first poll is answered.
                      const LineKeeper::Status s = line().keeper;
                      if (!s.down)
                          return LineState{true, ""};
                      // A reason that is given wins over "starting", which stands in only when
                      // there is none.
                      return LineState{false, s.reason.empty() && s.starting ? "starting" : s.reason};
                  }),
          announced_(std::move(announced))
    {
    }

    std::string start() override
    {
        bridge_.start();
        return announced_;
    }
    void stopAccepting() override { bridge_.stopAccepting(); }
    void lineChanged(LineChange) override { bridge_.lineChanged(); }
    void closeSessions(std::function<void()> done) override { bridge_.close(std::move(done)); }
    void flushLog() override { bridge_.flushLog(); }

private:
    MqttBridge bridge_;
    std::string announced_;
};

std::string hostName()
{
    // Zeroed and filled to one byte less than its size, so the name is terminated even if
    // gethostname() cuts it off.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "vantrod";
    return name;
}

// Letters, digits, - and _ of the name, for a client id.
std::string idOf(const std::string &name)
{
    std::string out;
    // The cast matters: a negative char is not a valid argument for isalnum(). "yard 1.west"
    // becomes "yard_1_west".
    for (char ch : name)
        out += std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_' ? ch : '_';
    return out.substr(0, 48);
}

} // namespace

std::unique_ptr<FrontEnd> makeMqttFrontEnd(const Daemon &daemon)
{
    const Options &options = daemon.options;
    if (!options.mqtt)
        return nullptr;
    const std::string name = options.name.empty() ? hostName() : options.name;
    // Only an IPv6 address contains a colon. It gets brackets in the log text, so ::1 with port
    // 1883 reads [::1]:1883, while client.host stays bare.
    const bool v6 = options.mqttHost.find(':') != std::string::npos;
    MqttBridge::Settings settings;
    settings.broker = (v6 ? "[" + options.mqttHost + "]" : options.mqttHost) + ":" + std::to_string(options.mqttPort);
    ShapeSettings shape;
    shape.prefix = options.mqttPrefix.empty() ? "vantro/" + VantroTopics::level(name) : options.mqttPrefix;
    shape.name = name;
    shape.version = daemon.version;
    shape.status = shape.prefix + "/status";
    // The shapes and the bridge must name the same topic, as the bridge uses it for "online",
    // "offline" and the will.
    settings.status = shape.status;

    MqttClient::Settings &client = settings.client;
    client.host = options.mqttHost;
    client.port = static_cast<int>(options.mqttPort);
    client.tls = options.mqttTls;
    client.ca = options.mqttCa;
    client.cert = options.mqttCert;
    client.key = options.mqttKey;
    client.clientId = options.mqttClientId.empty() ? "vantrod-" + idOf(name) : options.mqttClientId;
    std::string login;
    const char *file = std::getenv(kCredentialsVariable);
    // An unset or empty variable means connecting without a login. Otherwise an unreadable file is
    // an error, so the daemon does not go on without the login it was told to use.
    if (file != nullptr && file[0] != '\0') {
        Credentials credentials;
        std::string error, warning;
        if (!readCredentials(file, credentials, &error, &warning))
            throw std::runtime_error("mqtt: the credentials: " + error);
        if (!warning.empty())
            logLine("mqtt: warning: " + warning);
        client.login = std::make_pair(std::move(credentials.user), std::move(credentials.password));
        // The log gets the path of the file, never the user or password.
        login = ", the login from " + std::string(file);
    }
    // Checked here so that the error names the file. Empty paths are optional settings and are
    // skipped.
    for (const std::string *path : {&client.ca, &client.cert, &client.key})
        if (!path->empty() && access(path->c_str(), R_OK) != 0)
            throw std::runtime_error("mqtt: cannot read " + *path);
    const std::string url = std::string(options.mqttTls ? "mqtts://" : "mqtt://") + settings.broker;
    std::string topics = options.mqttTopics == "jmri"
                             ? "JMRI's topics under \"" + options.mqttChannel + "\", status " + shape.status
                             : "topics under " + shape.prefix + "/";
    if (options.mqttDiscovery)
        topics += ", Home Assistant's discovery under " + options.mqttDiscoveryPrefix + "/";
    logLine("mqtt: broker " + url + ", client id " + client.clientId + ", " + topics + login);
    std::vector<std::unique_ptr<TopicShape>> shapes = makeTopicShapes(options, shape);
    // Adds the "mqtt: " prefix to what the client's constructor throws; the errors thrown above
    // carry it already.
    try {
        return std::make_unique<MqttFrontEnd>(daemon, std::move(shapes), std::move(settings),
                                              options.mqttTopics == "jmri"
                                                  ? "mqtt publishing JMRI's topics to " + url + " under \"" +
                                                        options.mqttChannel + "\""
                                                  : "mqtt publishing to " + url + " under " + shape.prefix + "/");
    } catch (const std::runtime_error &e) {
        throw std::runtime_error(std::string("mqtt: ") + e.what());
    }
}

} // namespace vantrod::mqtt
