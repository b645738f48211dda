// contacttest against the simulated layout: train 1 at the given speed, then
// the two stops once the tested contact (module index 3, contact 14) is set.

#include "built_files.h"
#include "child_process.h"
#include "command_decoder.h"
#include "line_commands.h"
#include "sim_control.h"
#include "sim_trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <signal.h>
#include <string>
#include <utility>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// contacttest with its arguments on a simulated layout of its own in dir; none of the test's
// own VANTRO_ settings reach it.
vantro::test::Spawn contacttest(const std::string &dir, std::vector<std::string> args)
{
    vantro::test::Spawn how;
    how.args = std::move(args);
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("VANTRO_", 0) == 0)
            how.unset.push_back(entry.substr(0, entry.find('=')));
    }
    how.environment = {"VANTRO_DEVICE=sim", "VANTRO_SIM_TRACE=" + dir + "/trace",
                       "VANTRO_SIM_CONTROL=" + dir + "/control", "VANTRO_SIM_MAX_STALL_MS=20"};
    return how;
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
Finished runToEnd(const std::string &dir, const std::string &argument)
{
    vantro::test::Spawn how = contacttest(dir, {argument});
    how.outFile = dir + "/out";
    how.errFile = dir + "/err";
    Child child;
    Finished run;
    child.pid = vantro::test::spawnProgram(vantro::test::builtFile("contacttest"), how);
    const vantro::test::Ended ended = vantro::test::waitForEnd(child.pid);
    child.pid = 0;
    if (!ended.killed && WIFEXITED(ended.status))
        run.status = WEXITSTATUS(ended.status);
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

    Child child;
    child.pid = vantro::test::spawnProgram(vantro::test::builtFile("contacttest"), contacttest(dir, {"7"}));

    vantro::test::SimControl control(dir + "/control");
    control.command("trains pause");
    // After the line's start, its solenoid-off.
    auto sent = [&] { return vantro::test::afterLineStart(vantro::test::lineCommandsSoFar(dir + "/trace")); };
    ASSERT_TRUE(vantro::test::waitUntil([&] { return !sent().empty(); }, std::chrono::seconds(14)));
    EXPECT_EQ(sent(), std::vector<std::string>{"07 01"});
    control.command("contact 3 14 on");

    const vantro::test::Ended ended = vantro::test::waitForEnd(child.pid);
    child.pid = 0;
    ASSERT_FALSE(ended.killed);
    ASSERT_TRUE(WIFEXITED(ended.status));
    EXPECT_EQ(WEXITSTATUS(ended.status), 0);

    std::vector<vantro::test::TraceByte> trace = readTrace(dir + "/trace");
    EXPECT_EQ(lineCommands(trace), (std::vector<std::string>{"20", "07 01", "00 01", "00 0c"}));
    // Four modules polled.
    EXPECT_TRUE(std::any_of(trace.begin(), trace.end(),
                            [](const auto &b) { return b.fromPc && b.byte == 0x84; }));
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}
