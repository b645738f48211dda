// The real vantrod, started by a test on free loopback ports in a folder of its own.
#ifndef VANTRO_TEST_DAEMON_H
#define VANTRO_TEST_DAEMON_H

#include "hang_guard.h"
#include "sim_control.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vantro::test {

class Daemon {
public:
    // How far the constructor waits.
    enum class Wait {
        Started,    // not at all: a start that is to fail
        Listening,  // its announcements: "srcp listening on", and "http listening on" with --http,
                    // "withrottle listening on" with --withrottle
        Serving,    // and an SRCP welcome, so its loop runs: that connection is its first session
    };

    // Starts vantrod with args, and --srcp 127.0.0.1:0 unless they name --srcp, --no-http
    // unless they name --http or --no-http, --no-withrottle unless they name --withrottle or
    // --no-withrottle; its line trace and control socket in its folder.
    // device: VANTRO_DEVICE; any but "sim" has no simulator inside the daemon. On the
    // simulator the trains stand still unless a test lets them run.
    explicit Daemon(std::vector<std::string> args = {}, Wait wait = Wait::Listening,
                    const std::string &device = "sim");
    // Stops it if it still runs, expecting a clean exit (a sanitizer's report is not); its
    // files are kept when the test failed.
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    // The ports it announced (0: not announced, or not waited for).
    int srcpPort() const { return srcpPort_; }
    int httpPort() const { return httpPort_; }
    int withrottlePort() const { return withrottlePort_; }
    pid_t pid() const { return pid_; }
    SimControl control() const { return SimControl(dir_ + "/sim.sock"); }
    std::string tracePath() const { return dir_ + "/line.trace"; }
    std::string log() const;     // standard error so far
    std::string output() const;  // standard output so far
    // True once the log holds text, false at the guard.
    bool logHas(const std::string &text, std::chrono::milliseconds guard = kHangGuard) const;

    // What went out on the line so far after the line's start (afterLineStart): command words,
    // or each command's bytes as hex text ("22 0c"); polls left out.
    std::vector<uint32_t> words() const;
    std::vector<std::string> sent() const;
    // Everything, the line's start (and any restart) included.
    std::vector<uint32_t> allWords() const;
    // The same, once there are at least n (or at the guard).
    std::vector<uint32_t> waitWords(size_t n) const;
    std::vector<std::string> sentOnce(size_t n) const;

    void signal(int number);
    // Waits for the exit (killed at the guard, which fails the test): the exit status, or
    // 128 + the signal.
    int wait();
    // SIGTERM, then wait().
    int stop();

private:
    // Reads the announced ports (the web panel's too when asked for), then the welcome.
    void waitUntilServing(bool http, bool withrottle, Wait wait);

    std::string dir_;
    pid_t pid_ = -1;
    int status_ = -1;
    int srcpPort_ = 0;
    int httpPort_ = 0;
    int withrottlePort_ = 0;
};

} // namespace vantro::test

#endif
