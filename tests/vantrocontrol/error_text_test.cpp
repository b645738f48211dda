// The result codes in words: RailGetErrorText over the whole code space, and the pump's own
// wording of the codes a line can end on.
#include "RcText.h"

#include <vantrocontrol.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Expected text for a code that names an engine part and carries an errno. The wording is taken
// from strerror because it differs between C libraries.
std::string errnoPart(const char *part, int error)
{
    return std::string(part) + ": " + std::strerror(error);
}

TEST(ErrorText, EveryKindOfCode)
{
    struct Case {
        RCSTATUS code;
        std::string text;
    };
    // The upper 16 bits name the part, the lower 16 the detail: 0x30023 is part 3, the dispatcher
    // thread, with 0x23, or 35, which is EDEADLK on Linux. With nothing above the low half, the
    // code is a plain errno, up to 0xFFFF. In 0x1000005 the upper half is 0x100; looking at its
    // low byte alone would mistake the code for errno 5.
    const Case cases[] = {
        {RC_SUCCESS, "success"},
        {EINVAL, std::strerror(EINVAL)},
        {ENODEV, std::strerror(ENODEV)},
        {ENOMEM, std::strerror(ENOMEM)},
        {0xFFFF, std::strerror(0xFFFF)},
        {RC_DISPATCHER_RUNNING, "the dispatcher thread is already running"},
        {RC_DISPATCHER_NOT_RUNNING, "the dispatcher thread is not running"},
        {RC_SERIAL_FRAMING_ERROR, "framing error or runaway UART"},
        {RC_SERIAL_PARITY_ERROR, "parity error"},
        {RC_SERIAL_OVERFLOW_ERROR, "overrun error"},
        {RC_SERIAL_NO_COMMAND, "byte received with no command waiting for it"},
        {RC_SERIAL_RECEIVE_FULL, "receive buffer full"},
        {RC_ALREADY_INITIALIZED, "the engine is already initialized"},
        {RC_NOT_INITIALIZED, "the engine is not initialized"},
        {RC_MAKE(RCFAC_CALLBACK_QUEUE, EINVAL), errnoPart("callback queue's mutex", EINVAL)},
        {RC_MAKE(RCFAC_COMMAND_QUEUE, EBUSY), errnoPart("command queue's mutex", EBUSY)},
        {0x30023, errnoPart("dispatcher thread", EDEADLK)},
        {RC_MAKE(RCFAC_SERIAL_PORT, EAGAIN), errnoPart("pump thread", EAGAIN)},
        {RC_MAKE(RCFAC_MODULE, EINVAL), errnoPart("engine's start and stop lock", EINVAL)},
        // No facility the engine has, or a facility without a detail.
        {0x40001, "engine error 0x40001"},
        {0xB0001, "engine error 0xb0001"},
        {0x30000, "engine error 0x30000"},
        {0x1000005, "engine error 0x1000005"},
        {0xFFFFFFFF, "engine error 0xffffffff"},
    };
    for (const Case &c : cases) {
        char text[128];
        // Filled with x so that a match needs the terminator written by the call, not a zero
        // already there.
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(RailGetErrorText(c.code, text, sizeof text), 0u);
        EXPECT_EQ(text, c.text) << std::hex << c.code;
    }
}

TEST(ErrorText, CutToTheBufferAndRefusedWithoutOne)
{
    char text[8];
    std::memset(text, 'x', sizeof text);
    // Size 7 leaves room for six letters and the terminator. The eighth byte lies outside the
    // given size and must stay x.
    EXPECT_EQ(RailGetErrorText(RC_SERIAL_PARITY_ERROR, text, 7), 0u);
    EXPECT_STREQ(text, "parity");
    EXPECT_EQ(text[7], 'x');
    // Size 1 holds just the terminator, and the cut still counts as success.
    EXPECT_EQ(RailGetErrorText(0x30023, text, 1), 0u);
    EXPECT_STREQ(text, "");
    text[0] = 'x';
    // With size 0 there is no room even for a terminator, so the call returns 22, EINVAL, and
    // writes nothing.
    EXPECT_EQ(RailGetErrorText(RC_SERIAL_PARITY_ERROR, text, 0), 22u);
    EXPECT_EQ(text[0], 'x');
    EXPECT_EQ(RailGetErrorText(RC_SERIAL_PARITY_ERROR, nullptr, 8), 22u);
}

TEST(ErrorText, LongestTextFitsTheDocumentedSize)
{
    // RCFAC_MODULE has the longest part name among those tested above. The range takes in error
    // numbers with and without a name, and the 512 bytes let an overlong text be measured instead
    // of cut. Staying below 128 leaves room for the terminator.
    for (int error = 0; error < 200; ++error) {
        char text[512];
        ASSERT_EQ(RailGetErrorText(RC_MAKE(RCFAC_MODULE, error), text, sizeof text), 0u);
        EXPECT_LT(std::strlen(text), 128u) << text;
    }
}

// Where the pump knows more than the code: a 0x50001 with no cause of its own named is the
// UART's framing error; the other codes read as the pump saw them.
TEST(ErrorText, ThePumpsWordsForTheCodesALineEndsOn)
{
    struct Case {
        RCSTATUS code;
        std::string text;
    };
    // Framing, no-command and receive-full differ from RailGetErrorText's wording; the parity,
    // overrun, errno and unknown codes read the same in both.
    const Case cases[] = {
        {RC_SERIAL_FRAMING_ERROR, "framing error"},
        {RC_SERIAL_PARITY_ERROR, "parity error"},
        {RC_SERIAL_OVERFLOW_ERROR, "overrun error"},
        {RC_SERIAL_NO_COMMAND, "unexpected byte from the interface"},
        {RC_SERIAL_RECEIVE_FULL, "answer too long for the receive buffer"},
        {EIO, std::strerror(EIO)},
        {0x40001, "engine error 0x40001"},
    };
    for (const Case &c : cases) {
        char text[128];
        RcLineText(c.code, text, sizeof text);
        EXPECT_EQ(text, c.text) << std::hex << c.code;
    }
}

} // namespace
