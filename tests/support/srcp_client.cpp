/*
 * A blocking TCP client whose reads all share buffer_, the bytes received but not yet handed out.
 * readRaw() and readBytes() differ only in the test for completeness they give readUntil(), which
 * polls the socket until that test passes or the guard runs out. read() adds the time stamp check,
 * request() pairs a send with a read, and handshake() builds the session opening from them.
 * Replies are matched to requests by order alone.
 */
#include "srcp_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantro::test {

Client::Client(int port, int receiveBuffer, const std::string &host, const std::string &source)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // Set before connect(), because TCP settles its window scaling while the connection is being
    // made.
    if (receiveBuffer > 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // The port stays 0, so the kernel picks a free one on the source address.
    if (!source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        // A constructor that throws never gets its destructor run, so the failure paths close the
        // descriptor themselves.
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
    // The length includes the LF, and readUntil() takes it off again: for "200 OK\n" the LF is at
    // 6, the end is 7, six characters are returned and seven leave the buffer. An empty line gives
    // an empty string.
    return readUntil([this]() -> size_t {
        size_t lf = buffer_.find('\n');
        return lf == std::string::npos ? std::string::npos : lf + 1;
    }, guard, true);
}

std::string Client::readBytes(size_t n, std::chrono::milliseconds guard)
{
    return readUntil([this, n]() -> size_t { return buffer_.size() >= n ? n : std::string::npos; }, guard, false);
}

// complete() is asked before the clock, so data already buffered is returned even when the guard
// is spent. Bytes beyond the wanted end stay in buffer_ for the next read.
std::string Client::readUntil(const std::function<size_t()> &complete, std::chrono::milliseconds guard,
                              bool line)
{
    auto deadline = std::chrono::steady_clock::now() + guard;
    while (true) {
        size_t end = complete();
        if (end != std::string::npos) {
            std::string out = buffer_.substr(0, line ? end - 1 : end);
            buffer_.erase(0, end);
            return out;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("no line within the guard; have: " + buffer_);
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        // A poll() that timed out or was interrupted goes back to the top, where the deadline
        // decides.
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

// The reply is simply the next line, so earlier lines must have been read first, or one of them is
// returned in its place.
std::string Client::request(const std::string &line)
{
    send(line + "\n");
    return read();
}

// Waits in slices of 100 ms, so it can overrun the guard by about one slice. Data that arrives
// before the close is kept in buffer_, where later reads still find it.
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
        if (n > 0)
            buffer_.append(chunk, static_cast<size_t>(n));
    }
    return false;
}

// The welcome is compared raw because it carries no time stamp; the later replies go through
// request(), which requires one. A wrong reply fails the test but does not stop the exchange.
uint64_t Client::handshake(const char *mode)
{
    std::string welcome = readRaw();
    EXPECT_EQ(welcome.rfind("vantrod ", 0), 0u) << welcome;
    EXPECT_EQ(request("SET PROTOCOL SRCP 0.8.4"), "201 OK PROTOCOL SRCP");
    EXPECT_EQ(request(std::string("SET CONNECTIONMODE SRCP ") + mode), "202 OK CONNECTIONMODE");
    std::string go = request("GO");
    EXPECT_EQ(go.rfind("200 OK GO ", 0), 0u) << go;
    // "200 OK GO " is 10 characters long, so "200 OK GO 7" gives session 7.
    return std::strtoull(go.c_str() + 10, nullptr, 10);
}

std::string unstamp(const std::string &line)
{
    // Exactly three digits must follow the dot: "12.345 200 OK" becomes "200 OK", while "12.34 200
    // OK" fails the test and comes back whole.
    static const std::regex re("^([0-9]+)\\.([0-9]{3}) (.*)$");
    std::smatch m;
    if (!std::regex_match(line, m, re)) {
        ADD_FAILURE() << "line without a time stamp: " << line;
        return line;
    }
    return m[3].str();
}

} // namespace vantro::test
