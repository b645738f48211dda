// The central interface's memory over a long run: what it keeps of the words it decoded,
// and the answers it queues for a PC that polls without waiting for clear to send.
#include "central_interface.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vantro::sim;

namespace {

class InterfaceTest : public ::testing::Test {
protected:
    // Puts bytes on the line from the PC one after the other from `from` (clear to send
    // or not) and lets the interface take them in; the end of the last.
    Nanos send(const std::vector<uint8_t> &bytes, Nanos from)
    {
        Nanos at = from;
        for (uint8_t b : bytes) {
            const Frame f = Frame::make(at, BitRate::baud(CentralInterface::kBaud), FrameFormat{}, b);
            fromPc.send(f);
            at = f.end();
            iface.process(at, fromPc, toPc);  // as it goes, so the line forgets what was read
        }
        iface.process(at + byteTime(), fromPc, toPc);
        return at;
    }
    static Nanos byteTime() { return Frame::make(0, BitRate::baud(CentralInterface::kBaud), FrameFormat{}, 0).end(); }

    Layout layout;
    Trace trace;
    CentralInterface iface{layout, trace};
    SerialLine fromPc, toPc;
};

TEST_F(InterfaceTest, PollsWithoutWaitingForClearToSendQueueABoundedBacklog)
{
    // 200 polls of 4 modules back to back: each brings 8 bytes of answer in one byte's time.
    const Nanos end = send(std::vector<uint8_t>(200, 0x84), 0);
    const Nanos backlog = toPc.busyUntil() - end;
    EXPECT_LE(backlog, byteTime() * (CentralInterface::kMaxAnswerBacklog + 8 + 1));
    EXPECT_GT(iface.pollsOverrun(), 0u);
    EXPECT_EQ(iface.polls() + iface.pollsOverrun(), 200u);

    // Once the answers are out, a poll that waits for them is answered again.
    iface.resetCounters();
    send({0x84}, toPc.busyUntil() + byteTime());
    EXPECT_EQ(iface.polls(), 1u);
    EXPECT_EQ(iface.pollsOverrun(), 0u);
}

TEST_F(InterfaceTest, PollsThatWaitAreAllAnswered)
{
    Nanos at = 0;
    for (int i = 0; i < 50; ++i) {
        send({0x90}, at);  // 16 modules: 32 bytes each
        at = toPc.busyUntil() + iface.processingTime();
    }
    EXPECT_EQ(iface.polls(), 50u);
    EXPECT_EQ(iface.pollsOverrun(), 0u);
}

TEST_F(InterfaceTest, DecodedWordsKeepTheLatestOnly)
{
    std::vector<uint8_t> bytes;
    const size_t count = CentralInterface::kKeptWords + 1000;
    for (size_t i = 0; i < count; ++i) {
        bytes.push_back(0x05);                             // train speed 5 ...
        bytes.push_back(static_cast<uint8_t>(1 + i % 80));  // ... of train 1-80
    }
    send(bytes, 0);
    EXPECT_EQ(iface.decodedCount(), count);
    const std::vector<uint32_t> words = iface.decodedWords();
    ASSERT_EQ(words.size(), CentralInterface::kKeptWords);
    EXPECT_EQ(words.front(), 0x0500u | (1 + 1000 % 80));
    EXPECT_EQ(words.back(), 0x0500u | (1 + (count - 1) % 80));
}

} // namespace
