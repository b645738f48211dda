/*
 * Runs the vantrod program as a child process for a test and talks to it over TCP. A Daemon gives
 * each child its own temporary folder, learns the chosen port from the child's stdout, and reads
 * its log and command trace back from files there. Its destructor ends the child and checks the
 * exit status. A Client is one connection whose received bytes collect in a buffer, from which the
 * read methods take lines or byte counts; handshake() has to come before commands that need a
 * session. Waits are bounded by a guard, so a silent daemon fails the test instead of hanging it.
 */
#include "daemon.h"

#include "daemon_process.h"
#include "sim_trace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantrod::test {

namespace {

// A file that cannot be opened gives an empty string, so callers can poll for one that does not
// exist yet.
std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

Daemon::Daemon(std::vector<std::string> args, bool expectListening, const std::string &device)
{
    const char *program = std::getenv("VANTROD");
    if (program == nullptr)
        throw std::runtime_error("VANTROD is not set");
    dir_ = vantro::test::makeTempFolder("vantrod-test");
    bool hasSrcp = false, hasHttp = false;
    for (const std::string &a : args) {
        hasSrcp = hasSrcp || a == "--srcp";
        hasHttp = hasHttp || a == "--http" || a == "--no-http";
    }
    std::vector<std::string> argv{program};
    if (!hasSrcp) {
        argv.push_back("--srcp");
        // Port 0 lets the system pick a free port, so tests can run side by side; the real number
        // is read from stdout below.
        argv.push_back("127.0.0.1:0");
    }
    // The web panel's default port is one for all: tests running at once would share it.
    if (!hasHttp)
        argv.push_back("--no-http");
    argv.insert(argv.end(), args.begin(), args.end());
    int out = ::open((dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        throw std::runtime_error("cannot create " + dir_ + "/stdout");
    try {
        pid_ = vantro::test::spawnOnSim(argv, out, dir_ + "/stderr", tracePath(), dir_ + "/sim.sock",
                                        device);
    } catch (...) {
        ::close(out);
        // The descriptor is closed on both paths, since this process needs no copy of it once the
        // child has been started.
        throw;
    }
    ::close(out);
    // For runs that are meant to fail or end early: port_ is not read and no command is sent, and
    // the test goes on with wait() and log().
    if (!expectListening)
        return;
    auto deadline = std::chrono::steady_clock::now() + kGuard;
    // The newline is part of the pattern so that a half-written line does not match: with port
    // 43121, a read that ends after ":43" must not give port 43.
    std::regex re("srcp listening on [^ ]+:([0-9]+)\n");
    while (true) {
        std::smatch m;
        // Kept in a named string because the match results point into it.
        std::string out = output();
        if (std::regex_search(out, m, re)) {
            listening_ = m[0].str();
            port_ = std::stoi(m[1].str());
            break;
        }
        int st;
        // Without this check a daemon that died at startup would cost the whole guard and hide its
        // log.
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            pid_ = -1;
            throw std::runtime_error("vantrod ended before listening: " + log());
        }
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("vantrod did not start listening");
        std::this_thread::sleep_for(10ms);
    }
    // Trains stand still unless a test lets them run.
    if (device == "sim")
        control().command("trains pause");
}

// A child already collected by wait() is not checked again. The exit check comes before the folder
// is dealt with, so a bad exit counts as a failure and keeps the files for a look.
Daemon::~Daemon()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // A clean exit also means no sanitizer report at the end.
        EXPECT_EQ(wait(), 0) << log();
    }
    if (!dir_.empty() && !::testing::Test::HasFailure()) {
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
    } else if (!dir_.empty()) {
        std::fprintf(stderr, "vantrod's files kept in %s\n", dir_.c_str());
    }
}

// Only useful when the test passed --http, as the constructor otherwise turns the panel off.
int Daemon::httpPort() const
{
    std::regex re("http listening on http://[^ ]+:([0-9]+)/\n");
    std::smatch m;
    std::string out;
    if (!vantro::test::waitUntil([&] { return std::regex_search(out = output(), m, re); }, kGuard))
        throw std::runtime_error("vantrod did not announce its web panel");
    return std::stoi(m[1].str());
}

std::string Daemon::log() const { return readFile(dir_ + "/stderr"); }
std::string Daemon::output() const { return readFile(dir_ + "/stdout"); }

std::vector<uint32_t> Daemon::words() const
{
    return vantro::test::commandWords(vantro::test::readTrace(tracePath()));
}

// May return more than n words, or fewer when the guard runs out; the caller has to check the
// size.
std::vector<uint32_t> Daemon::waitWords(size_t n) const
{
    std::vector<uint32_t> w;
    vantro::test::waitUntil([&] { return (w = words()).size() >= n; }, kGuard);
    return w;
}

// Checking that a text is absent takes the whole guard, so pass a short one for that.
bool Daemon::logHas(const std::string &text, std::chrono::milliseconds guard) const
{
    return vantro::test::waitUntil([&] { return log().find(text) != std::string::npos; }, guard);
}

void Daemon::signal(int number)
{
    // Once the child is collected pid_ is -1, and kill() with -1 would signal every process the
    // user may reach.
    if (pid_ > 0)
        ::kill(pid_, number);
}

// Sends no signal itself: the daemon must be ending already or have been told to. Later calls
// return the stored status.
int Daemon::wait()
{
    if (pid_ <= 0)
        return status_;
    auto deadline = std::chrono::steady_clock::now() + kGuard;
    int st = 0;
    while (waitpid(pid_, &st, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "vantrod did not end; killed";
            ::kill(pid_, SIGKILL);
            // Blocks, because the killed child still has to be collected for its status.
            waitpid(pid_, &st, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    // Death by a signal is reported the shell's way: SIGKILL, number 9, gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
}

Client::Client(int port, int receiveBuffer, const std::string &host, const std::string &source)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // Set before connect(), because TCP settles the window scale while connecting.
    if (receiveBuffer > 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (!source.empty()) {
        // The port stays 0, so only the source address is fixed and the system picks the port.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
            ::close(fd_);
            throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd_);
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
}

Client::~Client()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void Client::send(const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error that is thrown, where SIGPIPE would end the whole test program.
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        }
        off += static_cast<size_t>(n);
    }
}

std::string Client::readRaw(std::chrono::milliseconds guard)
{
    return readUntil([this]() -> size_t {
        size_t lf = buffer_.find('\n');
        return lf == std::string::npos ? std::string::npos : lf + 1;
    }, guard, true);
}

std::string Client::readBytes(size_t n, std::chrono::milliseconds guard)
{
    return readUntil([this, n]() -> size_t { return buffer_.size() >= n ? n : std::string::npos; }, guard, false);
}

// complete() returns how many buffered bytes to take, or npos for not yet. With "200 OK\nX" in the
// buffer a line read gets 7, returns the 6 characters before the newline and leaves "X" for the
// next read.
std::string Client::readUntil(const std::function<size_t()> &complete, std::chrono::milliseconds guard,
                              bool line)
{
    auto deadline = std::chrono::steady_clock::now() + guard;
    while (true) {
        // Asked before polling, since one recv() can bring several lines and the socket may then
        // stay silent.
        size_t end = complete();
        if (end != std::string::npos) {
            std::string out = buffer_.substr(0, line ? end - 1 : end);
            buffer_.erase(0, end);
            return out;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Also keeps a negative timeout from poll(), which would wait without end.
        if (left.count() <= 0)
            throw std::runtime_error("no line within the guard; have: " + buffer_);
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r <= 0)
            continue;
        char chunk[4096];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            throw std::runtime_error("end of stream; have: " + buffer_);
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

std::string Client::read(std::chrono::milliseconds guard)
{
    return unstamp(readRaw(guard));
}

// Returns the next line whatever it answers, so earlier lines must have been read first.
std::string Client::request(const std::string &line)
{
    send(line + "\n");
    return read();
}

bool Client::closedByPeer(std::chrono::milliseconds guard)
{
    auto deadline = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return true;
        // Pending data has to be read before the end of the stream shows; it is kept so that later
        // reads still find it.
        if (n > 0)
            buffer_.append(chunk, static_cast<size_t>(n));
    }
    return false;
}

uint64_t Client::handshake(const char *mode)
{
    // The welcome carries no time stamp, so read() would report a failure here.
    std::string welcome = readRaw();
    EXPECT_EQ(welcome.rfind("vantrod ", 0), 0u) << welcome;
    EXPECT_EQ(request("SET PROTOCOL SRCP 0.8.4"), "201 OK PROTOCOL SRCP");
    EXPECT_EQ(request(std::string("SET CONNECTIONMODE SRCP ") + mode), "202 OK CONNECTIONMODE");
    std::string go = request("GO");
    EXPECT_EQ(go.rfind("200 OK GO ", 0), 0u) << go;
    // "200 OK GO " is 10 characters long; the session number follows it.
    return std::strtoull(go.c_str() + 10, nullptr, 10);
}

// Turns "12.345 200 OK GO 7" into "200 OK GO 7". A line without a stamp fails the test but is
// returned unchanged, so the caller's own message still shows it.
std::string unstamp(const std::string &line)
{
    static const std::regex re("^([0-9]+)\\.([0-9]{3}) (.*)$");
    std::smatch m;
    if (!std::regex_match(line, m, re)) {
        ADD_FAILURE() << "line without a time stamp: " << line;
        return line;
    }
    return m[3].str();
}

} // namespace vantrod::test
