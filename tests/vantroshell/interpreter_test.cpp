// The command interpreter: what reaches the line for each input, and its messages.
#include "shell_runner.h"

#include <sim_control.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantro::test {
namespace {

using InterpreterTest = ShellTest;

// The words for stopping every train. Speed 0 with the function off leaves only the id in the
// word, so the stop for train 12 is simply 0x000C.
std::vector<uint32_t> allStops()
{
    std::vector<uint32_t> stops;
    for (uint32_t id = 1; id <= 80; ++id)
        stops.push_back(id);
    return stops;
}

// Usable only from within this namespace: for two vectors, argument-dependent lookup would search
// std. The first operand is a copy, so the caller's vector stays as it was.
std::vector<uint32_t> operator+(std::vector<uint32_t> a, const std::vector<uint32_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every run ends with exit right after its lines, so every expected word also shows that
// nothing queued is lost when the shell ends.
TEST_F(InterpreterTest, CommandsPutTheirWordsOnTheLine)
{
    // A train word has the id in its low byte, the speed in the next four bits and the function at
    // 0x1000: train 12 at speed 5 with the function on is 0x150C. The function is on when a speed
    // comes without it. An element word is 0x2100 or 0x2200 plus the id, for any nonzero value or
    // for 0, and 0x20 follows it. With -f its number goes out as a word after each command that
    // sent something, but only once after all 80 stops.
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::vector<uint32_t> words;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{}, "SETTRAIN 12 5\n", {0x150C}, ""},
        {{}, "settrain 12\n", {0x000C}, ""},
        {{}, "   settrain 12  \n", {0x000C}, ""},
        {{}, "settrain   12    5   0\n", {0x050C}, ""},
        {{}, "settrain 12 5 7 2\n", {0x150C}, ""},
        {{}, "settrain 12abc 14x\n", {0x1E0C}, ""},
        {{}, "settrain 80 15 0\n", {0x0F50}, ""},
        {{"-f", "80"}, "settrain 12 5\nsettrain 12\n", {0x150C, 0x0050, 0x000C, 0x0050}, ""},
        {{"-f", "80"}, "settrain 0\nsettrain 81\nsettrain -3\nsettrain 12 16\nsettrain 12 -1\n",
         {},
         "invalid train id: 0\ninvalid train id: 81\ninvalid train id: -3\n"
         "invalid speed value: 16\ninvalid speed value: -1\n"},
        {{}, "settrain\n", allStops(), ""},
        {{"-f", "80"}, "settrain\n", allStops() + std::vector<uint32_t>{0x0050}, ""},
        {{"-f", "7"}, "stopalltrains\n", allStops() + std::vector<uint32_t>{0x0007}, ""},
        {{"-f", "80"}, "changetraindirection 12\n", {0x0F0C, 0x0050}, ""},
        {{}, "changetraindirection 12 1 1\nchangetraindirection 12 0\n", {0x1F0C, 0x0F0C}, ""},
        {{"-f", "80"}, "changetraindirection\nchangetraindirection 81\n", {},
         "to few arguments for changetraindirection\ninvalid train id: 81\n"},
        {{}, "setelement 48 1\nsetelement 29 0\nsetelement 1 5\n",
         {0x2130, 0x20, 0x221D, 0x20, 0x2101, 0x20}, ""},
        {{}, "setelement 49 1\nsetelement 5\nsetelement 0\nsetelement\n", {},
         "invalid element id: 49\nto few arguments for setelement\ninvalid element id: 0\n"
         "to few arguments for setelement\n"},
        {{}, "stop\n", {0x61}, ""},
        {{}, "go 1\n", {0x60}, ""},
        {{}, "stop 1\ngo\n", {0x61, 0x60}, ""},
        {{}, "FOO\nSetTrain2 1\n", {}, "unknown command: foo\nunknown command: settrain2\n"},
        {{}, "rem settrain 12\nrem\n\n   \nwait abc\nwait -5\nwait 0\n", {}, ""},
    };
    for (const Case &c : cases) {
        // Names the input in any failure, as all cases share the checks below.
        SCOPED_TRACE(c.input);
        ShellResult result = run(c.args, c.input + "exit\n");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, c.err);
        // Compared as a whole, so words() has to give this run's words alone, although the cases
        // run one after another in the same fixture.
        EXPECT_EQ(words(), c.words);
        EXPECT_NE(result.out.find("\nBye...\n"), std::string::npos);
    }
}

TEST_F(InterpreterTest, HistoryHoldsEveryNonEmptyLineTrimmed)
{
    ShellResult result = run({}, "list\n   settrain 12  \n\n   \nFOO bar\nsettrain 0\nlist\nexit\n");
    // A line is stored before it is run, so the first list already shows itself. Blank lines take
    // no number, failed commands do, and "FOO bar" keeps its capitals although the message about
    // it does not.
    EXPECT_EQ(result.err,
              "0: list\n"
              "unknown command: foo\n"
              "invalid train id: 0\n"
              "0: list\n1: settrain 12\n2: FOO bar\n3: settrain 0\n4: list\n");
}

TEST_F(InterpreterTest, GetstatePrintsOneRowPerModule)
{
    auto shell = start({"-c", "3", "-s", "-"});
    control().command("contact 1 2 on");
    control().command("contact 2 16 on");
    control().command("contact 3 1 on");  // beyond the three modules polled
    // The contacts reach the shell through polling. Waiting for the last one's log line makes sure
    // that getstate does not run ahead of them.
    ASSERT_TRUE(shell->waitErr("2-16 1\n"));
    shell->send("getstate\nexit\n");
    shell->closeInput();
    ShellResult result = shell->finish();
    // Modules count from 0 and contacts from 1: contact 1-2 is the second digit of the second row,
    // and 2-16 the last digit of the third.
    EXPECT_EQ(between(result.out, "Vantro$ getstate\n", "Vantro$ "),
              "0000000000000000\n"
              "0100000000000000\n"
              "0000000000000001\n");
    EXPECT_EQ(result.err, "1-2 1\n2-16 1\n");
}

TEST_F(InterpreterTest, ReinitKeepsHistoryAndLog)
{
    auto shell = start({"-s", "sensor.log"});
    control().command("contact 0 1 on");
    // The contact has to be in the log before reinit is sent, or it could just as well be first
    // seen by the restarted engine.
    ASSERT_TRUE(waitUntil([&] { return readFile("sensor.log").find("0-1 1\n") != std::string::npos; },
                          kHangGuard));
    shell->send("rem before\nreinit\nsettrain 4\n");
    // Lines run in order, so the echo of this one shows that reinit is done and that contact 0-2
    // is switched under the new engine.
    ASSERT_TRUE(shell->waitOut("Vantro$ settrain 4\n"));
    control().command("contact 0 2 on");
    ASSERT_TRUE(waitUntil([&] { return readFile("sensor.log").find("0-2 1\n") != std::string::npos; },
                          kHangGuard));
    shell->send("list\nexit\n");
    shell->closeInput();
    ShellResult result = shell->finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "0: rem before\n1: reinit\n2: settrain 4\n3: list\n");
    // The contact table outlives the restart: contact 0-1 is not reported again.
    EXPECT_EQ(readFile("sensor.log"),
              "Vantro Shell Sensor Log\n------------------------\n\n0-1 1\n0-2 1\n");
    // The reinit's engine starts with its solenoid-off.
    EXPECT_EQ(words(), (std::vector<uint32_t>{0x20, 0x0004}));
}

TEST_F(InterpreterTest, ExitWithoutADeviceStillEnds)
{
    // The queued commands can never be sent here, so exit must not wait for them without end. What
    // is written to standard error is left open.
    ShellResult result = run({}, "settrain 12 5\nstopalltrains\nexit\n", {"VANTRO_DEVICE=nodevice"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("Bye...\n"), std::string::npos);
}

}  // namespace
}  // namespace vantro::test
