// Fifty reinit lines in one shell: each restart of the engine leaves no thread, descriptor or
// memory behind (LeakSanitizer in the address-sanitizer build fails the shell's exit).
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "shell_runner.h"
#include "sim_control.h"

namespace vantro::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

size_t countEntries(const std::string &dir)
{
    size_t n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.')
                ++n;
        }
        closedir(d);
    }
    return n;
}

std::string descriptorList(const std::string &proc)
{
    std::string list;
    if (DIR *d = opendir((proc + "/fd").c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            char target[512] = {};
            const ssize_t n = readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
            list += std::string(e->d_name) + " -> " + (n > 0 ? target : "?") + "\n";
        }
        closedir(d);
    }
    return list;
}

// The shell this test started: the child of this process running vantroshell.
pid_t shellPid()
{
    pid_t found = -1;
    if (DIR *d = opendir("/proc")) {
        while (dirent *e = readdir(d)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            if (pid <= 0)
                continue;
            std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const size_t close = text.rfind(')');
            if (close == std::string::npos || text.find("(vantroshell)") == std::string::npos)
                continue;
            int ppid = 0;
            char state = 0;
            if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
                ppid == getpid())
                found = pid;
        }
        closedir(d);
    }
    return found;
}

class ShellSoak : public ShellTest {
protected:
    unsigned long polls()
    {
        for (const std::string &line : control().command("state")) {
            if (line.rfind("polls ", 0) == 0)
                return std::stoul(line.substr(6));
        }
        return 0;
    }
    // The shell has started its engine and the engine polls. A loaded machine may take a
    // while to start the shell and its control socket, longer than a client's connect retries.
    bool enginePolls()
    {
        try {
            return polls() > 2;
        } catch (const std::exception &) {
            return false;
        }
    }
};

TEST_F(ShellSoak, FiftyReinitsLeaveNothingBehind)
{
    auto shell = start({});
    ASSERT_TRUE(waitUntil([&] { return enginePolls(); }, kHangGuard));
    const pid_t pid = shellPid();
    ASSERT_GT(pid, 0);
    const std::string proc = "/proc/" + std::to_string(pid);
    std::this_thread::sleep_for(500ms);  // the query above has been closed on both sides
    const size_t threadsBefore = countEntries(proc + "/task");
    const size_t fdsBefore = countEntries(proc + "/fd");
    const std::string fdsListBefore = descriptorList(proc);

    constexpr int kCycles = 50;
    double slowestStopMs = 0, totalStopMs = 0;
    for (int i = 0; i < kCycles; ++i) {
        // Some traffic, then the restart; the time until the engine's statistics appear is
        // the stop of the engine (the 2 s pause comes after it).
        const size_t from = shell->out().size();
        shell->send("settrain 3 5\nsetelement 7 1\n");
        ASSERT_TRUE(shell->waitOut("Vantro$ setelement 7 1\n", from));
        const auto start = Clock::now();
        shell->send("reinit\n");
        ASSERT_TRUE(shell->waitOut("Waited:", from)) << "cycle " << i;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        slowestStopMs = std::max(slowestStopMs, ms);
        totalStopMs += ms;
        // The engine is back once the next line is taken (reinit ends with the new start).
        const size_t after = shell->out().size();
        shell->send("rem cycle\n");
        ASSERT_TRUE(shell->waitOut("Vantro$ rem cycle\n", after)) << "cycle " << i;
    }
    const unsigned long pollsNow = polls();
    ASSERT_TRUE(waitUntil([&] { return polls() > pollsNow; }, kHangGuard))
        << "the engine does not poll after the last reinit";

    // The simulator's control channel closes its side of a connection on its own thread, so
    // a descriptor of the last query may linger for a moment: wait for the counts (bounded).
    EXPECT_TRUE(waitUntil([&] { return countEntries(proc + "/task") == threadsBefore; }, kHangGuard))
        << countEntries(proc + "/task") << " threads, " << threadsBefore << " before";
    EXPECT_TRUE(waitUntil([&] { return countEntries(proc + "/fd") == fdsBefore; }, kHangGuard))
        << countEntries(proc + "/fd") << " descriptors, " << fdsBefore << " before:\n"
        << descriptorList(proc) << "before:\n" << fdsListBefore;

    shell->send("exit\n");
    shell->closeInput();
    ShellResult result = shell->finish();
    EXPECT_EQ(result.status, 0) << result.err;  // a leak found at exit fails the status
    EXPECT_EQ(result.err.find("LeakSanitizer"), std::string::npos) << result.err;
    EXPECT_LT(slowestStopMs, 10000.0);  // a guard against hangs only; measured below
    std::printf("shell soak: %d reinits, engine stop mean %.1f ms, slowest %.1f ms\n", kCycles,
                totalStopMs / kCycles, slowestStopMs);
}

} // namespace
} // namespace vantro::test
