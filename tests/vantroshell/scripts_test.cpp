// Scripts and history: load, save, list and the rules of reading a script.
#include "shell_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

namespace vantro::test {
namespace {

using ScriptsTest = ShellTest;

TEST_F(ScriptsTest, SavedHistoryRunsAgainAndRefusesSaveInside)
{
    // save stores its own line as well, so the script that load then runs contains a save, which
    // is refused there.
    ShellResult result = run({}, "settrain 12\nrem x\nsave hist\nload hist\nlist\nexit\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile("hist"), "settrain 12\nrem x\nsave hist\n");
    EXPECT_EQ(between(result.out, "Vantro$ save hist\n", "Vantro$ "),
              "saving history to scriptfile: hist\n");
    // Three echoed lines, then the empty read after the final line feed.
    EXPECT_EQ(between(result.out, "Vantro$ load hist\n", "Vantro$ "),
              "running shellscript: hist\nsettrain 12\nrem x\nsave hist\n\n");
    // Lines run from a script join the history after the load that started them, the refused save
    // included.
    EXPECT_EQ(result.err,
              "The save command is not allowed in script files.\n"
              "0: settrain 12\n1: rem x\n2: save hist\n3: load hist\n"
              "4: settrain 12\n5: rem x\n6: save hist\n7: list\n");
    // Train 12 is stopped once by the typed line and once by the replayed one.
    EXPECT_EQ(words(), (std::vector<uint32_t>{0x000C, 0x000C}));
}

TEST_F(ScriptsTest, RememberedNameAndItsMessages)
{
    writeFile("b", "settrain 2\n");
    // The first load and save fail because no name is remembered yet. A load that fails still
    // leaves its name behind, so the next bare load tries nosuchfile again. After "load b" the
    // name is b, and the bare save overwrites that script with the history.
    ShellResult result = run({},
                             "load\n"
                             "save\n"
                             "load nosuchfile\n"
                             "load\n"
                             "load b\n"
                             "load\n"
                             "save\n"
                             "exit\n");
    EXPECT_EQ(result.err, "to few arguments for load\nto few arguments for save\n"
                          "error: could not open shellscript: nosuchfile: No such file or directory\n"
                          "error: could not open shellscript: nosuchfile: No such file or directory\n");
    const std::string prompt = "Vantro$ ";
    EXPECT_EQ(between(result.out, "Vantro$ load nosuchfile\n", prompt),
              "running shellscript: nosuchfile\n");
    // The start text includes the output before it, because the bare load occurs more than once
    // and between() needs the right one.
    EXPECT_EQ(between(result.out, "shellscript: nosuchfile\nVantro$ load\n", prompt),
              "running last shellscript: nosuchfile\n");
    EXPECT_EQ(between(result.out, "Vantro$ load b\n", prompt),
              "running shellscript: b\nsettrain 2\n\n");
    EXPECT_EQ(between(result.out, "settrain 2\n\nVantro$ load\n", prompt),
              "running last shellscript: b\nsettrain 2\n\n");
    EXPECT_EQ(between(result.out, "last shellscript: b\nsettrain 2\n\nVantro$ save\n", prompt),
              "saving history to last scriptfile: b\n");
    // Each run of b adds its "settrain 2" right after the load line that caused it.
    EXPECT_EQ(readFile("b"), "load\nsave\nload nosuchfile\nload\nload b\nsettrain 2\nload\n"
                             "settrain 2\nsave\n");
    EXPECT_EQ(words(), (std::vector<uint32_t>{0x0002, 0x0002}));
}

TEST_F(ScriptsTest, HowScriptLinesAreRead)
{
    const std::string longRem = "rem " + std::string(1019, 'x');  // 1023 characters
    const std::string veryLong = "rem " + std::string(200000, 'y');
    struct Case {
        std::string script;
        std::string echo;  // what follows "running shellscript: s\n" up to the next prompt
        std::string err;
        std::vector<uint32_t> words;
    };
    // A script ending in a line feed gives one more empty read, echoed as a blank line; without
    // that line feed there is none, and an empty file gives just the blank line. Tabs around a
    // command are trimmed, but a tab inside does not separate words, so "settrain\t12" is one
    // unknown name. A refused load does not stop the script: settrain 4 still runs. The long lines
    // cover 1023 and 1024 characters and one far beyond.
    const std::vector<Case> cases = {
        {"settrain 1\nsettrain 2", "settrain 1\nsettrain 2\n", "", {0x0001, 0x0002}},
        {"", "\n", "", {}},
        {"\n \t\n\t settrain 3 \t\n", "\n \t\n\t settrain 3 \t\n\n", "", {0x0003}},
        // A carriage return before the line feed is dropped.
        {"stop\r\nsettrain 1\r\nsettrain 2\r", "stop\nsettrain 1\nsettrain 2\n", "",
         {0x61, 0x0001, 0x0002}},
        {"settrain\t12\n", "settrain\t12\n\n", "unknown command: settrain\t12\n", {}},
        {"load x\nsettrain 4\n", "load x\nsettrain 4\n\n",
         "The load command is not allowed in script files.\n", {0x0004}},
        // Lines of any length.
        {longRem + "\nsettrain 5\n", longRem + "\nsettrain 5\n\n", "", {0x0005}},
        {longRem + "y\nsettrain 6\n", longRem + "y\nsettrain 6\n\n", "", {0x0006}},
        {veryLong + "\nsettrain 7\n", veryLong + "\nsettrain 7\n\n", "", {0x0007}},
    };
    for (const Case &c : cases) {
        // The trace is cut to 40 characters because one script is over 200000 long.
        SCOPED_TRACE(c.script.substr(0, 40));
        writeFile("s", c.script);
        ShellResult result = run({}, "load s\nexit\n");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(between(result.out, "running shellscript: s\n", "Vantro$ "), c.echo);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(words(), c.words);
    }
}

TEST_F(ScriptsTest, ExitInAScriptEndsTheShell)
{
    // Neither the script's line after exit nor the typed settrain 3 may run, so 0x0001 is the only
    // word.
    writeFile("s", "settrain 1\nexit\nsettrain 2\n");
    ShellResult result = run({}, "load s\nsettrain 3\nexit\n");
    EXPECT_EQ(result.status, 0);
    // The engine's statistics may come between exit and Bye...
    const std::string after = between(result.out, "running shellscript: s\n");
    // rfind from position 0 tests whether the text starts this way.
    EXPECT_EQ(after.rfind("settrain 1\nexit\n", 0), 0u) << after;
    EXPECT_EQ(after.find("Vantro$"), std::string::npos) << after;
    // "Bye...\n" has 7 characters; on a shorter text the subtraction below would wrap around.
    ASSERT_GE(after.size(), 7u);
    EXPECT_EQ(after.substr(after.size() - 7), "Bye...\n") << after;
    EXPECT_EQ(words(), std::vector<uint32_t>{0x0001});
}

TEST_F(ScriptsTest, NamesThatDoNotFitAndWritesThatFail)
{
    // One character more than the longest name accepted.
    const std::string tooLong(255, 'n');
    // A refused name is not remembered, so the bare save goes to "short". /dev/full can be opened
    // but fails each write for lack of space, which tests the write error rather than the open
    // error.
    ShellResult result = run({}, "save short\nload " + tooLong + "\nsave " + tooLong +
                                     "\nsave\nsave /dev/full\nexit\n");
    EXPECT_EQ(result.err,
              "script name too long (more than 254 characters)\n"
              "script name too long (more than 254 characters)\n"
              "error: could not write history to scriptfile: /dev/full: No space left on device\n");
    EXPECT_EQ(between(result.out, "Vantro$ save\n", "Vantro$ "),
              "saving history to last scriptfile: short\n");
    // The refused lines are in the history as well; the later save to /dev/full is not, since the
    // file was written before it.
    EXPECT_EQ(readFile("short"), "save short\nload " + tooLong + "\nsave " + tooLong + "\nsave\n");
}

TEST_F(ScriptsTest, ANameBeginningWithTildeSlashIsInTheHomeFolder)
{
    const std::string home = path("home");
    // The folder has to exist before the script is written into it.
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    writeFile("home/s", "settrain 4\n");
    // The progress line shows the name as typed, while the open error shows the expanded path. A
    // lone "~" is not expanded and is taken as a plain file name.
    ShellResult result = run({}, "load ~/s\nsave ~/h\nload ~/nosuch\nload ~\nexit\n",
                             {"HOME=" + home});
    EXPECT_EQ(between(result.out, "Vantro$ load ~/s\n", "Vantro$ "),
              "running shellscript: ~/s\nsettrain 4\n\n");
    EXPECT_EQ(readFile("home/h"), "load ~/s\nsettrain 4\nsave ~/h\n");
    EXPECT_EQ(result.err, "error: could not open shellscript: " + home +
                              "/nosuch: No such file or directory\n"
                              "error: could not open shellscript: ~: No such file or directory\n");
    EXPECT_EQ(words(), std::vector<uint32_t>{0x0004});
}

}  // namespace
}  // namespace vantro::test
