// vantrosim: the simulated layout as a program of its own, at the far end of a pseudo-terminal.
//
// The PC's end of the line is the pseudo-terminal's slave (reached through the link); the
// bytes the PC writes reach the central interface at 2400 baud line time, and its answers go
// back as they arrive on the line. A byte that arrives while a real interface would hold clear
// to send low is a handshake violation: counted, traced and reported.
#include "bounded_number.h"
#include "control_channel.h"
#include "world.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using vantro::sim::Nanos;
using vantro::sim::World;

namespace {

constexpr const char *kDefaultLink = "/tmp/vantro-line";

struct Options {
    std::string link = kDefaultLink;
    std::string trace;
    std::string control;
    unsigned long ctsDelayMicros = 250;
};

void usage(FILE *out)
{
    std::fprintf(out,
                 "usage: vantrosim [--link PATH] [--trace FILE] [--control SOCKET] [--cts-delay-us N]\n"
                 "The simulated layout at the far end of a pseudo-terminal: the PC opens the line\n"
                 "through PATH (VANTRO_DEVICE=PATH).\n"
                 "  --link PATH        symbolic link to the line (default %s)\n"
                 "  --trace FILE       trace of the line, one line per byte and event\n"
                 "  --control SOCKET   control channel on a Unix stream socket (see vantrosimctl)\n"
                 "  --cts-delay-us N   the interface's processing time before it gives clear to\n"
                 "                     send back, in microseconds (default 250)\n"
                 "  --help             this text\n"
                 "Control commands:\n",
                 kDefaultLink);
    for (const std::string &line : World::usage())
        std::fprintf(out, "  %s\n", line.c_str());
    std::fflush(out);
}

// 0 to go on, else the exit status.
int parseOptions(int argc, char **argv, Options *options)
{
    static const option longOptions[] = {
        {"link", required_argument, nullptr, 'l'},
        {"trace", required_argument, nullptr, 't'},
        {"control", required_argument, nullptr, 'c'},
        {"cts-delay-us", required_argument, nullptr, 'd'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":h", longOptions, nullptr)) != -1;) {
        switch (c) {
        case 'l':
            options->link = optarg;
            break;
        case 't':
            options->trace = optarg;
            break;
        case 'c':
            options->control = optarg;
            break;
        case 'd': {
            unsigned long v = 0;
            if (!vantro::readBounded(optarg, 0, 1000000, v)) {
                std::fprintf(stderr, "vantrosim: --cts-delay-us wants microseconds from 0 to 1000000, not '%s'\n",
                             optarg);
                return 2;
            }
            options->ctsDelayMicros = v;
            break;
        }
        case 'h':
            usage(stdout);
            return -1;
        case ':':
            std::fprintf(stderr, "vantrosim: %s needs a value\n", argv[optind - 1]);
            usage(stderr);
            return 2;
        default:
            std::fprintf(stderr, "vantrosim: unknown option '%s'\n", argv[optind - 1]);
            usage(stderr);
            return 2;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "vantrosim: unexpected argument '%s'\n", argv[optind]);
        usage(stderr);
        return 2;
    }
    if (options->link.empty()) {
        std::fprintf(stderr, "vantrosim: --link wants a path\n");
        return 2;
    }
    return 0;
}

// Points link at target, replacing an earlier link (never a file that is not a link).
bool makeLink(const std::string &target, const std::string &link)
{
    struct stat st;
    if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        std::fprintf(stderr, "vantrosim: %s exists and is not a symbolic link\n", link.c_str());
        return false;
    }
    const std::string temporary = link + ".new-" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0 || ::rename(temporary.c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "vantrosim: cannot link %s to %s: %s\n", link.c_str(), target.c_str(),
                     std::strerror(errno));
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Removes link if it still points at target.
void removeLink(const std::string &target, const std::string &link)
{
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n < 0)
        return;
    buffer[n] = '\0';
    if (target == buffer)
        ::unlink(link.c_str());
}

// The master side of a new pseudo-terminal, and its slave held open in raw mode (so that
// the PC may open and close it at will without the master seeing a hang-up).
bool openLine(int *master, int *slave, std::string *path)
{
    *master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*master < 0 || ::grantpt(*master) != 0 || ::unlockpt(*master) != 0) {
        std::fprintf(stderr, "vantrosim: no pseudo-terminal: %s\n", std::strerror(errno));
        return false;
    }
    const char *name = ::ptsname(*master);
    if (name == nullptr) {
        std::fprintf(stderr, "vantrosim: no pseudo-terminal: %s\n", std::strerror(errno));
        return false;
    }
    *path = name;
    *slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio;
    if (*slave < 0 || ::tcgetattr(*slave, &tio) != 0) {
        std::fprintf(stderr, "vantrosim: %s: %s\n", name, std::strerror(errno));
        return false;
    }
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B2400);
    ::cfsetospeed(&tio, B2400);
    tio.c_cflag |= CSTOPB | CLOCAL | CREAD;
    if (::tcsetattr(*slave, TCSANOW, &tio) != 0 ||
        ::fcntl(*master, F_SETFL, ::fcntl(*master, F_GETFL) | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "vantrosim: %s: %s\n", name, std::strerror(errno));
        return false;
    }
    return true;
}

timespec untilTime(Nanos dueIn)
{
    if (dueIn < 0)
        dueIn = 0;
    return {static_cast<time_t>(dueIn / 1000000000), static_cast<long>(dueIn % 1000000000)};
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (int status = parseOptions(argc, argv, &options); status != 0)
        return status < 0 ? 0 : status;

    // SIGINT and SIGTERM end the program through the loop; a PC gone does not kill it.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGHUP);
    ::signal(SIGPIPE, SIG_IGN);
    if (::pthread_sigmask(SIG_BLOCK, &ending, nullptr) != 0)
        return 1;
    const int signals = ::signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK);
    int wake[2];
    if (signals < 0 || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "vantrosim: %s\n", std::strerror(errno));
        return 1;
    }

    World world;
    world.attachPc();
    world.iface_.setProcessingTime(static_cast<Nanos>(options.ctsDelayMicros) * 1000);
    if (!options.trace.empty() && !world.trace_.open(options.trace)) {
        std::fprintf(stderr, "vantrosim: cannot write the trace %s: %s\n", options.trace.c_str(),
                     std::strerror(errno));
        return 1;
    }

    int master = -1, slave = -1;
    std::string linePath;
    if (!openLine(&master, &slave, &linePath))
        return 1;
    world.trace_.note(0, "simulator started on " + linePath);
    world.trace_.flushUntil(0);

    // The control channel's thread also keeps simulated time moving for the trace; a
    // command may have given the PC something to read, so it wakes the loop.
    vantro::sim::ControlChannel channel(
        [&](const std::string &line) {
            std::string reply = world.answer(line);
            char c = 1;
            (void)!::write(wake[1], &c, 1);
            return reply;
        },
        [&] {
            std::lock_guard<std::mutex> lock(world.mutex_);
            world.sync(false);
        });
    if (!options.control.empty()) {
        std::string error;
        if (!channel.listen(options.control, &error)) {
            std::fprintf(stderr, "vantrosim: no control channel: %s\n", error.c_str());
            return 1;
        }
    }
    if (!makeLink(linePath, options.link)) {
        channel.stop();
        return 1;
    }
    channel.start();
    std::printf("vantrosim: line %s, linked from %s\n", linePath.c_str(), options.link.c_str());
    if (!options.control.empty())
        std::printf("vantrosim: control channel %s\n", options.control.c_str());
    std::fflush(stdout);

    std::string toPc;  // answered, not yet taken by the pseudo-terminal
    int endedBy = 0;
    while (endedBy == 0) {
        Nanos next;
        {
            std::lock_guard<std::mutex> lock(world.mutex_);
            world.sync(false);
            toPc += world.takeForPc();
            next = world.nextEvent() - world.now_;
        }
        while (!toPc.empty()) {
            ssize_t n = ::write(master, toPc.data(), toPc.size());
            if (n <= 0)
                break;  // the PC is not reading: kept until it does
            toPc.erase(0, static_cast<size_t>(n));
        }
        pollfd fds[3] = {
            {master, static_cast<short>(POLLIN | (toPc.empty() ? 0 : POLLOUT)), 0},
            {signals, POLLIN, 0},
            {wake[0], POLLIN, 0},
        };
        const timespec timeout = untilTime(std::min(next, Nanos{1000000000}));
        int ready = ::ppoll(fds, 3, &timeout, nullptr);
        if (ready < 0 && errno != EINTR) {
            std::fprintf(stderr, "vantrosim: poll: %s\n", std::strerror(errno));
            break;
        }
        if (ready <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            unsigned char buffer[256];
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(world.mutex_);
                world.sync(false);
                for (ssize_t i = 0; i < n; ++i)
                    world.pcByte(buffer[i]);
            }
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info;
            if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                endedBy = static_cast<int>(info.ssi_signo);
        }
        if (fds[2].revents & POLLIN) {
            char buffer[64];
            while (::read(wake[0], buffer, sizeof buffer) > 0) {
            }
        }
    }

    channel.stop();
    removeLink(linePath, options.link);
    uint64_t bytes, polls, violations;
    {
        std::lock_guard<std::mutex> lock(world.mutex_);
        world.sync(false);
        world.trace_.note(world.now_, std::string("simulator ended by ") + (endedBy ? strsignal(endedBy) : "an error"));
        world.trace_.flushUntil(world.now_);
        bytes = world.pcBytes();
        polls = world.iface_.polls();
        violations = world.violations();
    }
    std::printf("vantrosim: %llu bytes from the PC, %llu polls answered, %llu handshake violations\n",
                static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(polls),
                static_cast<unsigned long long>(violations));
    std::fflush(stdout);
    ::close(slave);
    ::close(master);
    return endedBy != 0 ? 0 : 1;
}
