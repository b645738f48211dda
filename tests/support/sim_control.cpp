/*
 * Drives the simulator over a Unix stream socket, one fresh connection for each command. command()
 * retries connectOnce() until something listens at the path, hands the descriptor to Fd so that
 * returns and throws alike close it, then writes the line and gathers reply lines until "ok". The
 * path is all that SimControl keeps, so nothing carries over from one command to the next.
 * waitUntil() stands apart from the socket and only polls a predicate.
 */
#include "sim_control.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vantro::test {

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) ::close(fd_); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Returns a connected descriptor that the caller must close, or -1 when connect() fails, which the
// caller may retry. A path that does not fit or a failed socket() throws instead.
int connectOnce(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating NUL is copied too, so a path as long as sun_path is already refused: with
    // Linux's 108 bytes, 107 characters fit and 108 do not.
    if (path.size() >= sizeof addr.sun_path)
        throw std::runtime_error("control socket path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
        return fd;
    ::close(fd);
    return -1;
}

} // namespace

SimControl::SimControl(std::string socketPath) : path_(std::move(socketPath)) {}

std::vector<std::string> SimControl::command(const std::string &line)
{
    if (line.find('\n') != std::string::npos)
        throw std::invalid_argument("a control command is one line");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int raw;
    // The deadline is looked at only after a failed attempt, and it covers connecting, not the
    // reply.
    while ((raw = connectOnce(path_)) < 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("no simulator control socket at " + path_);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Fd fd(raw);
    std::string out = line + "\n";
    for (size_t done = 0; done < out.size();) {
        // A stream socket may take only part of the data, hence the offset. MSG_NOSIGNAL makes a
        // closed peer an EPIPE error here instead of a SIGPIPE that would end the test program.
        ssize_t n = ::send(fd.get(), out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("control socket send: " + std::string(std::strerror(errno)));
        done += static_cast<size_t>(n);
    }
    std::vector<std::string> reply;
    std::string pending;
    char buffer[512];
    for (;;) {
        size_t newline;
        // One recv() may bring several lines or a piece of one: after "polls 3\nviol" the loop
        // stores "polls 3" and leaves "viol" pending for the next bytes to complete.
        while ((newline = pending.find('\n')) != std::string::npos) {
            std::string l = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            if (l == "ok")
                return reply;
            if (l.rfind("error", 0) == 0)
                throw std::runtime_error("simulator: " + l + " (command: " + line + ")");
            reply.push_back(l);
        }
        ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("control socket closed before the reply ended (command: " +
                                     line + ")");
        pending.append(buffer, static_cast<size_t>(n));
    }
}

bool waitUntil(std::function<bool()> pred, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred())
            return true;
        // The last look after the deadline counts a condition that came true during the final
        // sleep. Even with a zero timeout pred() runs, so it must bear repeated calls.
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace vantro::test
