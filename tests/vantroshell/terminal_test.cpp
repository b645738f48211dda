// The shell at a terminal: completion, Ctrl+D and Ctrl+C.
#include "shell_runner.h"

#include <sim_control.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace vantro::test {
namespace {

using TerminalTest = ShellTest;

TEST_F(TerminalTest, TabCompletesCommandNamesThenFileNames)
{
    writeFile("script1", "settrain 9\n");
    auto shell = start({}, true);
    ASSERT_TRUE(shell->waitOut("Vantro$ "));
    shell->send("sete\t");
    ASSERT_TRUE(shell->waitOut("setelement "));
    size_t mark = shell->out().size();
    shell->send("29 1\n");
    ASSERT_TRUE(shell->waitOut("Vantro$ ", mark));

    // Two names share "set": the second Tab lists them.
    mark = shell->out().size();
    shell->send("set\t\t");
    ASSERT_TRUE(shell->waitOut("setelement  settrain", mark));
    ASSERT_TRUE(shell->waitOut("Vantro$ set", shell->out().find("setelement  settrain", mark)));
    EXPECT_EQ(shell->out().find("stop", mark), std::string::npos);
    shell->send("\x15");  // drop the line

    mark = shell->out().size();
    shell->send("load scr\t");
    ASSERT_TRUE(shell->waitOut("load script1 ", mark));
    shell->send("\n");
    ASSERT_TRUE(shell->waitOut("running shellscript: script1", mark));
    ASSERT_TRUE(shell->waitOut("settrain 9", mark));
    ASSERT_TRUE(shell->waitOut("Vantro$ ", shell->out().find("settrain 9", mark)));

    shell->send("exit\n");
    ShellResult result = shell->finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err.find_first_not_of('\a'), std::string::npos) << "only bells: " << result.err;
    EXPECT_EQ(words(), (std::vector<uint32_t>{0x211D, 0x20, 0x0009}));
}

TEST_F(TerminalTest, CtrlDAtAnEmptyPromptSaysBye)
{
    auto shell = start({}, true);
    ASSERT_TRUE(shell->waitOut("Vantro$ "));
    shell->send("\x04");
    ShellResult result = shell->finish();
    EXPECT_EQ(result.status, 0);
    const std::string after = between(result.out, "Vantro$ ");
    EXPECT_EQ(after.rfind("\r\n", 0), 0u) << after;
    EXPECT_NE(after.find("\nBye...\r\n"), std::string::npos) << after;
}

TEST_F(TerminalTest, CtrlCDropsTheTypedLine)
{
    auto shell = start({}, true);
    ASSERT_TRUE(shell->waitOut("Vantro$ "));
    shell->send("settrain 12 5");
    ASSERT_TRUE(shell->waitOut("settrain 12 5"));
    size_t mark = shell->out().size();
    shell->send("\x03");
    ASSERT_TRUE(shell->waitOut("Vantro$ ", mark));
    shell->send("list\nexit\n");
    ShellResult result = shell->finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "0: list\n");
    EXPECT_EQ(words(), std::vector<uint32_t>{});
}

TEST_F(TerminalTest, CtrlCEndsWaitforAndWait)
{
    auto shell = start({"-s", "-"}, true);
    ASSERT_TRUE(shell->waitOut("Vantro$ "));
    shell->send("waitfor 0 5\n");
    ASSERT_TRUE(shell->waitOut("waitfor 0 5\r\n"));
    size_t mark = shell->out().size();
    shell->send("\x03");
    ASSERT_TRUE(shell->waitErr("error -1 while waiting\n"));
    ASSERT_TRUE(shell->waitOut("Vantro$ ", mark));

    // The interrupted wait is disarmed: its contact coming later ends nothing, neither now
    // nor the next waitfor. Its log line comes above the prompt, which is drawn again
    // after it: the next line is typed once it was.
    mark = shell->out().size();
    control().command("contact 0 5 on");
    ASSERT_TRUE(shell->waitErr("0-5 1\n"));
    ASSERT_TRUE(shell->waitOut("Vantro$ ", mark));
    mark = shell->out().size();
    shell->send("waitfor 0 6\n");
    ASSERT_TRUE(shell->waitOut("waitfor 0 6\r\n", mark));
    control().command("contact 0 7 on");
    ASSERT_TRUE(shell->waitErr("0-7 1\n"));
    EXPECT_EQ(shell->out().find("Vantro$ ", mark), std::string::npos) << "the wait ended early";
    control().command("contact 0 6 on");
    ASSERT_TRUE(shell->waitOut("Vantro$ ", mark));

    mark = shell->out().size();
    shell->send("wait 1000000\n");
    ASSERT_TRUE(shell->waitOut("wait 1000000\r\n", mark));
    mark = shell->out().size();
    shell->send("\x03");
    ASSERT_TRUE(shell->waitOut("Vantro$ ", mark));

    shell->send("exit\n");
    ShellResult result = shell->finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "error -1 while waiting\n0-5 1\n0-7 1\n0-6 1 => waiting succesfull\n");
}

TEST_F(TerminalTest, CtrlCEndsTheWholeScriptAndSaysWhere)
{
    struct Case {
        std::string script;
        std::string waitsAt;  // the echo of the line that blocks
        std::string err;
    };
    const std::vector<Case> cases = {
        {"settrain 1\nwait 1000000\nsettrain 7\n", "wait 1000000\r\n",
         "script s stopped by Ctrl+C at line 2: wait 1000000\n"},
        {"settrain 1\nrem\nwaitfor 0 5\nsettrain 7\n", "waitfor 0 5\r\n",
         "error -1 while waiting\nscript s stopped by Ctrl+C at line 3: waitfor 0 5\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.waitsAt);
        writeFile("s", c.script);
        auto shell = start({}, true);
        ASSERT_TRUE(shell->waitOut("Vantro$ "));
        shell->send("load s\n");
        ASSERT_TRUE(shell->waitOut(c.waitsAt));
        const size_t mark = shell->out().find(c.waitsAt) + c.waitsAt.size();
        shell->send("\x03");
        ASSERT_TRUE(shell->waitOut("Vantro$ ", mark));
        ASSERT_TRUE(shell->waitErr("stopped by Ctrl+C"));
        shell->send("exit\n");
        ShellResult result = shell->finish();
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out.find("settrain 7"), std::string::npos) << result.out;
        EXPECT_EQ(words(), std::vector<uint32_t>{0x0001});
    }
}

TEST_F(TerminalTest, CtrlCEndsExitsWaitForQueuedCommands)
{
    // The interface takes a tenth of a second a byte: the 80 stops take 16 s, and the line
    // moves all the while, so the wait would not give up before them.
    auto shell = start({}, true, {"VANTRO_SIM_CTS_DELAY_US=100000"});
    ASSERT_TRUE(shell->waitOut("Vantro$ "));
    shell->send("stopalltrains\nexit\n");
    ASSERT_TRUE(shell->waitOut("exit\r\n"));
    shell->send("\x03");
    ShellResult result = shell->finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("Bye...\r\n"), std::string::npos) << result.out;
    std::smatch told;
    ASSERT_TRUE(std::regex_match(result.err, told,
                                 std::regex("([0-9]+) queued commands were not sent to the layout\n")))
        << result.err;
    const size_t left = std::stoul(told[1]);
    EXPECT_GT(left, 0u);
    EXPECT_LE(left, 80u);
    EXPECT_LE(words().size(), 80 - left);
}

TEST_F(TerminalTest, SensorLogOnStandardErrorComesAboveThePrompt)
{
    auto shell = start({"-s", "-"}, true);
    ASSERT_TRUE(shell->waitOut("Vantro$ "));
    shell->send("settrain 12");
    ASSERT_TRUE(shell->waitOut("Vantro$ settrain 12"));
    const size_t mark = shell->out().size();
    control().command("contact 0 5 on");
    ASSERT_TRUE(shell->waitErr("0-5 1\n"));
    // The prompt and the text typed so far are drawn again, below the log line.
    ASSERT_TRUE(shell->waitOut("\rVantro$ settrain 12", mark));
    shell->send(" 5\n");
    ASSERT_TRUE(shell->waitOut("Vantro$ settrain 12 5\r\n", mark));
    ASSERT_TRUE(shell->waitOut("Vantro$ ", shell->out().find("Vantro$ settrain 12 5\r\n", mark) + 1));
    // Away from the prompt the log goes out as before.
    shell->send("waitfor 0 6\n");
    ASSERT_TRUE(shell->waitOut("waitfor 0 6\r\n"));
    control().command("contact 0 6 on");
    ASSERT_TRUE(shell->waitErr("0-6 1 => waiting succesfull\n"));
    shell->send("exit\n");
    ShellResult result = shell->finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "0-5 1\n0-6 1 => waiting succesfull\n");
    EXPECT_EQ(words(), std::vector<uint32_t>{0x150C});
}

// What the engine writes and the line-down notice, with standard error on the terminal
// as a person has it: each comes on a line of its own above the prompt, and the prompt
// with the text typed so far is drawn again below them.
TEST_F(TerminalTest, EngineMessagesAndTheLineDownNoticeComeAboveThePrompt)
{
    auto shell = start({}, true, {}, true);
    ASSERT_TRUE(shell->waitOut("Vantro$ "));
    ASSERT_TRUE(enginePolls());
    shell->send("settrain 12");
    ASSERT_TRUE(shell->waitOut("Vantro$ settrain 12"));
    const size_t mark = shell->out().size();
    control().command("inject framing");
    const std::string notice =
        "the line to the layout is down: framing error; commands do not reach it; `reinit' "
        "restarts it\r\n";
    ASSERT_TRUE(shell->waitOut(notice, mark));
    ASSERT_TRUE(shell->waitOut("Vantro$ settrain 12", shell->out().find(notice, mark)));
    const std::string out = shell->out();
    const std::string messages[] = {"ERROR: Device framing error\r\n",
                                    "ERROR: Internal error RCSTATUS 0x50001\r\n", notice};
    size_t at = mark;
    for (const std::string &message : messages) {
        SCOPED_TRACE(message);
        const size_t found = out.find(message, at);
        ASSERT_NE(found, std::string::npos) << out.substr(mark);
        // At the start of a line: the prompt was cleared first.
        ASSERT_GT(found, 0u);
        EXPECT_TRUE(out[found - 1] == '\r' || out[found - 1] == '\n') << out.substr(mark);
        at = found + message.size();
    }
    EXPECT_EQ(out.find("settrain 12ERROR", mark), std::string::npos) << out.substr(mark);
    shell->send("\x15" "exit\n");
    ShellResult result = shell->finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(words(), std::vector<uint32_t>{});
}

}  // namespace
}  // namespace vantro::test
