/*
 * Drives the serial port handler by hand against a scripted device, one Send or Receive per byte.
 * Commands enter through the module's queue, Send takes them out byte by byte, and with nothing
 * queued it writes a poll whose answer Receive collects. Finished commands and polls become
 * reports, which reach Recorder when a test calls DispatchReports, so each test controls when
 * callbacks run. Every test calls Start before it touches the handler.
 */
#include "engine_test.h"

#include "SerialPortHandler.h"

using namespace enginetest;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

using Writes = std::vector<std::pair<unsigned, uint8_t>>;

class Handler : public DeviceTest {
protected:
    // The module count decides the poll: the byte sent is 0x80 plus the count, and the answer is
    // two bytes per module. Four modules give 0x84 and 8 bytes.
    void Start(unsigned long moduleCount = 1)
    {
        Build(0, moduleCount);
        Map();
    }
    // This is the module's own handler, so what Queue puts in through the module is what Send
    // takes out here.
    SerialPortHandler &handler() { return module->m_serialPortHandler; }
    // A failed ASSERT_EQ leaves only this helper; the calling test runs on. `user` comes back with
    // the completion, which lets a test tell whose command finished.
    void Queue(unsigned long word, unsigned long user = 0)
    {
        ASSERT_EQ(0u, module->EnqueueCommand(word, 0, &Recorder::Completion, user));
    }
};

} // namespace

TEST_F(Handler, OneByteCommandIsCompletedByTheSendThatWritesIt)
{
    Start();
    Queue(0x60, 7);
    EXPECT_EQ(0u, handler().Send(port));
    EXPECT_EQ((Writes{{0, 0x60}}), device.writes());
    EXPECT_FALSE(handler().HasCurrentCommand());
    EXPECT_EQ(1, DispatchReports());
    EXPECT_EQ((std::vector<std::pair<unsigned, unsigned long>>{{0u, 7ul}}),
              Recorder::Get().Completions());
}

TEST_F(Handler, TwoByteCommandHighByteFirstCompletedAfterTheSecond)
{
    Start();
    Queue(0x150C, 9);
    EXPECT_EQ(0u, handler().Send(port));
    // Only half of the command is out, so there must be nothing to report yet.
    EXPECT_EQ(0, DispatchReports());
    EXPECT_EQ(0u, handler().Send(port));
    EXPECT_EQ((Writes{{0, 0x15}, {0, 0x0C}}), device.writes());
    EXPECT_EQ(1, DispatchReports());
    EXPECT_EQ(1u, Recorder::Get().Completions().size());
    EXPECT_EQ(2u, handler().BytesSent());
}

TEST_F(Handler, PollAwaitsItsWholeResponse)
{
    // Four modules, hence the 8 answer bytes below.
    Start(4);
    const Bytes answer = {0x80, 0x00, 0x00, 0x01, 0x12, 0x34, 0xFF, 0xFE};
    device.scriptReads(uart::kRbr, answer);
    EXPECT_EQ(0u, handler().Send(port));  // empty queue: a poll
    EXPECT_TRUE(handler().AwaitingResponse());
    // Queued while the poll is still unanswered, to show that a waiting command does not cut into
    // the exchange.
    Queue(0x60);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(0u, handler().Send(port));  // nothing goes out while awaiting
    EXPECT_EQ((Writes{{0, 0x84}}), device.writes());
    // Stops one byte short: seven Receives fill the buffer to 7, and the eighth, below, completes
    // the answer and resets the count to 0.
    for (size_t i = 0; i + 1 < answer.size(); ++i) {
        EXPECT_EQ(0u, handler().Receive(port));
        EXPECT_EQ(i + 1, handler().FillCount());
    }
    EXPECT_EQ(0, DispatchReports());
    EXPECT_EQ(0u, handler().Receive(port));
    EXPECT_FALSE(handler().AwaitingResponse());
    EXPECT_EQ(0u, handler().FillCount());
    EXPECT_FALSE(handler().HasCurrentCommand());
    EXPECT_EQ(1, DispatchReports());
    auto statuses = Recorder::Get().Statuses();
    ASSERT_EQ(1u, statuses.size());
    // The status must be built from the bytes in the order they arrived.
    EXPECT_EQ(StatusBytes(MakeStatus(answer)), statuses[0].now);
    // The queued go goes out now.
    EXPECT_EQ(0u, handler().Send(port));
    EXPECT_EQ((Writes{{0, 0x84}, {0, 0x60}}), device.writes());
}

TEST_F(Handler, ByteWithNoCurrentCommandStaysInTheUart)
{
    Start();
    EXPECT_EQ(RC_SERIAL_NO_COMMAND, handler().Receive(port));
    // The refusal comes before the receive register is read, so the byte is not consumed.
    EXPECT_EQ(0u, Reads(uart::kRbr));
    EXPECT_EQ(0u, handler().BytesReceived());
}

TEST_F(Handler, ByteBetweenTheTwoBytesOfACommandIsNoResponse)
{
    // Taking it as the command's response would report a half-sent command as sent, and the
    // interface would read the next command's first byte as this one's second: refused as a
    // byte with no command awaiting it, left in the UART, the command kept and not completed.
    Start();
    device.scriptReads(uart::kRbr, {0x55});
    Queue(0x150C);
    EXPECT_EQ(0u, handler().Send(port));
    EXPECT_EQ(RC_SERIAL_NO_COMMAND, handler().Receive(port));
    EXPECT_EQ(0u, Reads(uart::kRbr));
    EXPECT_EQ(0u, handler().BytesReceived());
    EXPECT_TRUE(handler().HasCurrentCommand());
    EXPECT_EQ(0u, handler().FillCount());
    EXPECT_EQ(0, DispatchReports());
    EXPECT_TRUE(Recorder::Get().Completions().empty());
    EXPECT_EQ((Writes{{0, 0x15}}), device.writes());
}

// The long poll itself goes out without error. The buffer takes 128 of the 130 bytes, and the
// 129th Receive fails without reading the register, so the read count stays at 128 and no status
// is reported.
TEST_F(Handler, ResponseLongerThanTheBufferFailsOnThe129thByte)
{
    Start(65);  // 130 response bytes
    EXPECT_EQ(0u, handler().Send(port));
    EXPECT_EQ((Writes{{0, 0xC1}}), device.writes());
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(0u, handler().Receive(port));
    EXPECT_EQ(RC_SERIAL_RECEIVE_FULL, handler().Receive(port));
    EXPECT_EQ(128u, Reads(uart::kRbr));
    EXPECT_EQ(0, DispatchReports());
}

TEST_F(Handler, StopPrintsTheStatistics)
{
    Start(4);
    for (int i = 0; i < 11; ++i)
        Queue(0x61);
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(0u, handler().Send(port));  // eleven stops, then a poll of four modules
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(0u, handler().Receive(port));
    // The waits add up: 300 + 45 + 0 gives the 345 printed.
    handler().Wait(300);
    handler().Wait(45);
    handler().Wait(0);
    CaptureStdout();
    EXPECT_EQ(0u, handler().Stop());
    EXPECT_EQ("Bytes sent:     12\nBytes received: 8\nWaited:         345\n", GetCapturedStdout());
    // Eleven completed commands plus one poll status.
    EXPECT_EQ(12, DispatchReports());
}

TEST_F(Handler, ErrorReporters)
{
    Start();
    // Each reporter prints its own line to stderr and returns its own code, which the caller can
    // pass on.
    const struct { RCSTATUS (SerialPortHandler::*report)(); RCSTATUS code; const char *text; } cases[] = {
        {&SerialPortHandler::DeviceFramingError, RC_SERIAL_FRAMING_ERROR, "ERROR: Device framing error\n"},
        {&SerialPortHandler::DeviceParityError, RC_SERIAL_PARITY_ERROR, "ERROR: Parity error\n"},
        {&SerialPortHandler::DeviceOverflowError, RC_SERIAL_OVERFLOW_ERROR, "ERROR: Overflow error\n"},
    };
    for (const auto &c : cases) {
        CaptureStderr();
        EXPECT_EQ(c.code, (handler().*c.report)());
        EXPECT_EQ(c.text, GetCapturedStderr());
    }
    CaptureStderr();
    // Unlike the three above, this one prints the code it is given but returns 0.
    EXPECT_EQ(0u, handler().InternalError(0x50004));
    EXPECT_EQ("ERROR: Internal error RCSTATUS 0x50004\n", GetCapturedStderr());
    // Null output pointers are refused with EINVAL, and nothing is written to the device.
    EXPECT_EQ(EINVAL, handler().NextCommandByte(nullptr, nullptr));
    EXPECT_TRUE(device.writes().empty());
}
