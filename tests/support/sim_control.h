// Client of the simulator's control socket (VANTRO_SIM_CONTROL), and a polling wait.
#ifndef VANTRO_TEST_SIM_CONTROL_H
#define VANTRO_TEST_SIM_CONTROL_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vantro::test {

class SimControl {
public:
    explicit SimControl(std::string socketPath);
    // Sends one command line and returns the reply lines before "ok". Throws
    // std::runtime_error on "error ...", or when no simulator listens at the path
    // within 5 s (the program under test creates the socket).
    std::vector<std::string> command(const std::string &line);

private:
    std::string path_;
};

// Polls pred() until it holds or the timeout passes; returns pred()'s last value.
bool waitUntil(std::function<bool()> pred, std::chrono::milliseconds timeout);

} // namespace vantro::test

#endif
