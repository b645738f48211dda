/*
 * Speaks HTTP/1.1 over loopback in two ways. request builds the text of one request and passes it
 * to rawRequest, which opens a socket, sends, collects bytes until the peer closes or the deadline
 * passes, and then splits them into a Reply. exchange works on a Client's connection that may stay
 * open, so it cannot wait for a close: it reads each head line by line and then as many body bytes
 * as the head announces.
 */
#include "http_client.h"

#include "hang_guard.h"
#include "srcp_client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <exception>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantro::test {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // poll takes a negative timeout as "wait for ever", so a deadline already passed must give 0.
    return left < 0 ? 0 : static_cast<int>(left);
}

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

Reply rawRequest(int port, const std::string &raw)
{
    Reply reply;
    int fd = connectLoopback(port);
    if (fd < 0)
        return reply;
    const auto deadline = Clock::now() + kHangGuard;
    size_t off = 0;
    while (off < raw.size()) {
        // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a connection
        // closed by the peer into an error return instead of a SIGPIPE that would end the test.
        ssize_t n = ::send(fd, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            break;  // the server may answer and close before it read everything
        off += static_cast<size_t>(n);
    }
    std::string in;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A timeout ends the loop just as a close does, and whatever has arrived by then is still
        // parsed below.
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
    // In "HTTP/1.1 200 OK" the version takes eight characters and the space one, so the number
    // starts at index 9.
    reply.status = std::atoi(in.c_str() + 9);
    // Starts behind the status line. The last header's line end is the first half of the
    // blank-line mark at end, so each search for eol succeeds; with no headers pos is already end
    // + 2 and the loop is skipped.
    size_t pos = in.find("\r\n") + 2;
    while (pos < end) {
        size_t eol = in.find("\r\n", pos);
        std::string h = in.substr(pos, eol - pos);
        size_t colon = h.find(':');
        if (colon != std::string::npos) {
            std::string name = h.substr(0, colon);
            for (char &c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            size_t v = h.find_first_not_of(' ', colon + 1);
            // A header that occurs twice keeps its last value.
            reply.headers[name] = v == std::string::npos ? "" : h.substr(v);
        }
        pos = eol + 2;
    }
    reply.body = in.substr(end + 4);
    return reply;
}

Reply request(int port, const std::string &method, const std::string &target,
              const std::string &body, const std::vector<std::string> &headers)
{
    std::string raw = method + " " + target + " HTTP/1.1\r\n";
    bool host = false;
    // A Host header given by the caller, spelled exactly so, replaces the default one.
    for (const auto &h : headers)
        host = host || h.rfind("Host:", 0) == 0;
    if (!host)
        raw += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto &h : headers)
        raw += h + "\r\n";
    // A POST with an empty body still announces its length, as 0.
    if (!body.empty() || method == "POST")
        raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    // Asking the server to close is what ends the read loop in rawRequest before its deadline.
    raw += "Connection: close\r\n\r\n" + body;
    return rawRequest(port, raw);
}

std::vector<Reply> exchange(Client &c, const std::string &bytes, size_t n)
{
    c.send(bytes);
    std::vector<Reply> out;
    while (out.size() < n) {
        Reply a;
        std::string status;
        try {
            // Only a failure at the start of an answer counts as the end of the connection; one
            // inside a head or body goes on to the caller as an exception.
            status = c.readRaw();
        } catch (const std::exception &) {
            break;  // closed
        }
        a.status = std::atoi(status.c_str() + 9);
        size_t length = 0;
        // Lines arrive with their "\r" still attached, so the blank line that ends the head reads
        // as "\r".
        for (std::string h = c.readRaw(); h != "\r"; h = c.readRaw()) {
            size_t colon = h.find(':');
            std::string name = h.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            // Drops the colon and one space in front and the "\r" behind: "Content-Length: 12\r"
            // has size 19 and its colon at 14, so 19 - 14 - 3 = 2 characters are taken from index
            // 16, giving "12".
            std::string value = h.substr(colon + 2, h.size() - colon - 3);
            a.headers[name] = value;
            if (name == "content-length")
                length = std::stoul(value);
        }
        // Without a Content-Length the length is 0 and the body stays empty.
        a.body = c.readBytes(length);
        out.push_back(a);
    }
    return out;
}

std::vector<Reply> exchange(int port, const std::string &bytes, size_t n)
{
    Client c(port);
    return exchange(c, bytes, n);
}

} // namespace vantro::test
