/*
 * Runs the daemon under test as a child process on the simulated line and talks to it as its
 * clients would: over plain HTTP, the WebSocket event stream and the line-based SRCP port. A
 * Daemon starts the process in a temporary folder, learns the ports from its standard output and
 * is ready only after an SRCP welcome; the clients then connect to those ports. What the daemon
 * sent to the layout is read back from the trace file in that folder, so it has to be asked for
 * while the Daemon object exists. Failed connections and timeouts reach the test as empty results
 * or flags, while a daemon that does not start throws.
 */
#include "daemon.h"

#include "daemon_process.h"
#include "line_commands.h"
#include "sim_trace.h"

#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#ifndef VANTROD_PATH
#error VANTROD_PATH names the daemon under test
#endif

namespace vantro::webtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

namespace {

// Never below 0, because poll() takes a negative timeout as a wait without end.
int remainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

int portAfter(const std::string &line, const std::string &prefix)
{
    if (line.rfind(prefix, 0) != 0)
        return 0;
    const size_t colon = line.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
}

// Returns a connected socket that the caller must close, or -1. It is close-on-exec so that a
// daemon started later does not inherit it and keep the connection open.
int connectLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

Daemon::Daemon(std::vector<std::string> args, bool waitForHttp)
{
    dir_ = vantro::test::makeTempFolder("vantro-web");
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Port 0 lets the system choose a free one, so tests do not collide; the real number is read
    // from the output below. The caller's arguments come last, and an --http or --no-http among
    // them replaces the default HTTP address.
    std::vector<std::string> argv = {VANTROD_PATH, "--srcp", "127.0.0.1:0"};
    bool httpGiven = false;
    for (const auto &a : args)
        httpGiven = httpGiven || a == "--http" || a == "--no-http";
    if (!httpGiven) {
        argv.push_back("--http");
        argv.push_back("127.0.0.1:0");
    }
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string control = dir_ + "/control", trace = dir_ + "/trace", err = dir_ + "/stderr";
    try {
        pid_ = vantro::test::spawnOnSim(argv, pipeFds[1], err, trace, control);
    } catch (...) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        throw;
    }
    // The parent must give up its write end. Otherwise read() would not see the end of the output
    // when the daemon dies early, and the loop would sit out the whole deadline.
    close(pipeFds[1]);
    out_ = pipeFds[0];
    // Reads stdout until both listeners told their ports.
    const auto deadline = Clock::now() + kPatience;
    std::string pending;
    while ((srcpPort_ == 0 || (waitForHttp && httpPort_ == 0)) && remainingMs(deadline) > 0) {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, remainingMs(deadline)) <= 0)
            break;
        char buf[512];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0)
            break;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        // A read may bring several lines or only part of one. Only complete lines are used and the
        // rest waits in pending, so a port number cut in two is not taken for a shorter one.
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            lines_.push_back(line);
            if (int p = portAfter(line, "srcp listening on "))
                srcpPort_ = p;
            if (int p = portAfter(line, "http listening on http://127.0.0.1:"))
                httpPort_ = p;
        }
    }
    if (srcpPort_ == 0 || (waitForHttp && httpPort_ == 0))
        throw std::runtime_error("vantrod did not tell its ports");
    // Serving once its loop runs: the SRCP welcome. (Under the thread sanitizer a signal
    // that comes before the loop runs can be lost.)
    LineClient srcp(srcpPort_);
    // Connecting proves little, as the kernel accepts connections once the socket listens. The
    // welcome line has to come from the daemon's own loop.
    if (!srcp.connected() || !srcp.line())
        throw std::runtime_error("vantrod does not serve");
    control_ = std::make_unique<vantro::test::SimControl>(control);
}

Daemon::~Daemon()
{
    // A sanitizer's report, or any failure on the way out, shows in the exit status.
    if (pid_ > 0) {
        const int status = stop();
        if (status != 0)
            ADD_FAILURE() << "vantrod exited with " << status << " (see its standard error above)";
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// Returns the daemon's exit status, or -1 if a signal ended it, if it had to be killed after 30 s
// or if it was already stopped. The standard error is printed unless the status is 0 or the daemon
// was killed here.
int Daemon::stop()
{
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // waitpid() has no timeout, so it is asked every 20 ms without blocking. After SIGKILL the
    // blocking call is fine and takes away the zombie.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            close(out_);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Forgotten at once: the system may give the number to another process, which a second stop()
    // would then signal.
    pid_ = -1;
    close(out_);
    out_ = -1;
    std::string err;
    if (FILE *f = std::fopen((dir_ + "/stderr").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            err.append(buf, n);
        std::fclose(f);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 0;
    std::fprintf(stderr, "vantrod ended with status %d, signal %d; its standard error:\n%s\n",
                 WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0,
                 err.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> Daemon::sent() const
{
    return vantro::test::lineCommandsSoFar(dir_ + "/trace");
}

// Waits until at least count commands are in the trace, but returns what is there in either case.
// There may be more than count, or fewer once the patience runs out, and the test's comparison
// then shows which.
std::vector<std::string> Daemon::sentOnce(size_t count) const
{
    vantro::test::waitUntil([&] { return sent().size() >= count; }, kPatience);
    return sent();
}

// Sends the bytes as they are, so malformed requests can be tested too, and reads until the server
// closes. A request that leaves the connection open therefore takes the full patience. Without a
// complete HTTP/1.x header the reply comes back as it was built.
Reply rawRequest(int port, const std::string &raw)
{
    Reply reply;
    int fd = connectLoopback(port);
    if (fd < 0)
        return reply;
    const auto deadline = Clock::now() + kPatience;
    size_t off = 0;
    while (off < raw.size()) {
        ssize_t n = ::send(fd, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            break;  // the server may answer and close before it read everything
        off += static_cast<size_t>(n);
    }
    std::string in;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, remainingMs(deadline)) <= 0)
            break;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        in.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    const size_t end = in.find("\r\n\r\n");
    if (in.rfind("HTTP/1.", 0) != 0 || end == std::string::npos)
        return reply;
    // The text "HTTP/1.1 " has 9 characters, so the status digits start at offset 9.
    reply.status = std::atoi(in.c_str() + 9);
    size_t pos = in.find("\r\n") + 2;
    while (pos < end) {
        // The last header's line end is the first half of the blank line at end, so the search
        // finds one for each header, and pos = end + 2 then ends the loop.
        size_t eol = in.find("\r\n", pos);
        std::string h = in.substr(pos, eol - pos);
        size_t colon = h.find(':');
        if (colon != std::string::npos) {
            std::string name = h.substr(0, colon);
            // Header names have no fixed case in HTTP; stored in lower case, a test can look them
            // up in one way. A repeated header keeps its last value.
            for (char &c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            size_t v = h.find_first_not_of(' ', colon + 1);
            reply.headers[name] = v == std::string::npos ? "" : h.substr(v);
        }
        pos = eol + 2;
    }
    reply.body = in.substr(end + 4);
    return reply;
}

// Builds a well-formed request around what the test gives. The Host header is added only if the
// test brings none, which lets it try other hosts. A POST carries a length even when its body is
// empty, and Connection: close is needed because rawRequest() reads until the server closes.
Reply request(int port, const std::string &method, const std::string &target,
              const std::string &body, const std::vector<std::string> &headers)
{
    std::string raw = method + " " + target + " HTTP/1.1\r\n";
    bool host = false;
    for (const auto &h : headers)
        host = host || h.rfind("Host:", 0) == 0;
    if (!host)
        raw += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto &h : headers)
        raw += h + "\r\n";
    if (!body.empty() || method == "POST")
        raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "Connection: close\r\n\r\n" + body;
    return rawRequest(port, raw);
}

// Connects and shakes hands before it returns, running io_ itself until the chained handlers have
// set done. A refusal does not throw: connected_ stays false and error_ has the reason, so a test
// can check that a wrong origin is turned away.
Events::Events(int port, const std::string &origin, int receiveBuffer, bool batched) : ws_(io_)
{
    bool done = false;
    beast::error_code result;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    beast::get_lowest_layer(ws_).expires_after(kPatience);
    // The size must be set before connecting, as TCP settles its window scale then, and for that
    // the socket has to be opened by hand. A small buffer fills up soon when the test does not
    // read.
    if (receiveBuffer > 0) {
        beast::get_lowest_layer(ws_).socket().open(asio::ip::tcp::v4());
        beast::get_lowest_layer(ws_).socket().set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    }
    beast::get_lowest_layer(ws_).async_connect(ep, [&](beast::error_code ec) {
        if (ec) {
            result = ec;
            done = true;
            return;
        }
        // The limit was meant for connecting only; left running, it would close the stream in the
        // middle of a later test.
        beast::get_lowest_layer(ws_).expires_never();
        if (!origin.empty())
            ws_.set_option(websocket::stream_base::decorator(
                [origin](websocket::request_type &req) { req.set(beast::http::field::origin, origin); }));
        ws_.async_handshake("127.0.0.1:" + std::to_string(port),
                            batched ? "/api/events?batch=lines" : "/api/events",
                            [&](beast::error_code ec2) {
                                result = ec2;
                                done = true;
                            });
    });
    const auto deadline = Clock::now() + kPatience;
    io_.restart();
    while (!done && Clock::now() < deadline)
        io_.run_one_for(std::chrono::milliseconds(100));
    connected_ = done && !result;
    error_ = done ? result.message() : "timed out";
}

// Hands out one event per call, whether or not the server batches. A message "a\nb\nc" is put into
// waiting_ as three events, and the call at the end then takes "a" from the queue without waiting
// again.
std::optional<std::string> Events::next(std::chrono::milliseconds timeout)
{
    if (!waiting_.empty()) {
        std::string event = std::move(waiting_.front());
        waiting_.pop_front();
        return event;
    }
    auto message = nextMessage(timeout);
    if (!message)
        return message;
    // One event a line.
    size_t start = 0;
    for (size_t nl; (nl = message->find('\n', start)) != std::string::npos; start = nl + 1)
        waiting_.push_back(message->substr(start, nl - start));
    waiting_.push_back(message->substr(start));
    return next(timeout);
}

// Returns nothing on a timeout or an error, and the stream is finished after either: later calls
// return at once. A test that expects silence should therefore ask for it last.
std::optional<std::string> Events::nextMessage(std::chrono::milliseconds timeout)
{
    if (!connected_)
        return std::nullopt;
    beast::flat_buffer buffer;
    bool done = false;
    beast::error_code result;
    ws_.async_read(buffer, [&](beast::error_code ec, size_t) {
        result = ec;
        done = true;
    });
    const auto deadline = Clock::now() + timeout;
    // An io_context that has run out of work stays stopped, and without restart() run_one_for()
    // would return at once and the loop would spin.
    io_.restart();
    while (!done && Clock::now() < deadline)
        io_.run_one_for(std::chrono::milliseconds(50));
    if (!done) {
        // Give up on the stream: the pending read cannot be taken back.
        beast::get_lowest_layer(ws_).close();
        io_.restart();
        while (!done)
            io_.run_one_for(std::chrono::milliseconds(50));
        connected_ = false;
        return std::nullopt;
    }
    if (result) {
        connected_ = false;
        error_ = result.message();
        return std::nullopt;
    }
    return beast::buffers_to_string(buffer.data());
}

// Skips the health events, which come by themselves and not because of a test's action. The
// deadline covers the whole search, so a steady flow of them cannot extend the wait.
std::optional<std::string> Events::nextChange(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        auto m = next(left);
        if (!m || m->find("\"type\":\"health\"") == std::string::npos)
            return m;
    }
}

LineClient::LineClient(int port) : fd_(connectLoopback(port)) {}

LineClient::~LineClient()
{
    if (fd_ >= 0)
        close(fd_);
}

void LineClient::send(const std::string &line)
{
    std::string out = line + "\n";
    ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
}

// Whatever arrives behind the first newline stays in buffer_ for the next call, so lines that come
// together are not lost. The result has neither the newline nor a carriage return before it. A
// timeout, a closed connection or a failed connect gives nothing.
std::optional<std::string> LineClient::line(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string l = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (!l.empty() && l.back() == '\r')
                l.pop_back();
            return l;
        }
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || poll(&p, 1, remainingMs(deadline)) <= 0)
            return std::nullopt;
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0)
            return std::nullopt;
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

} // namespace vantro::webtest
