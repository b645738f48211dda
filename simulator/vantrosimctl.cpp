// vantrosimctl <socket> <command words...>: sends one command to a running simulator's
// control channel and prints the reply; exit status 1 on an error reply or no simulator.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    // Status 2 marks wrong usage; failures in talking to the simulator give 1.
    if (argc < 3) {
        std::fprintf(stderr, "usage: vantrosimctl <socket> <command...>\n"
                             "  e.g. vantrosimctl /tmp/layout.sock state\n");
        return 2;
    }
    // The words are joined by single spaces into one line: contact 2 5 on is sent as "contact 2 5
    // on" and a newline.
    std::string line;
    for (int i = 2; i < argc; ++i) {
        if (i > 2)
            line += ' ';
        line += argv[i];
    }
    line += '\n';
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An equal length is refused too, as the terminating null needs a byte; the strcpy below
    // relies on this check.
    if (std::strlen(argv[1]) >= sizeof addr.sun_path) {
        std::fprintf(stderr, "vantrosimctl: socket path too long\n");
        return 1;
    }
    std::strcpy(addr.sun_path, argv[1]);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "vantrosimctl: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    // A stream socket may take only part of the line. MSG_NOSIGNAL turns a closed peer into an
    // error return, where SIGPIPE would end the program without a message.
    for (size_t done = 0; done < line.size();) {
        ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::fprintf(stderr, "vantrosimctl: send: %s\n", std::strerror(errno));
            return 1;
        }
        done += static_cast<size_t>(n);
    }
    // Holds what has been received but not yet ended by a newline, since one recv can bring half a
    // line or several.
    std::string pending;
    char buffer[1024];
    for (;;) {
        size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            std::string reply = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            // "ok" alone on a line ends a good reply; the lines before it have already been
            // printed.
            if (reply == "ok") {
                ::close(fd);
                return 0;
            }
            if (reply.rfind("error", 0) == 0) {
                std::fprintf(stderr, "vantrosimctl: %s\n", reply.c_str());
                ::close(fd);
                return 1;
            }
            std::printf("%s\n", reply.c_str());
            std::fflush(stdout);
        }
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // An end of stream before "ok" or an error line counts as failure, even if some lines were
        // printed.
        if (n <= 0) {
            std::fprintf(stderr, "vantrosimctl: the simulator closed the connection\n");
            ::close(fd);
            return 1;
        }
        pending.append(buffer, static_cast<size_t>(n));
    }
}
