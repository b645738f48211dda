// What the daemon benches share: the exit on failure, percentiles, a clock in
// nanoseconds and a loopback client that collects what arrives.
// The including file defines kBenchName, the prefix of its failure messages.
#ifndef VANTRO_BENCH_SOCKET_H
#define VANTRO_BENCH_SOCKET_H

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

extern const char *const kBenchName;

inline const auto kGuard = std::chrono::seconds(20);

[[noreturn]] inline void fail(const std::string &why)
{
    std::fprintf(stderr, "%s: %s\n", kBenchName, why.c_str());
    std::exit(1);
}

inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

inline int64_t nowNanos()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// A TCP client on the loopback (no Nagle delay); every wait ends at the guard.
class Client {
public:
    explicit Client(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            fail(std::string("connect: ") + std::strerror(errno));
        host_ = "127.0.0.1:" + std::to_string(port);
    }
    ~Client() { ::close(fd_); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    int fd() const { return fd_; }
    const std::string &host() const { return host_; }

    void send(const std::string &s)
    {
        if (::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(s.size()))
            fail("short send");
    }
    // Reads what is there without blocking; true when it now holds a line.
    bool pump()
    {
        char buf[16384];
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0)
            fail("connection closed");
        if (n > 0)
            in_.append(buf, static_cast<size_t>(n));
        return in_.find('\n') != std::string::npos;
    }
    // The next line without its LF.
    std::string line()
    {
        waitUntil([this] { return in_.find('\n') != std::string::npos; }, "no reply within the guard");
        size_t lf = in_.find('\n');
        std::string l = in_.substr(0, lf);
        in_.erase(0, lf + 1);
        return l;
    }
    // Waits until the bytes received hold text.
    void waitFor(const std::string &text)
    {
        waitUntil([&] { return in_.find(text) != std::string::npos; }, "no '" + text + "' within the guard");
    }
    bool has(const std::string &text) const { return in_.find(text) != std::string::npos; }
    void clear() { in_.clear(); }
    std::string &in() { return in_; }

private:
    template <class Done>
    void waitUntil(Done done, const std::string &late)
    {
        auto deadline = std::chrono::steady_clock::now() + kGuard;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                fail(late);
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 100);
            pump();
        }
    }

    int fd_ = -1;
    std::string host_;
    std::string in_;
};

} // namespace bench

#endif
