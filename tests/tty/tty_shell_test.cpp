// The real shell on a serial line: two shells on one line; vantrosim at the far end.
#include "pty_interface.h"
#include "shell_runner.h"
#include "sim_trace.h"
#include "vantrosim_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>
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

namespace vantro::test {
namespace {

// A shell on a serial line ends with the first byte of a word at the interface and its second
// never sent: killed (SIGKILL), its adapter unplugged while the interface keeps power (the
// shell's reinit opens the line again), or killed while the interface is switched off and on.
// The next engine's first bytes complete the held byte as <byte, probe> (no train, the
// probe's element) or form no word, then a solenoid-off, before its own command: the rest of
// the half word is never sent and no solenoid stays on.
TEST_F(TtyShell, HalfWordLeftByAShellBecomesNoWordNobodyGave)
{
    enum class End { Killed, Unplugged, InterfaceOffAndOn };
    const struct {
        const char *command;
        uint8_t first;  // its first byte; the second is 0x30 (train or element 48)
    } commands[] = {
        {"settrain 48 5 0", 0x05}, {"settrain 48 14", 0x1E}, {"setelement 48 1", 0x21}, {"setelement 48 0", 0x22},
    };
    constexpr uint32_t kProbe = 0x84;
    for (const End end : {End::Killed, End::Unplugged, End::InterfaceOffAndOn}) {
        for (const auto &c : commands) {
            SCOPED_TRACE(std::string(c.command) + (end == End::Killed      ? ", killed"
                                                   : end == End::Unplugged ? ", unplugged"
                                                                           : ", killed with the interface off"));
            PtyInterface line(path("line"));
            // The interface's time after each byte keeps the second byte 50 ms behind the first.
            const std::vector<std::string> env = {"VANTRO_DEVICE=tty:" + line.link(), "VANTRO_TTY_CTS_DELAY_US=50000"};
            auto first = start({}, false, env);
            ASSERT_TRUE(line.waitUntil([&] { return !line.allWords().empty(); }, kHangGuard))
                << "no line start; standard error:\n" << first->err();
            const pid_t pid = first->pid();
            line.onNextByte(c.first, end == End::InterfaceOffAndOn, [end, pid] {
                if (end != End::Unplugged)
                    ::kill(pid, SIGKILL);
            });
            first->send(std::string(c.command) + "\n");
            ASSERT_TRUE(line.waitUntil([&] { return line.bytesReceived() >= 3; }, kHangGuard));
            std::unique_ptr<Shell> next;
            if (end == End::Unplugged) {
                line.hangUp();
                ASSERT_TRUE(first->waitErr("the line to the layout is down")) << first->err();
                line.comeBack();
                line.revive();
                first->send("reinit\nsettrain 9 9 0\n");
            } else {
                first->finish(true);
                // Off for a moment: the byte on its way is lost with it.
                if (end == End::InterfaceOffAndOn)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                line.revive();
                next = start({}, false, {"VANTRO_DEVICE=tty:" + line.link()});
                next->send("settrain 9 9 0\n");
            }
            ASSERT_TRUE(line.waitUntil([&] {
                const std::vector<uint32_t> w = line.allWords();
                return !w.empty() && w.back() == 0x0909;
            }, kHangGuard)) << "standard error:\n" << (next ? next->err() : first->err());
            std::vector<uint32_t> expected = {0x20};
            if (end != End::InterfaceOffAndOn)
                expected.push_back(static_cast<uint32_t>(c.first) << 8 | kProbe);
            expected.push_back(0x20);
            expected.push_back(0x0909);
            EXPECT_EQ(expected, line.allWords());
            Shell &last = next ? *next : *first;
            last.send("exit\n");
            last.closeInput();
            EXPECT_EQ(last.finish().status, 0);
        }
    }
}

} // namespace
} // namespace vantro::test
