// The real vantrod on the simulated layout, and SRCP clients on loopback.
#ifndef VANTROD_TEST_DAEMON_H
#define VANTROD_TEST_DAEMON_H

#include "sim_control.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vantrod::test {

using namespace std::chrono_literals;

// Hang guard for anything a test waits for.
constexpr std::chrono::milliseconds kGuard = 20s;

class Daemon {
public:
    // Starts $VANTROD with --srcp 127.0.0.1:0 and the extra arguments, its trace and
    // control socket in a folder of its own; waits for "srcp listening on".
    // device: VANTRO_DEVICE; any but "sim" has no simulator inside the daemon.
    explicit Daemon(std::vector<std::string> args = {}, bool expectListening = true,
                    const std::string &device = "sim");
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // The web panel's port (started with --http): waits for "http listening on".
    int httpPort() const;
    std::string listening() const { return listening_; }  // the "srcp listening on" line
    vantro::test::SimControl control() const { return vantro::test::SimControl(dir_ + "/sim.sock"); }
    std::string tracePath() const { return dir_ + "/line.trace"; }
    std::string log() const;        // standard error so far
    std::string output() const;     // standard output so far
    // Command words on the line so far.
    std::vector<uint32_t> words() const;
    // Waits until at least n words went out; returns them all.
    std::vector<uint32_t> waitWords(size_t n) const;
    bool logHas(const std::string &text, std::chrono::milliseconds guard = kGuard) const;
    void signal(int number);
    // Waits for the exit (hang guard); the exit status, or 128 + signal.
    int wait();

private:
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    int status_ = -1;
    std::string listening_;
};

class Client {
public:
    // Connects to host:port, from source when given; receiveBuffer > 0 sets SO_RCVBUF.
    explicit Client(int port, int receiveBuffer = 0, const std::string &host = "127.0.0.1",
                    const std::string &source = "");
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    void send(const std::string &bytes);
    // Sends the line with LF and returns the reply without its time stamp.
    std::string request(const std::string &line);
    // The next line without LF (time stamp kept); throws at end of stream or after the guard.
    std::string readRaw(std::chrono::milliseconds guard = kGuard);
    // The next n bytes as they come; throws at end of stream or after the guard.
    std::string readBytes(size_t n, std::chrono::milliseconds guard = kGuard);
    // The next line with the time stamp checked and taken off.
    std::string read(std::chrono::milliseconds guard = kGuard);
    // True when the peer closes (end of stream or reset) before the guard.
    bool closedByPeer(std::chrono::milliseconds guard = kGuard);
    // Welcome, protocol, mode, GO; returns the session id.
    uint64_t handshake(const char *mode = "COMMAND");
    int fd() const { return fd_; }

private:
    // Reads until complete() gives the length of what is wanted; a line loses its LF.
    std::string readUntil(const std::function<size_t()> &complete, std::chrono::milliseconds guard, bool line);

    int fd_ = -1;
    std::string buffer_;
};

// Drops the "<seconds>.<ms> " stamp, failing the test when it is malformed.
std::string unstamp(const std::string &line);

} // namespace vantrod::test

#endif
