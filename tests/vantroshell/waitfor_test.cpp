// waitfor and the sensor log lines it marks.
#include "shell_runner.h"

#include <sim_control.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantro::test {
namespace {

using WaitforTest = ShellTest;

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
    control().command("contact 0 5 on");
    ASSERT_TRUE(shell->waitErr("0-5 1\n"));

    shell->send("waitfor 0 5\n");
    ASSERT_TRUE(shell->waitOut("Vantro$ waitfor 0 5\n"));
    control().command("contact 0 6 on");
    ASSERT_TRUE(shell->waitErr("0-6 1\n"));
    std::string out = shell->out();
    EXPECT_EQ(out.substr(out.size() - 20), "Vantro$ waitfor 0 5\n") << "the wait ended early";
    control().command("contact 0 5 off");
    ASSERT_TRUE(shell->waitErr("0-5 0\n"));
    control().command("contact 0 5 on");
    ASSERT_TRUE(shell->waitErr("0-5 1 => waiting succesfull\n"));
    ASSERT_TRUE(shell->waitOut("Vantro$ waitfor 0 5\nVantro$ "));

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
    EXPECT_EQ(result.err,
              "0-5 1\n0-6 1\n0-5 0\n0-5 1 => waiting succesfull\n"
              "3-16 1\n3-16 0 => waiting succesfull\n");
}

}  // namespace
}  // namespace vantro::test
