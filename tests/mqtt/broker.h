// Debian's mosquitto, started by a test on a free loopback port with a configuration of
// its own in a folder of its own (as root it stays root: "user root").
#ifndef VANTRO_TEST_MQTT_BROKER_H
#define VANTRO_TEST_MQTT_BROKER_H

#include <string>
#include <vector>

#include <sys/types.h>

namespace vantro::test {

class Broker {
public:
    // extra: configuration lines after the listener's ("allow_anonymous true" unless they
    // name allow_anonymous); the folder's path replaces $DIR in them.
    explicit Broker(std::vector<std::string> extra = {}, bool startNow = true);
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    int port() const { return port_; }
    const std::string &dir() const { return dir_; }
    std::string log() const;
    // Killed (no goodbye to its clients), and started again on the same port.
    void kill();
    void start();  // also the first time, where startNow was false (files to make first)

private:
    void writeConfig();
    bool launch();  // false where it ended without listening on the port

    std::string dir_;
    std::vector<std::string> extra_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// Runs a program of the build machine (openssl, mosquitto_passwd) to its end; false where it failed.
bool run(const std::string &program, const std::vector<std::string> &args, const std::string &dir);

} // namespace vantro::test

#endif
