// The operator is told when a command cannot reach the layout: a line that is down, an
// exit that leaves commands unsent, a polling interval that starves commands, a script
// file that cannot be read or written. All of it on standard error; standard output
// keeps its texts.
#include "shell_runner.h"

#include <sim_control.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace vantro::test {
namespace {

using ToldTest = ShellTest;

// The line-down notice, with the reason the engine gives ("" when it never ran).
std::string lineDownFor(const std::string &reason)
{
    return "the line to the layout is down: " + (reason.empty() ? "" : reason + "; ") +
           "commands do not reach it; `reinit' restarts it";
}
const std::string lineDown = lineDownFor("");
const std::string unknownDevice =
    "unknown VANTRO_DEVICE \"nosuchdevice\" (accepted: sim, the default, ports, tty:<path> or a "
    "path starting with /)";

std::string notSent(const std::string &command)
{
    return "warning: " + command + " did not reach the layout: the line is down";
}

// Standard error as expected: each entry a whole line, "*" for any lines (what the engine
// or the device write of their own).
std::regex expectedLines(const std::vector<std::string> &lines)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    std::string pattern;
    for (const std::string &line : lines)
        pattern += line == "*" ? std::string("(.*\n)*")
                               : std::regex_replace(line, special, R"(\$&)") + "\n";
    return std::regex(pattern);
}

TEST_F(ToldTest, TheOperatorIsToldWhenACommandCannotReachTheLayout)
{
    const std::string name = program();
    struct Row {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> environment;
        std::string fault;   // control command once the engine polls, "" for none
        std::string first;   // what standard error shows before anything is typed
        std::string input;   // ends with exit
        std::vector<std::string> err;
    };
    const std::string noModules =
        name + ": with 0 s88 controllers the engine does not start (-c takes 1-16)";
    const std::vector<Row> rows = {
        {"no modules", {"-c", "0"}, {}, "", "", "settrain 1 5\nsettrain 2\nsettrain 0\nexit\n",
         {noModules, lineDown, notSent("settrain"), notSent("settrain"), "invalid train id: 0"}},
        {"modules not a number", {"-c", "abc"}, {}, "", "", "stopalltrains\nreinit\ngo 1\nexit\n",
         // a restart that fails is told again
         {noModules, lineDown, notSent("stopalltrains"), lineDown, notSent("go")}},
        {"address not hexadecimal", {"-a", "xyz"}, {}, "", "", "setelement 3 1\nexit\n",
         {name + ": with I/O address 0 the engine does not start (-a takes a hexadecimal address)",
          lineDown, notSent("setelement")}},
        {"device that cannot be opened", {}, {"VANTRO_DEVICE=nosuchdevice"}, "", "RCSTATUS",
         "setelement 5 1\nstop\nexit\n",
         {"*", lineDownFor(unknownDevice), notSent("setelement"), notSent("stop"),
          "3 queued commands were not sent to the layout"}},
        {"line error", {}, {}, "inject framing", "RCSTATUS 0x50001", "go\nrem x\nexit\n",
         {"ERROR: Device framing error", "ERROR: Internal error RCSTATUS 0x50001",
          lineDownFor("framing error"),
          notSent("go"), "1 queued command was not sent to the layout"}},
        {"clear to send held", {}, {}, "cts hold", "", "settrain 5 3\nchangetraindirection 5\nexit\n",
         {"2 queued commands were not sent to the layout"}},
        {"polling shorter than a poll cycle", {"-p", "10"}, {}, "", "", "settrain 5 3\nexit\n",
         {name + ": polling interval 10 ms is shorter than one poll cycle (41.25 ms on the line "
                 "for 4 s88 controllers): no command will be sent between the polls",
          "1 queued command was not sent to the layout"}},
        {"polling shorter than the poll cycle of 16 modules", {"-c", "16", "-p", "100"}, {}, "", "",
         "exit\n",
         {name + ": polling interval 100 ms is shorter than one poll cycle (151.25 ms on the "
                 "line for 16 s88 controllers): no command will be sent between the polls"}},
        {"polling as long as a poll cycle", {"-c", "1", "-p", "14"}, {}, "", "", "exit\n", {}},
        {"script that does not exist", {}, {}, "", "", "load nosuchfile\nexit\n",
         {"error: could not open shellscript: nosuchfile: No such file or directory"}},
        {"script that is a folder", {}, {}, "", "", "load .\nload\nexit\n",
         {"error: could not open shellscript: .: Is a directory",
          "error: could not open shellscript: .: Is a directory"}},
        {"history to a folder that does not exist", {}, {}, "", "", "save nodir/x\nsave .\nexit\n",
         {"error: could not open scriptfile: nodir/x: No such file or directory",
          "error: could not open scriptfile: .: Is a directory"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        auto shell = start(row.args, false, row.environment);
        if (!row.fault.empty()) {
            // Once the engine polls, so that the fault meets a running pump.
            ASSERT_TRUE(enginePolls());
            control().command(row.fault);
        }
        if (!row.first.empty()) {
            ASSERT_TRUE(shell->waitErr(row.first)) << shell->err();
        }
        shell->send(row.input);
        shell->closeInput();
        ShellResult result = shell->finish();
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(std::regex_match(result.err, expectedLines(row.err))) << result.err;
        ASSERT_GE(result.out.size(), 7u);
        EXPECT_EQ(result.out.substr(result.out.size() - 7), "Bye...\n");
        for (const std::string &line : row.err) {
            if (line != "*") {
                EXPECT_EQ(result.out.find(line), std::string::npos) << line;
            }
        }
    }
}

}  // namespace
}  // namespace vantro::test
