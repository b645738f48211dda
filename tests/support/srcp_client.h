// A client on loopback for vantrod's SRCP port (or any line-based TCP stream), every read
// bounded by the hang guard.
#ifndef VANTRO_TEST_SRCP_CLIENT_H
#define VANTRO_TEST_SRCP_CLIENT_H

#include "hang_guard.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace vantro::test {

class Client {
public:
    // Connects to host:port, from source when given; receiveBuffer > 0 sets SO_RCVBUF.
    // Throws when it cannot connect.
    explicit Client(int port, int receiveBuffer = 0, const std::string &host = "127.0.0.1",
                    const std::string &source = "");
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    void send(const std::string &bytes);
    // Sends the line with LF and returns the reply without its time stamp.
    std::string request(const std::string &line);
    // The next line without LF (time stamp kept); throws at end of stream or after the guard.
    std::string readRaw(std::chrono::milliseconds guard = kHangGuard);
    // The next n bytes as they come; throws at end of stream or after the guard.
    std::string readBytes(size_t n, std::chrono::milliseconds guard = kHangGuard);
    // The next line with the time stamp checked and taken off.
    std::string read(std::chrono::milliseconds guard = kHangGuard);
    // True when the peer closes (end of stream or reset) before the guard.
    bool closedByPeer(std::chrono::milliseconds guard = kHangGuard);
    // Welcome, protocol, mode, GO; returns the session id.
    uint64_t handshake(const char *mode = "COMMAND");
    int fd() const { return fd_; }

private:
    // Reads until complete() gives the length of what is wanted; a line loses its LF.
    std::string readUntil(const std::function<size_t()> &complete, std::chrono::milliseconds guard,
                          bool line);

    int fd_ = -1;
    std::string buffer_;
};

// Drops the "<seconds>.<ms> " stamp, failing the test when it is malformed.
std::string unstamp(const std::string &line);

} // namespace vantro::test

#endif
