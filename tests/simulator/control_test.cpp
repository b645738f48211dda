// The control channel: its line protocol, vantrosimctl, and the socket's life.
#include "built_files.h"
#include "child_process.h"
#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <fcntl.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

using namespace vantro::test;

namespace {

// The simulator is one process-wide instance that the tests share, while the directory and socket
// path are new for each test. SimControl goes through the socket; calls on sim go straight to the
// instance, so a test can change the layout one way and check it the other.
class ControlChannelTest : public ::testing::Test {
protected:
    vantro::sim::Simulator &sim = vantro::sim::Simulator::instance();
    std::string dir = makeTempDir();
    // Built from dir, so dir must stay declared above it: members are initialised in declaration
    // order.
    std::string socketPath = dir + "/layout.sock";

    void SetUp() override
    {
        // Whatever an earlier test left in the shared simulator is wiped before the channel opens,
        // since the tests compare the state reply with that of a fresh layout.
        sim.clearFaults();
        sim.resetLayout();
        sim.listen(socketPath);
    }
    void TearDown() override { sim.listen(""); }
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

sockaddr_un address(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy is bounded and terminated, so a path longer than sun_path is cut; the temporary
    // directory has to be short enough to fit.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    return addr;
}

} // namespace

TEST_F(ControlChannelTest, CommandsChangeTheLayoutAndBadOnesAreRefused)
{
    SimControl control(socketPath);
    auto state = control.command("state");
    // Four lines are the whole reply for a fresh layout. This is an ASSERT because the indexing
    // below would run past a shorter vector.
    ASSERT_EQ(state.size(), 4u);
    EXPECT_EQ(state[0], "power on");
    EXPECT_EQ(state[1], "resetmode off");
    EXPECT_EQ(state[2], "contacts 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000");
    EXPECT_EQ(state[3], "polls 0");

    control.command("contact 0 1 on");
    control.command("contact 15 16 on");
    control.command("contact 2 3 off");
    // One word a module, contact 1 in the top bit: a contact's bit is 1 << (16 - contact). Module
    // 0 contact 1 gives 8000, module 15 contact 16 gives 0001, and module 2 contact 3, forced off,
    // leaves its word at 0000.
    EXPECT_EQ(control.command("state")[2],
              "contacts 8000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0001");
    // Hands the contact back to the track. No train stands there after the reset, so the bit that
    // was forced on drops to 0.
    control.command("contact 0 1 track");
    EXPECT_EQ(sim.state().contacts[0], 0);

    // Stray bytes are hexadecimal with or without 0x. "fault clear" comes last, after the commands
    // that inject faults.
    for (const char *ok : {"trains pause", "trains run", "cts hold", "cts release", "polls ignore",
                           "polls answer", "inject framing", "inject parity", "inject overrun",
                           "inject stray 0x55", "inject stray ff", "interface baud 1200", "inject runaway",
                           "interface off", "interface on", "lose from-pc", "lose to-pc 3", "fault clear"})
        EXPECT_NO_THROW(control.command(ok)) << ok;
    // An error reply reaches the client as std::runtime_error. "inject stray 100" is refused
    // because the number is hexadecimal: 0x100 is 256, one more than a byte holds.
    for (const char *bad : {"", "frobnicate", "contact 16 1 on", "contact 0 0 on", "contact 0 17 on",
                            "contact 0 1 maybe", "contact 0 1", "contact x 1 on", "trains walk", "cts",
                            "inject stray 100", "inject stray", "inject lightning", "interface baud 0",
                            "interface speed 2400", "interface sideways", "lose", "lose both", "lose to-pc 0",
                            "fault", "state now"})
        EXPECT_THROW(control.command(bad), std::runtime_error) << "'" << bad << "'";
    // Called in the process, the same kind of refusal is std::invalid_argument, with no socket
    // between.
    EXPECT_THROW(sim.command("contact 0 99 on"), std::invalid_argument);
}

// A macro, not a constant, so that the compiler can join it to the "usage: " literal in the table
// below.
#define FLICKER_USAGE                                                                              \
    "flicker <module 0-15> <contact 1-16> <drop ms> <drops a second> <bounce ms> | flicker <module 0-15> " \
    "<contact 1-16> off"

TEST_F(ControlChannelTest, ErrorsGiveTheReasonOrTheUsage)
{
    // Command and exact message. Numbers must be digits throughout, so '+1', '-0' and '1x' fail
    // although a lenient parser would take them, and the very long rate must be refused, not
    // wrapped into range. Drops have to leave the contact some time set: 100 ms 10 times a second
    // fills the whole 1000 ms.
    const std::pair<const char *, const char *> cases[] = {
        {"", "empty command"},
        {"frobnicate", "unknown command 'frobnicate'"},
        {"contact 16 1 on", "bad module '16'"},
        {"contact x 1 on", "bad module 'x'"},
        {"contact +1 1 on", "bad module '+1'"},
        {"contact -0 1 on", "bad module '-0'"},
        {"contact 1x 1 on", "bad module '1x'"},
        {"contact 0 0 on", "bad contact '0'"},
        {"contact 0 17 on", "bad contact '17'"},
        {"contact 0 1 maybe", "expected on, off or track, not 'maybe'"},
        {"contact 0 1", "usage: contact <module 0-15> <contact 1-16> on|off|track"},
        {"trains walk", "expected pause or run, not 'walk'"},
        {"cts", "usage: cts hold|release"},
        {"polls answer now", "usage: polls ignore|answer"},
        {"inject stray 100", "bad byte '100'"},
        {"inject stray zz", "bad byte 'zz'"},
        {"inject stray", "expected framing, parity, overrun, runaway or stray, not 'stray'"},
        {"inject framing now", "usage: inject framing|parity|overrun|runaway | inject stray <hex byte>"},
        {"inject stray 1 2", "usage: inject framing|parity|overrun|runaway | inject stray <hex byte>"},
        {"interface baud 0", "bad rate '0'"},
        {"interface baud 115201", "bad rate '115201'"},
        {"interface baud 99999999999999999999999", "bad rate '99999999999999999999999'"},
        {"interface speed 2400", "expected baud, not 'speed'"},
        {"interface", "usage: interface baud <rate> | interface off|on"},
        {"interface sideways", "expected off or on, not 'sideways'"},
        {"lose", "usage: lose from-pc|to-pc [<count 1-100>]"},
        {"lose to-pc 101", "bad count '101'"},
        {"fault now", "expected clear, not 'now'"},
        {"fault", "usage: fault clear"},
        {"state now", "usage: state"},
        {"flicker 0 1 5 10", "usage: " FLICKER_USAGE},
        {"flicker 0 1 on", "usage: " FLICKER_USAGE},
        {"flicker 16 1 off", "bad module '16'"},
        {"flicker 0 1 1001 1 0", "bad drop '1001'"},
        {"flicker 0 1 5 101 0", "bad rate '101'"},
        {"flicker 0 1 5 10 1001", "bad bounce '1001'"},
        {"flicker 0 1 5 0 0", "drops need both a length and a rate"},
        {"flicker 0 1 0 10 0", "drops need both a length and a rate"},
        {"flicker 0 1 100 10 0", "drops of 100 ms 10 times a second leave the contact never set"},
    };
    for (const auto &[line, reason] : cases) {
        try {
            // Called directly, since the exception's text is then the bare reason. A command
            // wrongly accepted is recorded as a failure and the loop goes on to the remaining
            // cases.
            sim.command(line);
            ADD_FAILURE() << "'" << line << "' was accepted";
        } catch (const std::invalid_argument &e) {
            // Compares the characters; EXPECT_EQ on two char pointers would compare addresses.
            EXPECT_STREQ(e.what(), reason) << "'" << line << "'";
        }
    }
    // The typed calls check what the words would.
    EXPECT_THROW(sim.setContact(16, 1, vantro::sim::ContactMode::On), std::invalid_argument);
    // Modules count from 0 but contacts from 1, so contact 0 is out of range.
    EXPECT_THROW(sim.setContact(0, 0, vantro::sim::ContactMode::On), std::invalid_argument);
    EXPECT_THROW(sim.setInterfaceBaud(49), std::invalid_argument);
    EXPECT_THROW(sim.setFlicker(0, 17, {5, 10, 0}), std::invalid_argument);
    // 50 ms 20 times a second is again 1000 ms, with no time left set.
    EXPECT_THROW(sim.setFlicker(0, 1, {50, 20, 0}), std::invalid_argument);
}

TEST_F(ControlChannelTest, FlickerShowsInTheStateUntilTurnedOffOrTheLayoutReset)
{
    sim.command("flicker 1 2 5 10 20");
    // Drop and rate may both be zero, which leaves just the bounce; one zero without the other is
    // refused.
    sim.setFlicker(15, 16, {0, 0, 8});
    std::vector<std::string> state = sim.command("state");
    // The four fixed lines plus one for each flickering contact. These stand between the contacts
    // line and the polls line, so polls is no longer at index 3.
    ASSERT_EQ(state.size(), 6u);
    EXPECT_EQ(state[3], "flicker 1 2 drop 5 rate 10 bounce 20");
    EXPECT_EQ(state[4], "flicker 15 16 drop 0 rate 0 bounce 8");
    sim.command("flicker 1 2 off");
    state = sim.command("state");
    ASSERT_EQ(state.size(), 5u);
    EXPECT_EQ(state[3], "flicker 15 16 drop 0 rate 0 bounce 8");
    sim.resetLayout();
    EXPECT_EQ(sim.command("state").size(), 4u);
}

TEST_F(ControlChannelTest, OneConnectionCarriesManyCommands)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = address(socketPath);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // Three commands in one send: the channel has to split them at the newlines, and the refused
    // one in the middle must not end the connection.
    const std::string request = "contact 1 1 on\nbogus\nstate\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string reply;
    char buf[512];
    // A stream may deliver the reply in pieces, so this reads until the state's polls line and a
    // closing ok are both there. The ok alone would not do, as the first command already answers
    // with one. The search for polls must come first: while it fails, back() and size() - 3 are
    // not evaluated on a reply that is still empty.
    while (reply.find("\npolls ") == std::string::npos || reply.back() != '\n' ||
           reply.compare(reply.size() - 3, 3, "ok\n") != 0) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero means the other end closed and -1 an error; either would otherwise keep the loop
        // going without progress.
        ASSERT_GT(n, 0);
        reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(reply.rfind("ok\nerror unknown command 'bogus'\npower on\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("contacts 0000 8000 "), std::string::npos) << reply;
}

TEST_F(ControlChannelTest, VantrosimctlPrintsTheReply)
{
    const std::string ctl = builtFile("vantrosimctl");
    auto run = [&](std::vector<std::string> args) {
        Spawn how;
        how.args = {socketPath};
        how.args.insert(how.args.end(), args.begin(), args.end());
        how.outFile = dir + "/out";
        how.errFile = dir + "/err";
        // Waits for the program to end, so the output files are complete before slurp reads them.
        return exitCode(waitForEnd(spawnProgram(ctl, how)).status);
    };
    EXPECT_EQ(run({"contact", "2", "3", "on"}), 0);
    EXPECT_EQ(slurp(dir + "/out"), "");
    EXPECT_EQ(run({"state"}), 0);
    // Module 2 contact 3 is bit 16 - 3 = 13, hence 2000 in the third word.
    EXPECT_NE(slurp(dir + "/out").find("\ncontacts 0000 0000 2000 0000"), std::string::npos) << slurp(dir + "/out");
    EXPECT_EQ(run({"contact", "2", "3"}), 1);
    EXPECT_NE(slurp(dir + "/err").find("error usage: contact"), std::string::npos) << slurp(dir + "/err");
    Spawn missing;
    missing.args = {dir + "/none", "state"};
    missing.errFile = "/dev/null";
    // Nothing exists at this path, and the failed connection gives the same exit code as a refused
    // command.
    EXPECT_EQ(exitCode(waitForEnd(spawnProgram(ctl, missing)).status), 1);
}

// A sim_host on the given paths, running until its standard input closes.
struct Host {
    // There is no destructor: finish closes both descriptors and reaps the child, so it is to be
    // called once for each Host.
    pid_t pid = -1;
    int input = -1;  // write end of its standard input
    int error = -1;  // read end of its standard error

    Host(const std::string &socketPath, const std::string &tracePath)
    {
        int in[2], err[2];
        // Close-on-exec keeps the write end of the input pipe out of the child. If the child held
        // a copy, it would never see its input end, and finish would wait forever.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        Spawn how;
        how.in = in[0];
        how.err = err[1];
        how.environment = {"VANTRO_SIM_CONTROL=" + socketPath, "VANTRO_SIM_TRACE=" + tracePath};
        try {
            pid = spawnProgram(builtFile("sim_host"), how);
        } catch (...) {
            // When a constructor throws, the caller has no object to call finish on, so the four
            // descriptors are closed here.
            for (int fd : {in[0], in[1], err[0], err[1]})
                ::close(fd);
            throw;
        }
        ::close(in[0]);
        ::close(err[1]);
        input = in[1];
        error = err[0];
    }
    // Closes its input, waits for its end and returns what it wrote on standard error.
    std::string finish(int *status)
    {
        ::close(input);
        std::string text;
        char buffer[256];
        ssize_t n;
        // Ends when the last write end closes, which is why the constructor closes the parent's
        // copy. Reading comes before waitpid because a child blocked on a full pipe would never
        // exit.
        while ((n = ::read(error, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        ::close(error);
        ::waitpid(pid, status, 0);
        return text;
    }
};

TEST(ControlSocketLife, StaleSocketIsReplacedAndOwnSocketRemovedAtExit)
{
    const std::string dir = makeTempDir();
    const std::string socketPath = dir + "/layout.sock";
    const std::string tracePath = dir + "/trace";
    {
        // A socket file left behind by a process that died.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = address(socketPath);
        // bind creates the file and closing the descriptor does not remove it, so the path remains
        // with nobody listening. A plain bind to it would then fail as already in use.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    Host host(socketPath, tracePath);

    SimControl control(socketPath);
    EXPECT_EQ(control.command("state").at(0), "power on");
    control.command("inject stray 42");
    int status = 0;
    // The empty text shows that the host took over the path without complaint. The trace is read
    // only after this, when the process has ended.
    EXPECT_EQ(host.finish(&status), "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    struct stat st;
    // lstat looks at the name itself, so it fails only once the entry is gone.
    EXPECT_NE(::lstat(socketPath.c_str(), &st), 0) << "the socket file is still there";
    std::string trace = slurp(tracePath);
    EXPECT_EQ(trace.rfind("# 0 simulator started\n", 0), 0u) << trace;
    EXPECT_NE(trace.find("stray byte 42"), std::string::npos) << trace;
}

TEST(ControlSocketLife, ALiveSocketIsNotTakenOver)
{
    const std::string dir = makeTempDir();
    const std::string socketPath = dir + "/layout.sock";
    Host first(socketPath, dir + "/trace1");
    SimControl control(socketPath);
    // Marks the first host's layout: a fresh simulator would report 0000 for module 0, so the 8000
    // read further down identifies who is answering.
    control.command("contact 0 1 on");

    Host second(socketPath, dir + "/trace2");
    int status = 0;
    // The second host reports the conflict and runs on without a channel until its input closes,
    // so it still exits with 0. The comparison is exact: nothing else may appear on its standard
    // error.
    EXPECT_EQ(second.finish(&status),
              "vantro sim: no control channel: " + socketPath +
                  " is in use by another running simulator\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    // The socket is still the first one's, and its end still removes it.
    EXPECT_EQ(control.command("state").at(2).substr(0, 13), "contacts 8000");
    // The second host has ended by now, so the socket's removal is checked after the end of the
    // host that owns it.
    EXPECT_EQ(first.finish(&status), "");
    struct stat st;
    EXPECT_NE(::lstat(socketPath.c_str(), &st), 0) << "the socket file is still there";
}
