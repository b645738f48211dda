// Command line, configuration, banner and help texts of the shell.
#include "shell_runner.h"

#include <sim_control.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantro::test {
namespace {

// Takes the program name because the first line repeats it, while the examples keep a fixed name.
// The result is compared with the whole of standard output, so spelling, column spacing and the
// blank first and last lines all count as part of the expected text.
std::string usage(const std::string &programName)
{
    return "\n"
           " Usage: " + programName + " [options] \n"
           "\n"
           " Options:\n"
           "    -a [address]  I/O addess of the desired serial port in\n"
           "                  hexadecimal format (default value: 0x3f8)\n"
           "    -c [0-16]     number of S88 controllers (default value: 4)\n"
           "    -p [time]     intervall for additional polling of\n"
           "                  S88 controllers in ms\n"
           "                  (default value: 0 [= timed polling disabled])\n"
           "    -f [1-80]     free train id\n"
           "                  if specified, a command is sent to the free id\n"
           "                  after each settrain or changetraindirection to\n"
           "                  unlock the other train ids\n"
           "    -s [filename] print sensor changes to a file or standard error\n"
           "                  stream. A common practice is to view the log in\n"
           "                  a second terminal with: tail -f vantro.log\n"
           "    -h            print this help message\n"
           "\n"
           " Examples:\n"
           "    vantroshell -f 80\n"
           "    vantroshell -f 80 -s vantro.log\n"
           "    vantroshell -a 0x2f8 -c 16 -p 0 -f 80 -s vantro.log\n"
           "    vantroshell -s -\n"
           "    vantroshell -s - 2>> vantro.log\n"
           "    tail -f vantro.log\n"
           "    pterm -w 640 -h 770 -x 20 -y 20 vantroshell -f 80 -s vantro.log & pterm -w 300 -h 770 "
           "-x 690 -y 20 tail -f vantro.log &\n"
           "\n";
}

// Values as the shell displays them, not as they are typed: a polling time reads "70 ms" and a log
// target reads "enabled". The initial values describe a shell started without options. Test rows
// fill the fields by position and may stop early, so {"0x3f8", "16"} changes only the modules.
// Reordering the fields would silently shift the meaning of those rows.
struct Config {
    std::string address = "0x3f8", modules = "4", polling = "disabled", sensors = "disabled",
                freeId = "none";
};

// Serves both as part of the banner and as the expected answer to getconfig, so the two places are
// held to the same text. The trailing blank line belongs to it.
std::string configuration(const Config &c)
{
    return "  current configuration\n"
           "  ---------------------\n"
           "  serial port I/O addess: " + c.address + "\n"
           "  S88 controllers:        " + c.modules + "\n"
           "  polling intervall:      " + c.polling + "\n"
           "  print sensor changes:   " + c.sensors + "\n"
           "  free train id:          " + c.freeId + "\n"
           "\n";
}

// Ends just before the first prompt; the caller appends the prompt itself when comparing.
std::string banner(const Config &c)
{
    return "Welcome to Vantro Shell for QNX\n"
           "--------------------------------\n"
           "\n" +
           configuration(c) +
           "\n"
           "  Type `help' to get a list of available shell commands.\n"
           "\n";
}

// The newline right after the opening parenthesis is part of the string, so the expected answer
// begins with a blank line. The other raw-string pages start the same way. This list is also the
// expected answer when help is asked about a name it does not know.
const char *const commandList = R"(
  available commands
  ------------------
  - settrain <trainid> <speed> <function_on> <priority>
  - changetraindirection <trainid> <function_on> <priority>
  - setelement <elementid> <straightorgreen> <priority>
  - stop <priority>
  - go <priority>
  - stopalltrains
  - getstate
  - getconfig
  - list
  - save <scriptname>
  - load <scriptname>
  - help <command>
  - reinit
  - exit

  additional commands for shellscripts
  ------------------------------------
  - wait <milliseconds>
  - waitfor <s88_no> <contact_no> <state>
  - rem <comment>

  Use `help <command>' to get detailed help for a shell command.
)";

// Ends with an extra blank line, as the changetraindirection page does and the setelement page
// does not. The comparison is exact, so trimming these endings to look alike would fail the test.
const char *const settrainPage = R"(
  settrain <trainid> <speed> <function_on> <priority>

  trainid:     1-80 (optional)
  speed:       0-15 (optional)
  function_on: 0/1  (optional)
  priority:    0/1  (optional)

  settrain accelerates the train with id <trainid> to speed <speed>. If the
  third parameter is set to 1, the extra function of the train is activated.

  If <priority> is set to 1, the command is sent before every other commands,
  which may wait to be sent to the hardware. If <priority> is ommited, its
  default value is 0. If not set, the extra function is activated by default.

  You can stop a train by simply calling settrain with <trainid> only or by
  setting <speed> to 0. Speed 15 is equivalent to changetraindirection.
  settrain without any argument does the same as stopalltrains.

  Examples: settrain 12 14
            settrain 12
            settrain 12 0 0 1
            settrain

)";

const char *const changetraindirectionPage = R"(
  changetraindirection <trainid> <function_on> <priority>

  trainid:     1-80
  function_on: 0/1  (optional)
  priority:    0/1  (optional)

  changetraindirection stops the train with id <trainid> and changes its
  direction. If the second parameter is set to 1, the build-in extra function
  (typically light) is activated.

  If <priority> is set to 1, the command is sent before every other commands,
  which may wait to be sent to the hardware. If <priority> is ommited, its
  default value is 0. The extra function is deactivated by default if it is
  not explicitly set.

  Examples: changetraindirection 12
            changetraindirection 12 1
            changetraindirection 12 0 1

)";

const char *const setelementPage = R"(
  setelement <elementid> <straightorgreen> <priority>

  elementid:       1-48
  straightorgreen: 0/1
  priority:        0/1  (optional)

  setelement switches the signal or switch with id <elementid> to the
  position described by the value of <straightorgreen>.
  A value of 0 means for a switch to become round while 1 identifies the
  straight position. A signal is turned to green if <straightorgreen> is 1
  and to red if it is set to 0.

  Examples: setelement 29 1
            setelement 29 0 1
)";

const char *const stopPage = R"(
  stop <priority>

  priority: 0/1 (optional)

  This sends an emergency stop command which turns the power off.

  Examples: stop
            stop 1
)";

const char *const goPage = R"(
  go <priority>

  priority: 0/1 (optional)

  go reactivates the system after an emergency stop.

  Examples: go
            go 1
)";

const char *const stopalltrainsPage = R"(
  stopalltrains

  This command sets all trains to speed 0 and deactivates the extra function.

  Examples: stopalltrains
)";

const char *const getstatePage = R"(
  getstate

  getstate exists primarily for compatibility reasons. It prints the current
  state of all sensors to the screen.

  Examples: getstate
)";

const char *const getconfigPage = R"(
  getconfig

  getconfig prints the current configuration to the screen.

  Examples: getconfig
)";

const char *const listPage = R"(
  list

  list displays the content of the shell history.

  Examples: list
)";

const char *const loadPage = R"(
  load <scriptname>

  scriptname: filename (optional)

  load reads the file <scriptname> and executes every line as a shell command.
  If <scriptname> is omitted the file used for the previous call to load or
  save will be executed. Afterwards all commands of the file will appear in
  the shell history.

  Examples: load /shellscripts/shellscript
            load
)";

const char *const savePage = R"(
  save <scriptname>

  scriptname: filename (optional)

  save writes the content of the shell history to the file specified by
  <scriptname>. If the parameter is omitted the last filename given to load
  or save will be reused. If the file already exists save will overwrite it.

  Examples: save /shellscripts/shellscript
            save
)";

// Expected for "help help" and also for "help ?", since both names lead to the same page.
const char *const helpPage = R"(
  help <command>

  command: name of a shell command (optional)

  help displays the documentation for <command> or the list of available shell
  command, if no paramater is given.

  Examples: help
            help settrain
)";

const char *const reinitPage = R"(
  reinit

  With reinit the Vantro Shell can be restarted after a hardware crash.
  This command may take some time.

  Examples: reinit
)";

// The heading repeats the name that was asked for, so exit, quit and q share one body but differ
// in their first line. The examples stay the same for all three.
std::string exitPage(const std::string &name)
{
    return "\n  " + name + R"(

  This command closes all hardware connections and ends the Vantro Shell.
  A keyboard shortcut for this command is to press Ctrl+D in an empty prompt.

  Examples: exit
            quit
            q
)";
}

const char *const waitPage = R"(
  wait <milliseconds>

  milliseconds: 0-1000000 (optional)

  wait delays the execution of the naxt command in a shell script for the
  number of miliseconds specified by the parameter. If <milliseconds> is
  omitted the delay will be one second.

  Examples: wait
            wait 500
)";

// The range is passed as finished text because it is not always a pair of numbers: without modules
// a phrase takes its place. The line holding just two spaces before the examples is significant,
// and an editor that strips trailing blanks would break the comparison.
std::string waitforPage(const std::string &moduleRange)
{
    return R"(
  waitfor <s88_no> <contact_no> <state>

  s88_no:     )" + moduleRange + R"(
  state:      0/1  (optional)

  waitfor delays the execution of the next command in a shell script until
  the specified sensor <s88_no>-<contact_no> reaches the value <state>.
  <state> can be omitted. Its default value is 1.
  

  Examples: waitfor 3 10 0
            waitfor 3 10
)";
}

const char *const remPage = R"(
  rem <comment>

  comment: text (optional)

  This command allows comments in shellscripts.

  Examples: rem This is a comment.
)";

// What the shell printed for each input line: the text between the echo of that line
// and the next prompt.
std::vector<std::string> answers(const std::string &out, size_t count)
{
    std::vector<std::string> result;
    const std::string prompt = "Vantro$ ";
    size_t at = out.find(prompt);
    // The limit lets the caller leave out what follows its last command of interest, such as the
    // farewell after exit, which would otherwise count as one more answer.
    while (at != std::string::npos && result.size() < count) {
        // The input line is echoed behind the prompt, so the first newline after the prompt ends
        // the echo and the answer starts one character later.
        size_t start = out.find('\n', at);
        size_t next = out.find(prompt, start);
        // A final prompt with no newline after it has no answer. Leaving here matters because
        // adding 1 to npos would wrap to 0 and return the whole output. The search above is
        // harmless in that case: starting at npos it just finds nothing.
        if (start == std::string::npos)
            break;
        // For "Vantro$ go\nok\nVantro$ " the newline is at 10 and the next prompt at 14, so 14 -
        // 10 - 1 = 3 characters are taken: "ok" with its newline. Without a further prompt,
        // everything to the end of the output is the answer.
        result.push_back(out.substr(start + 1, next == std::string::npos ? std::string::npos
                                                                          : next - start - 1));
        at = next;
    }
    return result;
}

using TextsTest = ShellTest;

// Covers a request for help, an unknown option, an option lacking its value, and -h in the middle
// of otherwise valid options. Each gives status 0 and the usage text alone. The typed settrain
// would show up in the output or in the words if the shell went on to read its input.
TEST_F(TextsTest, UsageEndsBeforeTheEngineStarts)
{
    // The first element names its type in full so that the type of the list can be deduced; the
    // bare braces after it then convert to the same type.
    for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"-x"}, {"-c"},
                                          {"-f", "80", "-h", "-c", "3"}}) {
        SCOPED_TRACE(args.front());
        ShellResult result = run(args, "settrain 12 5\nexit\n");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, usage(program()));
        EXPECT_EQ(words(), std::vector<uint32_t>{});
    }
}

// Each row runs a whole shell and checks three things: the exact error output, the configuration
// in the banner, and the same configuration as getconfig prints it.
TEST_F(TextsTest, OptionsShowInTheBannerAndBadValuesAreReported)
{
    const std::string name = program();
    // With no modules the engine does not start: told at start and at the first prompt.
    const std::string noModules =
        name + ": with 0 s88 controllers the engine does not start (-c takes 1-16)\n"
               "the line to the layout is down: commands do not reach it; `reinit' restarts it\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
        Config config;
    };
    // A rejected module count becomes 0, not the default 4, and brings the no-modules notice with
    // it. That holds even after a valid one: -c 3 -c 20 ends with 0. The count is reported
    // unsigned, so -1 reads 4294967295. A rejected train id leaves "none", is reported signed, and
    // text such as x reads as 0. Addresses work with or without 0x and are shown in lower case.
    const std::vector<Case> cases = {
        {{}, "", {}},
        {{"-c", "16"}, "", {"0x3f8", "16"}},
        {{"-c", "0"}, noModules, {"0x3f8", "0"}},
        {{"-c", "17"}, name + ": invalid number of s88 controllers: 17\n" + noModules,
         {"0x3f8", "0"}},
        {{"-c", "-1"}, name + ": invalid number of s88 controllers: 4294967295\n" + noModules,
         {"0x3f8", "0"}},
        {{"-c", "3", "-c", "20"}, name + ": invalid number of s88 controllers: 20\n" + noModules,
         {"0x3f8", "0"}},
        {{"-f", "80"}, "", {"0x3f8", "4", "disabled", "disabled", "80"}},
        {{"-f", "0"}, name + ": invalid free train id: 0\n", {}},
        {{"-f", "81"}, name + ": invalid free train id: 81\n", {}},
        {{"-f", "x"}, name + ": invalid free train id: 0\n", {}},
        {{"-f", "-5"}, name + ": invalid free train id: -5\n", {}},
        {{"-a", "2f8"}, "", {"0x2f8"}},
        {{"-a", "0x2F8"}, "", {"0x2f8"}},
        {{"-p", "70"}, "", {"0x3f8", "4", "70 ms"}},
        {{"-s", "-"}, "", {"0x3f8", "4", "disabled", "enabled"}},
        {{"-a", "2f8", "-c", "16", "-p", "5", "-f", "80", "-s", "-"},
         name + ": polling interval 5 ms is shorter than one poll cycle (151.25 ms on the line "
                "for 16 s88 controllers): no command will be sent between the polls\n",
         {"0x2f8", "16", "5 ms", "enabled", "80"}},
    };
    for (const Case &c : cases) {
        // Joins the arguments so that a failure names its row; the row without options gives an
        // empty label.
        std::string label;
        for (const std::string &a : c.args)
            label += a + " ";
        SCOPED_TRACE(label);
        ShellResult result = run(c.args, "getconfig\nexit\n");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, c.err);
        // The 8 is the length of "Vantro$ ". Only the beginning is compared because the getconfig
        // answer follows. Output that is too short makes substr return less, which fails the
        // comparison without throwing.
        EXPECT_EQ(result.out.substr(0, banner(c.config).size() + 8),
                  banner(c.config) + "Vantro$ ");
        EXPECT_EQ(between(result.out, "Vantro$ getconfig\n", "Vantro$ "),
                  configuration(c.config));
    }
}

// Checks all pages in a single session, so a page that printed too much or too little would also
// show in the answer it belongs to.
TEST_F(TextsTest, EveryHelpPageWhole)
{
    // The rows after "help rem" fix how names are matched. The command word may be in capitals,
    // but the topic may not: SETTRAIN gives the list. The topic must match whole, so sett and
    // settrain2 give the list too, while words after a valid topic are ignored. The waitfor range
    // 0-3 comes from the default of 4 modules.
    const std::vector<std::pair<std::string, std::string>> pages = {
        {"help", commandList},
        {"?", commandList},
        {"help settrain", settrainPage},
        {"help changetraindirection", changetraindirectionPage},
        {"help setelement", setelementPage},
        {"help stop", stopPage},
        {"help go", goPage},
        {"help stopalltrains", stopalltrainsPage},
        {"help getstate", getstatePage},
        {"help getconfig", getconfigPage},
        {"help list", listPage},
        {"help load", loadPage},
        {"help save", savePage},
        {"help help", helpPage},
        {"help ?", helpPage},
        {"? reinit", reinitPage},
        {"help exit", exitPage("exit")},
        {"help quit", exitPage("quit")},
        {"help q", exitPage("q")},
        {"help wait", waitPage},
        {"help waitfor", waitforPage("0-3")},
        {"help rem", remPage},
        {"HELP settrain", settrainPage},
        {"help SETTRAIN", commandList},
        {"help settrain2", commandList},
        {"help sett", commandList},
        {"help nosuchcommand", commandList},
        {"help settrain extra words", settrainPage},
    };
    std::string input;
    for (const auto &page : pages)
        input += page.first + "\n";
    ShellResult result = run({}, input + "exit\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    std::vector<std::string> printed = answers(result.out, pages.size());
    // Must stop the test on a mismatch, since the loop below indexes both vectors with the same i.
    ASSERT_EQ(printed.size(), pages.size());
    for (size_t i = 0; i < pages.size(); ++i)
        EXPECT_EQ(printed[i], pages[i].second) << "for: " << pages[i].first;
}

TEST_F(TextsTest, WaitforPageShowsTheModuleRange)
{
    // Modules count from 0, so n of them give 0 to n-1: 16 shows 0-15 and a single one shows 0-0.
    // With none there is no valid range and words replace it. Only the page is checked here, as
    // the last row also produces notices on standard error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"16", "0-15"},
        {"1", "0-0"},
        {"0", "none (no S88 controllers configured)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        ShellResult result = run({"-c", c.first}, "help waitfor\nexit\n");
        EXPECT_EQ(between(result.out, "Vantro$ help waitfor\n", "Vantro$ "),
                  waitforPage(c.second));
    }
}

// The sensor log: a file with its header, standard error, and the two ways back to
// standard error. A contact change shows where the log lines go.
TEST_F(TextsTest, SensorLogGoesToItsFileOrToStandardError)
{
    // Includes the blank line that separates the title from the first log line. A log file without
    // any contact change is expected to hold exactly this.
    const std::string header = "Vantro Shell Sensor Log\n------------------------\n\n";
    const std::string log = path("sensor.log"), other = path("other.log");
    const std::string unopenable = path("missing-dir/sensor.log");
    struct Case {
        std::vector<std::string> args;
        std::string err;      // before the log line
        std::string logFile;  // where the log lines go; empty: standard error
        // Names a file that was opened first and then given up, which must hold the header and no
        // log lines. It works as a switch: the check at the end reads sensor.log whenever this is
        // not empty.
        std::string otherFile;
    };
    // With several -s options the last one decides where the lines go: a file after "-" takes over
    // from standard error. A second file after a first is expected to be refused, with the lines
    // going to standard error. A file that cannot be opened is reported, and the shell still runs
    // and logs.
    const std::vector<Case> cases = {
        {{"-s", log}, "", log, ""},
        {{"-s", "-"}, "", "", ""},
        {{"-s", unopenable}, "error: could not open sensor log file: " + unopenable + "\n", "", ""},
        {{"-s", log, "-s", other},
         "error: could not open sensor log file: " + other + "\n", "", log},
        {{"-s", "-", "-s", log}, "", log, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        // Rows share the two file names, so leftovers from an earlier row must go before the shell
        // starts. A failed removal is ignored because the file may not exist yet.
        std::remove(log.c_str());
        std::remove(other.c_str());
        auto shell = start(c.args);
        // The prompt shows that startup is over and the options have been handled, so the contact
        // change below meets a shell that is ready to log it.
        ASSERT_TRUE(shell->waitOut("Vantro$ "));
        control().command("contact 2 7 on");
        if (c.logFile.empty()) {
            EXPECT_TRUE(shell->waitErr("2-7 1\n"));
        } else {
            // The file is written by the running shell at its own pace, so it is read again until
            // it matches, with kHangGuard as the limit. The whole content is compared, so a
            // doubled or foreign line fails as well.
            EXPECT_TRUE(waitUntil([&] { return readFile("sensor.log") == header + "2-7 1\n"; },
                                  kHangGuard));
        }
        // Sent only after the first line has been seen, which keeps the two changes apart and
        // their order certain. The expected log line returns the same contact to 0.
        control().command("contact 2 7 track");
        if (c.logFile.empty()) {
            EXPECT_TRUE(shell->waitErr("2-7 0\n"));
        } else {
            EXPECT_TRUE(waitUntil(
                [&] { return readFile("sensor.log") == header + "2-7 1\n2-7 0\n"; }, kHangGuard));
        }
        shell->send("exit\n");
        shell->closeInput();
        ShellResult result = shell->finish();
        EXPECT_EQ(result.status, 0);
        if (c.logFile.empty()) {
            // The complete error output, in order: the startup message, if the row has one, then
            // both log lines.
            EXPECT_EQ(result.err, c.err + "2-7 1\n2-7 0\n");
        } else {
            // When the lines go to a file, none of them may appear on standard error too. The file
            // is read once more after the exit to make sure that closing it added nothing.
            EXPECT_EQ(result.err, c.err);
            EXPECT_EQ(readFile("sensor.log"), header + "2-7 1\n2-7 0\n");
        }
        if (!c.otherFile.empty()) {
            EXPECT_EQ(readFile("sensor.log"), header);
        }
    }
}

}  // namespace
}  // namespace vantro::test
