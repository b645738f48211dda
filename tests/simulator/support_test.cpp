// The trace and control-socket helpers that the other test suites rely on.
#include "sim_control.h"
#include "sim_trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include <unistd.h>

using vantro::test::commandWords;
using vantro::test::readTrace;
using vantro::test::TraceByte;

namespace {

std::string tempDir()
{
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array; the
    // returned string copies it before the array goes.
    char pattern[] = "/tmp/vantro-sim-support-XXXXXX";
    const char *dir = mkdtemp(pattern);
    if (dir == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return dir;
}

// The time stays 0 because the grammar cases turn on the order and direction of the bytes alone.
TraceByte tx(uint8_t b) { return {0, true, b}; }
TraceByte rx(uint8_t b) { return {0, false, b}; }

} // namespace

TEST(SimTrace, ReadsByteLinesSkipsCommentsAndStopsBeforeALineStillBeingWritten)
{
    const std::string path = tempDir() + "/trace";
    {
        // The inner scope closes the stream, so the whole text is on disk before readTrace opens
        // it.
        std::ofstream out(path);
        out << "# simulator started\n"
               "4583 TX 90\n"
               "\n"
               "9166 RX 0a\n"
               "# 9200 poll answered\n"
               "13749 RX ff\n"
               "921663 ";  // a line the simulator is still writing
    }
    auto bytes = readTrace(path);
    // Of the seven lines written, two are comments, one is blank and the last has no newline yet,
    // which leaves three bytes.
    ASSERT_EQ(bytes.size(), 3u);
    EXPECT_EQ(bytes[0].micros, 4583u);
    EXPECT_TRUE(bytes[0].fromPc);
    EXPECT_EQ(bytes[0].byte, 0x90);
    EXPECT_FALSE(bytes[1].fromPc);
    EXPECT_EQ(bytes[1].byte, 0x0a);
    EXPECT_EQ(bytes[2].micros, 13749u);
    EXPECT_EQ(bytes[2].byte, 0xff);
}

TEST(SimTrace, RefusesMissingFileAndMalformedLines)
{
    const std::string dir = tempDir();
    EXPECT_THROW(readTrace(dir + "/none"), std::runtime_error);
    // Each line ends in a newline, so none can pass for one still being written. In turn: unknown
    // direction, three hex digits, no time, an extra field, a digit that is not hex.
    for (const char *bad : {"12 XX 0a\n", "12 TX 0A0\n", "TX 0a\n", "12 TX 0a extra\n", "12 RX 0G\n"}) {
        // The temporary stream closes at the end of this statement, and opening it again truncates
        // the previous bad line.
        std::ofstream(dir + "/bad") << bad;
        EXPECT_THROW(readTrace(dir + "/bad"), std::runtime_error) << bad;
    }
}

TEST(SimTrace, CommandWordsFollowTheInterfaceGrammar)
{
    struct Case {
        const char *what;
        std::vector<TraceByte> trace;
        std::vector<uint32_t> words;
    };
    // A first byte such as 0x0e takes the next PC byte as its low half, whatever that is: 0x0e,
    // 0x60 gives 0x0e60, though 0x60 alone is a word.
    const Case cases[] = {
        {"one-byte words", {tx(0x60), tx(0x61), tx(0x20)}, {0x60, 0x61, 0x20}},
        {"train word", {tx(0x0a), tx(0x01)}, {0x0a01}},
        {"second byte is never a word of its own", {tx(0x0e), tx(0x60), tx(0x21), tx(0x20)},
         {0x0e60, 0x2120}},
        {"reset mode", {tx(0x00), tx(0xc0), tx(0x00), tx(0x80)}, {0x00c0, 0x0080}},
        {"polls and answers dropped", {tx(0x90), rx(0x00), rx(0x80), tx(0xc3), rx(1), rx(2), tx(0x60)},
         {0x60}},
        {"answer bytes inside a word", {tx(0x0e), rx(0x55), tx(0x0c)}, {0x0e0c}},
        {"trailing half word", {tx(0x22), tx(0x1d), tx(0x05)}, {0x221d}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(commandWords(c.trace), c.words) << c.what;
}

TEST(SimControl, GivesUpWhenNoSimulatorListens)
{
    // Constructed outside EXPECT_THROW, so the expected exception has to come from the command
    // itself.
    vantro::test::SimControl control(tempDir() + "/no-socket");
    EXPECT_THROW(control.command("state"), std::runtime_error);
}
