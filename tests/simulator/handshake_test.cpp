// The handshake model as the simulated interface drives it: the bytes it cannot read, the
// polls it leaves unanswered, its own answer's end, a byte still on the line, and the times
// at which clear to send changes by itself.
#include <vantro_handshake.h>

#include <gtest/gtest.h>

namespace {

using vantro::line::Decoded;
using vantro::line::HandshakeModel;
using vantro::line::Nanos;

constexpr Nanos ms = 1000000;
constexpr Nanos us = 1000;

TEST(SimHandshake, ADroppedByteHoldsClearToSendButLeavesTheWordBegun)
{
    HandshakeModel model(250 * us);
    EXPECT_EQ(model.pcByte(0x0A, 10 * ms).kind, Decoded::Kind::WordStart);
    model.pcByteDropped(20 * ms);
    EXPECT_FALSE(model.cts(20 * ms + 250 * us - 1));
    EXPECT_TRUE(model.cts(20 * ms + 250 * us));
    // The byte after it completes the word begun before it.
    const Decoded d = model.pcByte(0x05, 30 * ms);
    EXPECT_EQ(d.kind, Decoded::Kind::Word);
    EXPECT_EQ(d.word, 0x0A05u);
    // A dropped byte never starts a word either: a poll after it is a poll.
    model.pcByteDropped(40 * ms);
    EXPECT_EQ(model.pcByte(0x84, 50 * ms).kind, Decoded::Kind::Poll);
}

// The same poll, answered or not, from the interface's side and from the PC's.
TEST(SimHandshake, APollsEndAsTheInterfaceKnowsIt)
{
    struct Case {
        const char *what;
        void (*after)(HandshakeModel &, Nanos pollEnd);
        Nanos backAfterPollEnd;  // clear to send is back this long after the poll's end
    };
    constexpr Nanos processing = 250 * us;
    constexpr Nanos answer = 4 * vantro::line::kByteTime;  // a poll of two modules
    const Case cases[] = {
        {"withheld", [](HandshakeModel &m, Nanos) { m.answerWithheld(); }, processing},
        {"sent", [](HandshakeModel &m, Nanos end) { m.answerSent(end + processing + answer); },
         processing + answer},
        {"received by the PC",
         [](HandshakeModel &m, Nanos end) {
             for (int i = 1; i <= 4; ++i)
                 m.answerByte(end + processing + i * vantro::line::kByteTime);
         },
         processing + answer + processing},
        {"never came", [](HandshakeModel &, Nanos) {},
         processing + answer + vantro::line::kAnswerMargin},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HandshakeModel model(processing);
        const Nanos end = 100 * ms;
        ASSERT_EQ(model.pcByte(0x82, end).answerBytes, 4u);
        c.after(model, end);
        const Nanos back = end + c.backAfterPollEnd;
        EXPECT_FALSE(model.cts(back - 1));
        EXPECT_TRUE(model.cts(back));
        EXPECT_EQ(model.ctsAt(), back);
        // The time it comes back is the last time it changes by itself.
        Nanos last = 0;
        for (Nanos t = 0, next; (next = model.nextChange(t)) != vantro::line::kNoTime; t = next)
            last = next;
        EXPECT_EQ(last, back);
    }
}

TEST(SimHandshake, AByteStillOnTheLineHoldsClearToSendUntilItsProcessingTime)
{
    HandshakeModel model(250 * us);
    model.pcByte(0x60, 10 * ms);
    EXPECT_EQ(model.ctsAt(), 10 * ms + 250 * us);
    // The next byte on its way ends later than the last one's processing time...
    EXPECT_EQ(model.ctsAtWithByte(15 * ms), 15 * ms + 250 * us);
    // With the interface's answer out later than that, the answer's end.
    model.answerSent(30 * ms);
    EXPECT_EQ(model.ctsAtWithByte(15 * ms), 30 * ms);
}

TEST(SimHandshake, ClearToSendChangesAtEachProcessingTimeAndAnswerEnd)
{
    HandshakeModel model(250 * us);
    EXPECT_EQ(model.nextChange(0), vantro::line::kNoTime);
    model.pcByte(0xC1, 10 * ms);  // module 1 alone: two bytes
    model.answerSent(20 * ms);
    EXPECT_EQ(model.nextChange(0), 10 * ms + 250 * us);
    EXPECT_EQ(model.nextChange(10 * ms + 250 * us), 20 * ms);
    EXPECT_EQ(model.nextChange(20 * ms), vantro::line::kNoTime);
    // An answer awaited changes it at its time-out, unless it comes first.
    model.pcByte(0x81, 30 * ms);
    const Nanos timeOut = 30 * ms + 250 * us + 2 * model.byteTime() + vantro::line::kAnswerMargin;
    EXPECT_EQ(model.nextChange(30 * ms + 250 * us), timeOut);
    model.answerByte(40 * ms);
    model.answerByte(45 * ms);
    EXPECT_EQ(model.nextChange(30 * ms + 250 * us), 45 * ms + 250 * us);
    EXPECT_EQ(model.nextChange(45 * ms + 250 * us), vantro::line::kNoTime);
}

} // namespace
