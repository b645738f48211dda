// Two shells on one serial line: the second is refused, naming the first.
#include "pty_interface.h"
#include "shell_runner.h"

#include <gtest/gtest.h>

#include <regex>

namespace vantro::test {
namespace {

class TtyShell : public ShellTest {};

TEST_F(TtyShell, SecondEngineOnTheLineIsRefused)
{
    PtyInterface line(path("line"));
    auto first = start({}, false, {"VANTRO_DEVICE=tty:" + line.link()});
    ASSERT_TRUE(line.waitUntil([&] { return line.polls() > 0; }, hangGuard))
        << "standard error:\n" << first->err();

    auto second = start({}, false, {"VANTRO_DEVICE=tty:" + line.link()});
    const std::regex refused("vantro tty: " + line.link() +
                             ": line in use by process [0-9]+ \\(vantroshell\\)\n"
                             "ERROR: Internal error RCSTATUS 0x10\n");
    ASSERT_TRUE(waitUntil([&] { return std::regex_search(second->err(), refused); }, hangGuard))
        << "standard error of the second shell:\n" << second->err();
    second->send("exit\n");
    second->closeInput();
    EXPECT_EQ(second->finish().status, 0);

    // The first shell's line is untouched.
    const unsigned polls = line.polls();
    first->send("settrain 7 4\n");
    EXPECT_TRUE(line.waitUntil([&] {
        const std::vector<uint32_t> w = line.words();
        return std::find(w.begin(), w.end(), 0x1407u) != w.end() && line.polls() > polls;
    }, hangGuard));
    first->send("exit\n");
    first->closeInput();
    EXPECT_EQ(first->finish().status, 0);
}

} // namespace
} // namespace vantro::test
