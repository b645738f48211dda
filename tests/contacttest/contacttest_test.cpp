// contacttest against the simulated layout: train 1 at the given speed, then
// the two stops once the tested contact (module index 3, contact 14) is set.

#include "line_commands.h"
#include "sim_control.h"
#include "sim_trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

std::string programPath;

std::vector<std::string> childEnvironment(const std::string &dir)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        if (entry.rfind("VANTRO_", 0) != 0)
            env.push_back(entry);
    }
    env.push_back("VANTRO_DEVICE=sim");
    env.push_back("VANTRO_SIM_TRACE=" + dir + "/trace");
    env.push_back("VANTRO_SIM_CONTROL=" + dir + "/control");
    env.push_back("VANTRO_SIM_MAX_STALL_MS=20");
    return env;
}

// Ends the child if a failed assertion leaves it running.
struct Child {
    pid_t pid = 0;
    ~Child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

struct Finished {
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs contacttest with one argument to its end, its output in files of `dir`.
Finished runToEnd(const std::string &dir, std::string argument)
{
    std::vector<std::string> env = childEnvironment(dir);
    std::vector<char *> envp;
    for (std::string &entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    char *argv[] = {programPath.data(), argument.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Child child;
    Finished run;
    int spawned = posix_spawn(&child.pid, programPath.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    int status = 0;
    if (waitpid(child.pid, &status, 0) == child.pid && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    child.pid = 0;
    run.out = slurp(dir + "/out");
    run.err = slurp(dir + "/err");
    return run;
}

} // namespace

// A speed that does not fit the command word's four speed bits is refused before the
// engine starts: nothing reaches the line (96 would be train 132 at speed 1).
TEST(ContactTest, RefusesASpeedItCannotSendAndPrintsItsUsage)
{
    char pattern[] = "/tmp/vantro-contacttest-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    for (const char *speed : {"96", "16", "-1", "99999999999"}) {
        SCOPED_TRACE(speed);
        Finished run = runToEnd(dir, speed);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, std::string("contacttest: speed ") + speed +
                               " is not a speed step from 0 to 15\n");
        EXPECT_FALSE(std::filesystem::exists(dir + "/trace"));
    }
    for (const char *help : {"-h", "--help"}) {
        SCOPED_TRACE(help);
        Finished run = runToEnd(dir, help);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out,
                  "Usage: contacttest [speed]\n"
                  "Sets train 1 to speed step speed (0 to 15, default 10), stops trains 1 and 12\n"
                  "when contact 14 of S88 module 3 is set, and ends after 15 seconds.\n");
        EXPECT_EQ(run.err, "");
        EXPECT_FALSE(std::filesystem::exists(dir + "/trace"));
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

TEST(ContactTest, StopsBothTrainsWhenItsContactIsSet)
{
    using vantro::test::lineCommands;
    using vantro::test::readTrace;
    char pattern[] = "/tmp/vantro-contacttest-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;

    std::vector<std::string> env = childEnvironment(dir);
    std::vector<char *> envp;
    for (std::string &entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string speed = "7";
    char *argv[] = {programPath.data(), speed.data(), nullptr};
    Child child;
    ASSERT_EQ(posix_spawn(&child.pid, programPath.c_str(), nullptr, nullptr, argv, envp.data()), 0);

    vantro::test::SimControl control(dir + "/control");
    control.command("trains pause");
    auto sent = [&] { return vantro::test::lineCommandsSoFar(dir + "/trace"); };
    ASSERT_TRUE(vantro::test::waitUntil([&] { return !sent().empty(); }, std::chrono::seconds(14)));
    EXPECT_EQ(lineCommands(readTrace(dir + "/trace")), std::vector<std::string>{"07 01"});
    control.command("contact 3 14 on");

    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    child.pid = 0;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::vector<vantro::test::TraceByte> trace = readTrace(dir + "/trace");
    EXPECT_EQ(lineCommands(trace), (std::vector<std::string>{"07 01", "00 01", "00 0c"}));
    // Four modules polled.
    EXPECT_TRUE(std::any_of(trace.begin(), trace.end(),
                            [](const auto &b) { return b.fromPc && b.byte == 0x84; }));
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 2) {
        fprintf(stderr, "usage: %s <contacttest>\n", argv[0]);
        return 2;
    }
    programPath = argv[1];
    return RUN_ALL_TESTS();
}
