// The real shell on a serial line: two shells on one line; vantrosim at the far end.
#include "pty_interface.h"
#include "shell_runner.h"
#include "sim_trace.h"
#include "vantrosim_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>

namespace vantro::test {
namespace {

class TtyShell : public ShellTest {};

TEST_F(TtyShell, SecondEngineOnTheLineIsRefused)
{
    PtyInterface line(path("line"));
    // Waiting for a poll proves that the first engine holds the line before the second shell
    // starts; otherwise either of them could win it.
    auto first = start({}, false, {"VANTRO_DEVICE=tty:" + line.link()});
    ASSERT_TRUE(line.waitUntil([&] { return line.polls() > 0; }, kHangGuard))
        << "standard error:\n" << first->err();

    auto second = start({}, false, {"VANTRO_DEVICE=tty:" + line.link()});
    // A pattern because the process number differs from run to run. It is searched for, not
    // matched whole, so other output around it does no harm.
    const std::regex refused("vantro tty: " + line.link() +
                             ": line in use by process [0-9]+ \\(vantroshell\\)\n"
                             "ERROR: Internal error RCSTATUS 0x10\n");
    ASSERT_TRUE(waitUntil([&] { return std::regex_search(second->err(), refused); }, kHangGuard))
        << "standard error of the second shell:\n" << second->err();
    second->send("exit\n");
    second->closeInput();
    EXPECT_EQ(second->finish().status, 0);

    // The first shell's line is untouched.
    const unsigned polls = line.polls();
    first->send("settrain 7 4\n");
    // Train 7 is the low byte of 0x1407 and speed 4 the low digit of the high byte. A poll beyond
    // the earlier count is wanted as well, to show that the first engine still runs after the
    // refusal.
    EXPECT_TRUE(line.waitUntil([&] {
        const std::vector<uint32_t> w = line.words();
        return std::find(w.begin(), w.end(), 0x1407u) != w.end() && line.polls() > polls;
    }, kHangGuard));
    first->send("exit\n");
    first->closeInput();
    EXPECT_EQ(first->finish().status, 0);
}

} // namespace
} // namespace vantro::test

namespace vantro::test {
namespace {

// Reads the count from the reply line that starts with "polls ", so "polls 12" gives 12, and gives
// 0 when there is no such line. Each call is a control command of its own and throws as command()
// does.
unsigned long statePolls(SimControl &control)
{
    for (const std::string &line : control.command("state")) {
        if (line.rfind("polls ", 0) == 0)
            return std::stoul(line.substr(6));
    }
    return 0;
}

// A trace that does not exist yet counts as not holding the word, where readTrace() would throw;
// that lets waitUntil() call this from the start. The whole trace is decoded anew on each call.
bool hasWord(const std::string &trace, uint32_t word)
{
    if (!exists(trace))
        return false;
    const std::vector<uint32_t> w = commandWords(readTrace(trace));
    return std::find(w.begin(), w.end(), word) != w.end();
}

// The whole path: the shell, the tty device, a pseudo-terminal and vantrosim at its far end;
// vantrosim ends under the running shell and comes back on the same link.
TEST_F(TtyShell, VantrosimGoneAndBackThenReinit)
{
    const std::string link = path("line");
    auto sim = std::make_unique<Vantrosim>(path(""), std::vector<std::string>{
        "--link", link, "--control", path("sim.sock"), "--trace", path("trace1")});
    // The link must be there before the shell starts, since the shell opens the line by that name.
    ASSERT_TRUE(waitUntil([&] { return exists(link); }, kHangGuard));
    auto shell = start({}, false, {"VANTRO_DEVICE=" + link});
    {
        SimControl control(path("sim.sock"));
        ASSERT_TRUE(waitUntil([&] { return statePolls(control) > 2; }, kHangGuard))
            << "standard error:\n" << shell->err();
        shell->send("settrain 5 3\n");
        ASSERT_TRUE(waitUntil([&] { return hasWord(path("trace1"), 0x1305); }, kHangGuard));
        EXPECT_EQ(control.command("state").back(), "violations 0");
    }
    // Marks the end of standard error before the simulator is stopped, so that the checks below
    // see only what the loss itself caused.
    const size_t lostFrom = shell->err().size();
    EXPECT_EQ(WEXITSTATUS(sim->end(SIGTERM)), 0);
    // end() has already reaped the process and cleared its pid, so the destructor has nothing left
    // to kill.
    sim.reset();
    ASSERT_TRUE(shell->waitErr("ERROR: Internal error RCSTATUS 0x50001\n", lostFrom))
        << shell->err();
    // Anchored at the mark: the device's own reason must come first and the framing error directly
    // after it. Either reason will do, and further output may follow.
    EXPECT_TRUE(std::regex_search(shell->err().substr(lostFrom),
                                  std::regex("^vantro tty: " + link + ": device lost \\((hang-up|"
                                             "Input/output error)\\)\nERROR: Device framing error\n")))
        << shell->err().substr(lostFrom);
    // The input is a pipe, so no terminal echoes it: seeing the rem line after the prompt shows
    // that the shell got past getstate and still takes commands without its line.
    shell->send("getstate\nrem usable\n");
    ASSERT_TRUE(shell->waitOut("Vantro$ rem usable\n"));

    // The same link and socket path, but a new trace file, so a word found there can only have
    // come after the return.
    sim = std::make_unique<Vantrosim>(path(""), std::vector<std::string>{
        "--link", link, "--control", path("sim.sock"), "--trace", path("trace2")});
    ASSERT_TRUE(waitUntil([&] { return exists(link); }, kHangGuard));
    // reinit comes first because the engine stopped with the lost line; the settrain word, 0x1206
    // for train 6 at speed 2, then has to reach the new simulator.
    shell->send("reinit\nsettrain 6 2\n");
    ASSERT_TRUE(waitUntil([&] { return hasWord(path("trace2"), 0x1206); }, kHangGuard))
        << "standard error:\n" << shell->err();
    {
        SimControl control(path("sim.sock"));
        // The new simulator's own count shows that the restarted engine polls again, besides
        // sending the queued command.
        EXPECT_TRUE(waitUntil([&] { return statePolls(control) > 0; }, kHangGuard));
        EXPECT_EQ(control.command("state").back(), "violations 0");
    }
    shell->send("exit\n");
    shell->closeInput();
    EXPECT_EQ(shell->finish().status, 0);
    EXPECT_EQ(WEXITSTATUS(sim->end(SIGTERM)), 0);
}

} // namespace
} // namespace vantro::test
