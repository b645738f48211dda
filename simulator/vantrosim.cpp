// vantrosim: the simulated layout as a program of its own, at the far end of a pseudo-terminal.
//
// The PC's end of the line is the pseudo-terminal's slave (reached through the link); the
// bytes the PC writes reach the central interface at 2400 baud line time, and its answers go
// back as they arrive on the line. A byte that arrives while a real interface would hold clear
// to send low is a handshake violation: counted, traced and reported.
#include "bounded_number.h"
#include "control_channel.h"
#include "pty_far_end.h"
#include "world.h"

#include <vantro_handshake.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <getopt.h>
#include <sys/signalfd.h>
#include <unistd.h>

using vantro::sim::Nanos;
using vantro::sim::World;

namespace {

// Runs a World behind a pseudo-terminal until a signal ends it. main reads the options, blocks the
// ending signals, sets up the world and the terminal, and only then starts the control channel's
// thread; from there on the world is shared and its mutex matters. The main thread stays in serve,
// which a command wakes and a readable signal descriptor ends. Shutdown goes the other way: the
// channel stops, the link goes, the last counts are taken and the line is closed.
constexpr const char *kDefaultLink = "/tmp/vantro-line";

// An empty trace or control means none was asked for; an empty link is refused by parseOptions.
struct Options {
    std::string link = kDefaultLink;
    std::string trace;
    std::string control;
    unsigned long ctsDelayMicros = 250;
};

// Goes to stdout when asked for with --help and to stderr after a mistake, so errors never mix
// with normal output.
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
                 "Control commands (the UART's line errors and runaway are the PC's own port's\n"
                 "here, so inject takes a stray byte only):\n",
                 kDefaultLink);
    for (const std::string &line : World::usage(true))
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
    // Silences getopt's own messages; the leading colon in the option string makes a missing value
    // come back as ':' and not as '?', so the two mistakes get different texts. Only -h has a
    // short form.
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
            // Zero is allowed, and the upper limit is one second; main turns a value of 1500 into
            // 1,500,000 ns.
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
            // Zero already means go on, so a negative value stands for stopping without an error;
            // main turns it into exit status 0.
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
    // GNU getopt moves operands behind the options, so whatever remains here is one, wherever it
    // stood on the command line.
    if (optind < argc) {
        std::fprintf(stderr, "vantrosim: unexpected argument '%s'\n", argv[optind]);
        usage(stderr);
        return 2;
    }
    // Reached with --link= or an empty quoted argument, which getopt accepts as a value.
    if (options->link.empty()) {
        std::fprintf(stderr, "vantrosim: --link wants a path\n");
        return 2;
    }
    return 0;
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
    // Must come before any thread starts: threads inherit the mask, and one that left these
    // signals unblocked could take one with its default action and end the program without the
    // cleanup below. signalfd needs them blocked too.
    if (::pthread_sigmask(SIG_BLOCK, &ending, nullptr) != 0)
        return 1;
    const int signals = ::signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) {
        std::fprintf(stderr, "vantrosim: %s\n", std::strerror(errno));
        return 1;
    }

    World world;
    world.attachPc(vantro::line::kVantrosimDeliveryAllowance);
    world.iface_.setProcessingTime(static_cast<Nanos>(options.ctsDelayMicros) * 1000);
    // A trace that was asked for but cannot be written ends the program here, before a terminal or
    // link exists.
    if (!options.trace.empty() && !world.trace_.open(options.trace)) {
        std::fprintf(stderr, "vantrosim: cannot write the trace %s: %s\n", options.trace.c_str(),
                     std::strerror(errno));
        return 1;
    }

    vantro::sim::PtyFarEnd line;
    std::string error;
    if (!line.open(&error)) {
        std::fprintf(stderr, "vantrosim: %s\n", error.c_str());
        return 1;
    }
    world.trace_.note(0, "simulator started on " + line.path());
    world.trace_.flushUntil(0);

    // The control channel's thread also keeps simulated time moving for the trace; a
    // command may have given the PC something to read, so it wakes the loop.
    vantro::sim::ControlChannel channel(
        [&](const std::string &command) {
            std::string reply = world.answer(command);
            // Comes after the command has run; woken earlier, serve could look at the unchanged
            // world and go back to waiting.
            line.wake();
            return reply;
        },
        [&] {
            std::lock_guard<std::mutex> lock(world.mutex_);
            world.sync(false);
        });
    if (!options.control.empty()) {
        if (!channel.listen(options.control, &error)) {
            std::fprintf(stderr, "vantrosim: no control channel: %s\n", error.c_str());
            return 1;
        }
    }
    // The last step that can fail, so a PC following the link finds the terminal already open, and
    // the failures above leave no link behind.
    if (!line.makeLink(options.link, &error)) {
        std::fprintf(stderr, "vantrosim: %s\n", error.c_str());
        channel.stop();
        return 1;
    }
    channel.start();
    std::printf("vantrosim: line %s, linked from %s\n", line.path().c_str(), options.link.c_str());
    if (!options.control.empty())
        std::printf("vantrosim: control channel %s\n", options.control.c_str());
    // Output to a pipe or file is buffered, and serve may block for a long time; without the flush
    // a script waiting for the line's name would not see it.
    std::fflush(stdout);

    // Stays 0 when serve fails or no signal could be read, which gives "an error" in the trace and
    // exit status 1.
    int endedBy = 0;
    // The descriptor becomes readable when one of the blocked signals is pending, which makes
    // serve return true.
    if (!line.serve(world, signals)) {
        std::fprintf(stderr, "vantrosim: poll: %s\n", std::strerror(errno));
    } else {
        signalfd_siginfo info;
        if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            endedBy = static_cast<int>(info.ssi_signo);
    }

    // Stopped first, because its callbacks use line and world by reference. The link is removed
    // while the slave is still open and its name still belongs to this program.
    channel.stop();
    line.removeLink();
    uint64_t bytes, polls, violations;
    {
        std::lock_guard<std::mutex> lock(world.mutex_);
        // Brings the world up to now before the counters are copied, so they and the closing note
        // describe the same moment. The flush is needed because notes are only queued.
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
    line.close();
    // A signal is the normal way to end, so it counts as success.
    return endedBy != 0 ? 0 : 1;
}
