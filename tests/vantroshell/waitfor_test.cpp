// waitfor and the sensor log lines it marks.
#include "shell_runner.h"

#include <sim_control.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantro::test {
namespace {

using WaitforTest = ShellTest;

// Each case is a whole shell session, so its expected text is all that the session writes to
// standard error. Controllers count from 0 and contacts from 1: without options 0 to 3 and 1 to 16
// are the limits, with `-c 16' the highest controller is 15, and with `-c 0' not even 0 is left.
TEST_F(WaitforTest, ArgumentsOutOfRangeAreRefused)
{
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{},
         "waitfor 4 1\nwaitfor -1 1\nwaitfor 0 0\nwaitfor 3 17\nwaitfor 3\nwaitfor\n",
         "invalid s88 controller number: 4\r\n"
         "invalid s88 controller number: -1\r\n"
         "invalid contact number: 0\r\n"
         "invalid contact number: 17\r\n"
         "to few arguments for waitfor\n"
         "to few arguments for waitfor\n"},
        {{"-c", "0"}, "waitfor 0 1\n",
         program() + ": with 0 s88 controllers the engine does not start (-c takes 1-16)\n"
                     "the line to the layout is down: commands do not reach it; `reinit' "
                     "restarts it\n"
                     "invalid s88 controller number: 0\r\n"},
        {{"-c", "16"}, "waitfor 16 1\n", "invalid s88 controller number: 16\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        // The added exit ends the session with status 0, which shows that a refused waitfor
        // neither ends the shell nor spoils its exit status.
        ShellResult result = run(c.args, c.input + "exit\n");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, c.err);
    }
}

// A contact already at the value and changes of other contacts do not end the wait; the
// change that does is marked in the log.
TEST_F(WaitforTest, WaitsForTheChangeToTheValue)
{
    auto shell = start({"-s", "-"});
    ASSERT_TRUE(shell->waitOut("Vantro$ "));
    // The contact is switched on, and its log line awaited, before waitfor is typed. Otherwise
    // this change could itself end the wait, and the case of a contact already at the value would
    // not be tested.
    control().command("contact 0 5 on");
    ASSERT_TRUE(shell->waitErr("0-5 1\n"));

    shell->send("waitfor 0 5\n");
    ASSERT_TRUE(shell->waitOut("Vantro$ waitfor 0 5\n"));
    control().command("contact 0 6 on");
    ASSERT_TRUE(shell->waitErr("0-6 1\n"));
    // The log line of contact 6 has arrived, so the change was handled. The expected tail is 20
    // characters long: 8 for the prompt, 11 for the command and 1 for the newline. A new prompt
    // behind it would mean that the wait was over.
    std::string out = shell->out();
    EXPECT_EQ(out.substr(out.size() - 20), "Vantro$ waitfor 0 5\n") << "the wait ended early";
    // The contact has to go off first, as only a change to the value counts. Without a third
    // argument that value is 1, so going off is logged without the mark.
    control().command("contact 0 5 off");
    ASSERT_TRUE(shell->waitErr("0-5 0\n"));
    control().command("contact 0 5 on");
    ASSERT_TRUE(shell->waitErr("0-5 1 => waiting succesfull\n"));
    ASSERT_TRUE(shell->waitOut("Vantro$ waitfor 0 5\nVantro$ "));

    // A third argument of 0 waits for the contact to go off. It is switched on first so that going
    // off is a change at all.
    shell->send("waitfor 3 16 0\n");
    ASSERT_TRUE(shell->waitOut("Vantro$ waitfor 3 16 0\n"));
    control().command("contact 3 16 on");
    ASSERT_TRUE(shell->waitErr("3-16 1\n"));
    control().command("contact 3 16 off");
    ASSERT_TRUE(shell->waitOut("Vantro$ waitfor 3 16 0\nVantro$ "));

    shell->send("exit\n");
    shell->closeInput();
    ShellResult result = shell->finish();
    EXPECT_EQ(result.status, 0);
    // Compared in full, so that a mark on another line or a second mark for the same wait fails
    // the test.
    EXPECT_EQ(result.err,
              "0-5 1\n0-6 1\n0-5 0\n0-5 1 => waiting succesfull\n"
              "3-16 1\n3-16 0 => waiting succesfull\n");
}

// No change comes while the line is down: waitfor ends with an error line, and so does a
// wait that began while the line was up, so that a script goes on instead of hanging.
TEST_F(WaitforTest, TheWaitsEndWhenTheLineIsDown)
{
    auto lineDown = [](const std::string &reason) {
        return "the line to the layout is down: " + reason +
               "; commands do not reach it; `reinit' restarts it\n";
    };
    const std::string unknownDevice =
        "unknown VANTRO_DEVICE \"nosuchdevice\" (accepted: sim, the default, ports, tty:<path> "
        "or a path starting with /)";
    const std::string framing =
        "ERROR: Device framing error\nERROR: Internal error RCSTATUS 0x50001\n";
    struct Row {
        const char *what;
        std::vector<std::string> environment;
        std::string input;
        std::string echoed;  // the fault is injected once this line was echoed ("" none)
        std::string err;     // after what the device wrote at start
    };
    // The settrain behind the waitfor shows that the script goes on: its warning and the count of
    // one unsent command appear in the first row's expected text.
    writeFile("script", "waitfor 0 5\nsettrain 3 4\n");
    const std::vector<Row> rows = {
        {"line down during a waitfor in a script", {}, "load script\nexit\n", "waitfor 0 5\n",
         framing + lineDown("framing error") + "error: waitfor ended: the line to the layout is down\n"
                              "warning: settrain did not reach the layout: the line is down\n"
                              "1 queued command was not sent to the layout\n"},
        {"line down during a wait", {}, "wait 600000\nexit\n", "wait 600000\n",
         framing + lineDown("framing error") + "error: wait ended early: the line to the layout is down\n"},
        {"waitfor on a line that never came up", {"VANTRO_DEVICE=nosuchdevice"},
         "waitfor 0 5\nexit\n", "",
         lineDown(unknownDevice) + "error: waitfor ended: the line to the layout is down\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        auto shell = start({}, false, row.environment);
        shell->send(row.input);
        if (!row.echoed.empty()) {
            ASSERT_TRUE(shell->waitOut(row.echoed));
            // The echo shows that the shell has taken the command, and enginePolls() that the line
            // is working. Only then does the fault hit a wait that began while the line was up.
            ASSERT_TRUE(enginePolls());
            control().command("inject framing");
        }
        shell->closeInput();
        ShellResult result = shell->finish();
        EXPECT_EQ(result.status, 0);
        const size_t told = result.err.find("the line to the layout is down: ");
        ASSERT_NE(told, std::string::npos) << result.err;
        // What the device says of itself stands before; the rest is exact.
        const size_t from = row.echoed.empty() ? told : result.err.find("ERROR: Device framing");
        EXPECT_EQ(result.err.substr(from == std::string::npos ? told : from), row.err);
        EXPECT_NE(result.out.find("Bye..."), std::string::npos) << result.out;
    }
}

}  // namespace
}  // namespace vantro::test
