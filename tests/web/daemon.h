// vantrod on the simulated layout for the web tests, and small clients for
// HTTP, its event stream and SRCP. Every wait is bounded.
#ifndef VANTRO_TEST_WEB_DAEMON_H
#define VANTRO_TEST_WEB_DAEMON_H

#include "sim_control.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantro::webtest {

constexpr std::chrono::seconds kPatience{20};

class Daemon {
public:
    // Starts vantrod with SRCP and HTTP on free loopback ports and these arguments.
    explicit Daemon(std::vector<std::string> args = {}, bool waitForHttp = true);
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    int httpPort() const { return httpPort_; }
    int srcpPort() const { return srcpPort_; }
    const std::string &dir() const { return dir_; }
    std::vector<std::string> output() const { return lines_; }
    vantro::test::SimControl &control() { return *control_; }
    // Commands the PC sent so far (polls left out).
    std::vector<std::string> sent() const;
    // The commands sent once there are at least count of them.
    std::vector<std::string> sentOnce(size_t count) const;
    // Sends SIGTERM and waits; the exit status, or -1 when it had to be killed.
    int stop();

private:
    std::string dir_;
    pid_t pid_ = -1;
    int out_ = -1;
    int httpPort_ = 0, srcpPort_ = 0;
    std::vector<std::string> lines_;
    std::unique_ptr<vantro::test::SimControl> control_;
};

struct Reply {
    int status = 0;  // 0: no reply
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// One request on a connection of its own (Connection: close). raw, when given,
// is sent instead of a request built from the rest.
Reply request(int port, const std::string &method, const std::string &target,
              const std::string &body = "", const std::vector<std::string> &headers = {});
Reply rawRequest(int port, const std::string &raw);

// The event stream, read with a bounded wait.
class Events {
public:
    // receiveBuffer, when not 0, is the socket's SO_RCVBUF (a page that reads slowly);
    // batched asks for several events a message (?batch=lines), as the panel does.
    explicit Events(int port, const std::string &origin = "", int receiveBuffer = 0,
                    bool batched = true);
    bool connected() const { return connected_; }
    const std::string &error() const { return error_; }
    // The next event (a message carries one or more, a line each), or nothing
    // within the timeout.
    std::optional<std::string> next(std::chrono::milliseconds timeout = kPatience);
    // The next message as it came.
    std::optional<std::string> nextMessage(std::chrono::milliseconds timeout = kPatience);
    // The next message that is not a "health" message.
    std::optional<std::string> nextChange(std::chrono::milliseconds timeout = kPatience);

private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    bool connected_ = false;
    std::string error_;
    std::deque<std::string> waiting_;  // events of a message not yet taken
};

// A line-based TCP client (SRCP), reads bounded by a timeout.
class LineClient {
public:
    explicit LineClient(int port);
    ~LineClient();
    bool connected() const { return fd_ >= 0; }
    void send(const std::string &line);  // adds "\n"
    std::optional<std::string> line(std::chrono::milliseconds timeout = kPatience);

private:
    int fd_ = -1;
    std::string buffer_;
};

} // namespace vantro::webtest

#endif
