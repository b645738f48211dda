// vantroports on what this machine has: pseudo-terminals made here, a node that does not
// exist, and the machine's own list (which may hold no USB port at all).
#include "built_files.h"
#include "child_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A file that cannot be opened reads as an empty string, so a missing output file looks the same
// as a program that printed nothing.
std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Outcome {
    int status;
    std::string out, err;
};

// Runs the program to its end with stdout and stderr sent to separate files in a fresh folder, so
// a test can check each stream by itself. Both files are read before the folder is removed.
Outcome vantroports(const std::vector<std::string> &args = {})
{
    const std::string dir = vantro::test::makeTempFolder("vantroports-test");
    vantro::test::Spawn how;
    how.args = args;
    how.outFile = dir + "/out";
    how.errFile = dir + "/err";
    const vantro::test::Ended ended =
        vantro::test::waitForEnd(vantro::test::spawnProgram(vantro::test::builtFile("vantroports"), how));
    // A normal exit gives its code, 0 to 255. A killed or signalled run gives -1, which no exit
    // code can equal, so it fails every status check here.
    Outcome run{ended.killed || !WIFEXITED(ended.status) ? -1 : WEXITSTATUS(ended.status),
                readFile(how.outFile), readFile(how.errFile)};
    // With an error code passed in, a failed removal does not throw and cannot fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return run;
}

TEST(Vantroports, DescribesAPseudoTerminalFreeAndHeld)
{
    // O_NOCTTY keeps the terminal from becoming the test's controlling terminal. The slave can be
    // opened only after grantpt and unlockpt.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);

    Outcome free = vantroports({slave});
    EXPECT_EQ(free.status, 0) << free.err;
    EXPECT_EQ(free.out, slave + ": pseudo-terminal; free\n");

    const int held = open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0);
    // The lock lasts as long as this open descriptor, so held must stay open until the second run
    // has ended. LOCK_NB makes a conflict fail at once instead of hanging.
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    Outcome busy = vantroports({slave});
    EXPECT_EQ(busy.status, 0) << busy.err;
    EXPECT_TRUE(std::regex_match(busy.out, std::regex(slave + ": pseudo-terminal; in use by process " +
                                                      std::to_string(getpid()) + " \\(.+\\)\n")))
        << busy.out;
    close(held);
    close(master);
}

TEST(Vantroports, RefusesWhatIsNoDeviceNode)
{
    struct Case {
        std::string node;
        std::string err;
    };
    const Case cases[] = {
        {"/dev/vantro-no-such-port", "vantroports: /dev/vantro-no-such-port: No such file or directory\n"},
        {"/etc/hostname", "vantroports: /etc/hostname: not a device node\n"},
        // Device nodes, but no serial ports (once said to be "in use" by whoever had them open).
        {"/dev/null", "vantroports: /dev/null: not a serial port\n"},
        {"/dev/zero", "vantroports: /dev/zero: not a serial port\n"},
        {"/dev/ptmx", "vantroports: /dev/ptmx: not a serial port\n"},
    };
    for (const Case &c : cases) {
        Outcome run = vantroports({c.node});
        EXPECT_EQ(run.status, 1) << c.node;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
}

TEST(Vantroports, ListsTheMachinesPortsOneALine)
{
    Outcome run = vantroports();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    ASSERT_FALSE(run.out.empty());
    // A machine without ports is a valid result, and this sentence would not match the line
    // pattern below.
    if (run.out == "no serial ports found\n")
        return;
    const std::regex line("/dev/\\S+: (.+; )?(free|used by the kernel console|"
                          "in use by process [0-9]+( \\(.+\\))?( and the kernel console)?)");
    std::istringstream lines(run.out);
    for (std::string l; std::getline(lines, l);)
        EXPECT_TRUE(std::regex_match(l, line)) << l;
}

// A port the kernel writes its console to is never "free": the console's lines would reach the
// layout. The machine's own consoles, from /proc/consoles, against the list.
TEST(Vantroports, SaysWhichPortTheKernelConsoleUses)
{
    std::set<std::string> consoles;
    std::ifstream list("/proc/consoles");
    // Keeps the first word of each entry: "ttyS0 -W- (EC)" becomes "/dev/ttyS0".
    for (std::string l; std::getline(list, l);)
        consoles.insert("/dev/" + l.substr(0, l.find(' ')));
    Outcome run = vantroports();
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    int seen = 0;
    for (std::string l; std::getline(lines, l);) {
        const std::string node = l.substr(0, l.find(':'));
        const bool said = std::regex_search(l, std::regex("(; used by|\\) and) the kernel console$"));
        // Checks both directions: a console must be reported as one, and no other port may be.
        EXPECT_EQ(said, consoles.count(node) == 1) << l;
        seen += said;
        if (consoles.count(node) == 1) {
            // Asking for one node must give the same line as the full list; getline dropped the
            // newline, so it is added back.
            Outcome one = vantroports({node});
            EXPECT_EQ(one.out, l + "\n");
        }
    }
    // The comparisons above have already run, so a skip only tells that no console line was there
    // to test.
    if (seen == 0)
        GTEST_SKIP() << "no serial port of this machine is a console";
}

} // namespace
