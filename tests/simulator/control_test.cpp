// The control channel: its line protocol, vantrosimctl, and the socket's life.
#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

extern char **environ;

using namespace vantro::test;

namespace {

class ControlChannelTest : public ::testing::Test {
protected:
    vantro::sim::Simulator &sim = vantro::sim::Simulator::instance();
    std::string dir = makeTempDir();
    std::string socketPath = dir + "/layout.sock";

    void SetUp() override
    {
        sim.clearFaults();
        sim.resetLayout();
        sim.listen(socketPath);
    }
    void TearDown() override { sim.listen(""); }
};

std::string program(const char *name)
{
    const char *dir = std::getenv("SIM_PROGRAMS");
    return dir == nullptr ? std::string() : std::string(dir) + "/" + name;
}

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
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    return addr;
}

} // namespace

TEST_F(ControlChannelTest, CommandsChangeTheLayoutAndBadOnesAreRefused)
{
    SimControl control(socketPath);
    auto state = control.command("state");
    ASSERT_EQ(state.size(), 4u);
    EXPECT_EQ(state[0], "power on");
    EXPECT_EQ(state[1], "resetmode off");
    EXPECT_EQ(state[2], "contacts 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000");
    EXPECT_EQ(state[3], "polls 0");

    control.command("contact 0 1 on");
    control.command("contact 15 16 on");
    control.command("contact 2 3 off");
    EXPECT_EQ(control.command("state")[2],
              "contacts 8000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0001");
    control.command("contact 0 1 track");
    EXPECT_EQ(sim.state().contacts[0], 0);

    for (const char *ok : {"trains pause", "trains run", "cts hold", "cts release", "polls ignore",
                           "polls answer", "inject framing", "inject parity", "inject overrun",
                           "inject stray 0x55", "inject stray ff", "interface baud 1200", "inject runaway",
                           "fault clear"})
        EXPECT_NO_THROW(control.command(ok)) << ok;
    for (const char *bad : {"", "frobnicate", "contact 16 1 on", "contact 0 0 on", "contact 0 17 on",
                            "contact 0 1 maybe", "contact 0 1", "contact x 1 on", "trains walk", "cts",
                            "inject stray 100", "inject stray", "inject lightning", "interface baud 0",
                            "interface speed 2400", "fault", "state now"})
        EXPECT_THROW(control.command(bad), std::runtime_error) << "'" << bad << "'";
    EXPECT_THROW(sim.command("contact 0 99 on"), std::invalid_argument);
}

TEST_F(ControlChannelTest, OneConnectionCarriesManyCommands)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = address(socketPath);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    const std::string request = "contact 1 1 on\nbogus\nstate\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string reply;
    char buf[512];
    while (reply.find("\npolls ") == std::string::npos || reply.back() != '\n' ||
           reply.compare(reply.size() - 3, 3, "ok\n") != 0) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(reply.rfind("ok\nerror unknown command 'bogus'\npower on\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("contacts 0000 8000 "), std::string::npos) << reply;
}

TEST_F(ControlChannelTest, VantrosimctlPrintsTheReply)
{
    const std::string ctl = program("vantrosimctl");
    ASSERT_FALSE(ctl.empty()) << "SIM_PROGRAMS names the programs' folder";
    auto run = [&](const std::string &args) {
        std::string command = ctl + " " + socketPath + " " + args + " >" + dir + "/out 2>" + dir + "/err";
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(run("contact 2 3 on"), 0);
    EXPECT_EQ(slurp(dir + "/out"), "");
    EXPECT_EQ(run("state"), 0);
    EXPECT_NE(slurp(dir + "/out").find("\ncontacts 0000 0000 2000 0000"), std::string::npos) << slurp(dir + "/out");
    EXPECT_EQ(run("contact 2 3"), 1);
    EXPECT_NE(slurp(dir + "/err").find("error usage: contact"), std::string::npos) << slurp(dir + "/err");
    std::string missing = ctl + " " + dir + "/none state 2>/dev/null";
    EXPECT_EQ(WEXITSTATUS(std::system(missing.c_str())), 1);
}

TEST(ControlSocketLife, StaleSocketIsReplacedAndOwnSocketRemovedAtExit)
{
    std::string host = program("sim_host");
    ASSERT_FALSE(host.empty()) << "SIM_PROGRAMS names the programs' folder";
    const std::string dir = makeTempDir();
    const std::string socketPath = dir + "/layout.sock";
    const std::string tracePath = dir + "/trace";
    {
        // A socket file left behind by a process that died.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = address(socketPath);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        env.emplace_back(*e);
    env.push_back("VANTRO_SIM_CONTROL=" + socketPath);
    env.push_back("VANTRO_SIM_TRACE=" + tracePath);
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char *argv[] = {host.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, host.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);

    SimControl control(socketPath);
    EXPECT_EQ(control.command("state").at(0), "power on");
    control.command("inject stray 42");
    ::close(in[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    struct stat st;
    EXPECT_NE(::lstat(socketPath.c_str(), &st), 0) << "the socket file is still there";
    std::string trace = slurp(tracePath);
    EXPECT_EQ(trace.rfind("# 0 simulator started\n", 0), 0u) << trace;
    EXPECT_NE(trace.find("stray byte 42"), std::string::npos) << trace;
}
