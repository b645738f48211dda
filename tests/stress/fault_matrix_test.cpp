// One row per fault of the line or the interface, injected under a running shell on the
// simulated layout: the engine's message, whether its pump ends, what happens to a command
// given meanwhile, and that the shell stays usable and leaves cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pty_interface.h"
#include "shell_runner.h"
#include "sim_control.h"

namespace vantro::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct FaultRow {
    const char *name;
    const char *inject;      // control channel command
    bool quietLineFirst;     // line errors and the stray byte come while clear to send is held
    const char *message;     // what the engine writes to standard error (a regex)
    bool pumpEnds;
    const char *recover;     // control command after which a kept command goes out ("": none)
};

const FaultRow kRows[] = {
    {"clear to send held low", "cts hold", false, "", false, "cts release"},
    {"polls never answered", "polls ignore", false,
     "PANIC: Hardware is going mad!\nModem Status Register\n(.*\n)*ERROR: Internal error RCSTATUS 0x50001\n",
     true, ""},
    {"stray byte, no command current", "inject stray 55", true,
     "ERROR: Internal error RCSTATUS 0x50004\n", true, ""},
    {"framing error", "inject framing", true,
     "ERROR: Device framing error\nERROR: Internal error RCSTATUS 0x50001\n", true, ""},
    {"parity error", "inject parity", true,
     "ERROR: Parity error\nERROR: Internal error RCSTATUS 0x50002\n", true, ""},
    {"overrun error", "inject overrun", true,
     "ERROR: Overflow error\nERROR: Internal error RCSTATUS 0x50003\n", true, ""},
    {"wrong divisor (interface at 1200 baud)", "interface baud 1200", false,
     "(PANIC: Hardware is going mad!|ERROR: [A-Za-z ]+)\n(.*\n)*ERROR: Internal error RCSTATUS 0x5000[1-5]\n",
     true, ""},
    {"runaway UART", "inject runaway", false,
     "PANIC: Hardware is going mad!\nModem Status Register\n(.*\n)*  Clear to send:                1\n"
     "(.*\n)*Interrupt Identification Register\n(.*\n)*ERROR: Internal error RCSTATUS 0x50001\n",
     true, ""},
};

void PrintTo(const FaultRow &row, std::ostream *os)
{
    *os << row.name;
}

class FaultMatrix : public ShellTest, public ::testing::WithParamInterface<FaultRow> {
protected:
    unsigned long polls()
    {
        for (const std::string &line : control().command("state")) {
            if (line.rfind("polls ", 0) == 0)
                return std::stoul(line.substr(6));
        }
        ADD_FAILURE() << "no polls line in the simulator's state";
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
    // Until the poll count stands still for a while: the line has gone quiet.
    bool pollsSettle()
    {
        unsigned long last = polls();
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(300ms);
            const unsigned long now = polls();
            if (now == last)
                return true;
            last = now;
        }
        return false;
    }
    bool onLine(uint32_t word)
    {
        const std::vector<uint32_t> w = words();
        return std::find(w.begin(), w.end(), word) != w.end();
    }
};

constexpr uint32_t kKeptWord = 0x1305;  // settrain 5 3: speed 3, extra function on, train 5

TEST_P(FaultMatrix, EngineReportsAndShellStaysUsable)
{
    const FaultRow &row = GetParam();
    auto shell = start({});
    ASSERT_TRUE(waitUntil([&] { return enginePolls(); }, kHangGuard)) << "the engine never polled";

    if (row.quietLineFirst) {
        control().command("cts hold");
        ASSERT_TRUE(pollsSettle());
        shell->send("settrain 5 3\n");
        ASSERT_TRUE(shell->waitOut("Vantro$ settrain 5 3\n"));
    }
    control().command(row.inject);

    if (*row.message) {
        const std::regex expected(row.message);
        ASSERT_TRUE(waitUntil([&] { return std::regex_search(shell->err(), expected); }, kHangGuard))
            << "standard error so far:\n" << shell->err();
    }
    if (!row.quietLineFirst) {
        shell->send("settrain 5 3\n");
        ASSERT_TRUE(shell->waitOut("Vantro$ settrain 5 3\n"));
    }

    // The pump has ended, or idles: either way no poll goes out any more.
    ASSERT_TRUE(pollsSettle());
    const unsigned long pollsAfter = polls();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(polls(), pollsAfter) << "the line still carries polls";
    // The command given meanwhile stays queued: it never reached the line.
    EXPECT_FALSE(onLine(kKeptWord));
    if (!*row.message) {
        EXPECT_EQ(shell->err(), "");
    }

    // The shell takes commands and answers.
    const size_t from = shell->out().size();
    shell->send("getstate\nrem usable\n");
    ASSERT_TRUE(shell->waitOut("Vantro$ rem usable\n", from));
    const std::string rows = between(shell->out(), "Vantro$ getstate\n", "Vantro$ rem usable");
    EXPECT_TRUE(std::regex_match(rows, std::regex("([01]{16}\n){4}"))) << rows;

    if (*row.recover) {
        // Where the pump survived, the kept command goes out once the line is given back.
        control().command(row.recover);
        EXPECT_TRUE(waitUntil([&] { return onLine(kKeptWord); }, kHangGuard));
    }

    const auto exitStart = Clock::now();
    shell->send("exit\n");
    shell->closeInput();
    ShellResult result = shell->finish();
    const double exitMs =
        std::chrono::duration<double, std::milli>(Clock::now() - exitStart).count();
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("Bye...\n"), std::string::npos);
    // A command still queued holds the exit for about 2 s (the wait for queued commands
    // gives up after 2 s without progress); beyond that the stop is quick. Generous guard.
    EXPECT_LT(exitMs, 20000.0);
    std::printf("fault matrix | %s | pump %s | exit %.0f ms\n", row.name,
                row.pumpEnds ? "ends" : "idles", exitMs);
}

// The tty row: the far end of a serial line goes away (an adapter unplugged, the interface's
// program ended) under a running shell, and comes back under the same name.
class FaultMatrixTty : public ShellTest {};

TEST_F(FaultMatrixTty, DeviceLostEndsThePumpAndReinitOpensTheLineAgain)
{
    PtyInterface line(path("line"));
    auto shell = start({}, false, {"VANTRO_DEVICE=" + line.link()});
    ASSERT_TRUE(line.waitUntil([&] { return line.polls() > 2; }, kHangGuard))
        << "the engine never polled; standard error:\n" << shell->err();
    EXPECT_EQ(shell->err(), "vantro tty: " + line.link() +
                                ": open; handshake: clear to send synthesised (the line has no "
                                "modem lines, 250 us processing after each byte)\n");

    // The loss shows as an end of file or as EIO, whichever the read meets first.
    const size_t lostFrom = shell->err().size();
    line.hangUp();
    ASSERT_TRUE(shell->waitErr("ERROR: Internal error RCSTATUS 0x50001\n", lostFrom))
        << "standard error so far:\n" << shell->err();
    // Then, as soon as the pump has ended, the shell's notice may follow.
    const std::string lostLines = shell->err().substr(lostFrom);
    auto startsWith = [&](const std::string &text) { return lostLines.rfind(text, 0) == 0; };
    EXPECT_TRUE(startsWith("vantro tty: " + line.link() + ": device lost (hang-up)\n"
                           "ERROR: Device framing error\nERROR: Internal error RCSTATUS 0x50001\n") ||
                startsWith("vantro tty: " + line.link() + ": device lost (Input/output error)\n"
                           "ERROR: Device framing error\nERROR: Internal error RCSTATUS 0x50001\n"))
        << lostLines;

    // The shell takes commands; one given now stays queued.
    shell->send("settrain 5 3\ngetstate\nrem usable\n");
    ASSERT_TRUE(shell->waitOut("Vantro$ rem usable\n"));

    // The far end is back on a new pseudo-terminal under the same name.
    line.comeBack();
    const size_t errFrom = shell->err().size();
    shell->send("reinit\nsettrain 6 2\n");
    ASSERT_TRUE(line.waitUntil(
        [&] {
            const std::vector<uint32_t> w = line.words();
            return std::find(w.begin(), w.end(), 0x1206u) != w.end();
        },
        kHangGuard))
        << "standard error so far:\n" << shell->err() << "standard output:\n" << shell->out();
    EXPECT_NE(shell->err().find(": open; handshake:", errFrom), std::string::npos);
    EXPECT_TRUE(line.waitUntil([&] { return line.polls() > 0; }, kHangGuard));
    shell->send("exit\n");
    shell->closeInput();
    ShellResult result = shell->finish();
    EXPECT_EQ(result.status, 0);
    std::printf("fault matrix | tty device lost | pump ends | reinit on the new line\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<FaultRow> &info) {
                             std::string name;
                             for (const char *p = info.param.name; *p && *p != '('; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             while (!name.empty() && name.back() == '_')
                                 name.pop_back();
                             return name;
                         });

} // namespace
} // namespace vantro::test
