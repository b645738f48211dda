/*
 * Pins the bytes commands put on the line, the answer length they expect and the reports their
 * completion leads to. Drain reads a command through GetData. The fixture tests call Complete on a
 * module without threads, which only schedules a report; DispatchReports then runs it on the
 * test's own thread, and Recorder shows the outcome. Status reports also compare with and update
 * the global g_lastStatus, so the order of dispatches matters.
 */
#include "engine_test.h"

#include "S88Callback.h"
#include "S88PollCommand.h"
#include "SimpleCallback.h"
#include "SimpleCommand.h"

using namespace enginetest;

namespace {

// All bytes of a command as the handler takes them, checking the GetData contract on the way.
Bytes Drain(ICommand &command)
{
    // With a null buffer GetData gives the total byte count whatever the index; 5 is past the end
    // of each command tested here. The 99 must be overwritten.
    unsigned long total = 99;
    EXPECT_EQ(0u, command.GetData(nullptr, &total, 5));
    Bytes bytes;
    for (unsigned long index = 0; index < total; ++index) {
        unsigned char byte = 0;
        unsigned long count = 99;
        EXPECT_EQ(0u, command.GetData(&byte, &count, index));
        EXPECT_EQ(1u, count);
        bytes.push_back(byte);
    }
    // Reading at the end index succeeds with a count of 0 and must leave the buffer alone, which
    // 0xAA would reveal.
    unsigned char untouched = 0xAA;
    unsigned long count = 99;
    EXPECT_EQ(0u, command.GetData(&untouched, &count, total));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(0xAA, untouched);
    EXPECT_EQ(EINVAL, command.GetData(&untouched, nullptr, 0));
    return bytes;
}

} // namespace

TEST(SimpleCommand, BytesOnTheLine)
{
    // Of these words only 0x20, 0x60 and 0x61 go out as one byte. The others send their low 16
    // bits, high byte first, so 0x150C becomes 0x15, 0x0C. The choice looks at the whole word:
    // 0x10060 sends two bytes although its low half is 0x60.
    const struct { unsigned long word; Bytes bytes; } cases[] = {
        {0x20, {0x20}},           // solenoid off
        {0x60, {0x60}},           // go
        {0x61, {0x61}},           // stop
        {0x0120, {0x01, 0x20}},
        {0x10060, {0x00, 0x60}},  // high bits keep it out of the one-byte set
        {0x80, {0x00, 0x80}},     // reset mode words
        {0xC0, {0x00, 0xC0}},
        {0x62, {0x00, 0x62}},
        {0x150C, {0x15, 0x0C}},   // speed 5 for train 12
        {0x2207, {0x22, 0x07}},
        {0x0001, {0x00, 0x01}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.word);
        SimpleCommand command(c.word, nullptr, 0);
        EXPECT_EQ(c.bytes, Drain(command));
        unsigned long length = 99;
        EXPECT_EQ(0u, command.GetExpectedResponseLength(&length));
        EXPECT_EQ(0u, length);
        EXPECT_EQ(EINVAL, command.GetExpectedResponseLength(nullptr));
    }
}

TEST(S88PollCommand, PollByteAndResponseLength)
{
    // Polling all modules gives 0x80 plus the count, and two response bytes for each module: 16
    // gives 0x90 and 32 bytes. Polling one gives 0xC0 plus its number and two bytes, so module 4
    // is 0xC4.
    const struct { unsigned long modules, allModules; uint8_t poll; unsigned long response; } cases[] = {
        {1, 1, 0x81, 2}, {4, 1, 0x84, 8}, {16, 1, 0x90, 32}, {17, 1, 0x91, 34},
        {33, 1, 0xA1, 66},  // the count spills into bit 5 unmasked
        {4, 0, 0xC4, 2},    // module n alone
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.modules);
        S88PollCommand command(c.modules, c.allModules, &Recorder::StatusCallback);
        EXPECT_EQ(Bytes{c.poll}, Drain(command));
        unsigned long length = 0;
        EXPECT_EQ(0u, command.GetExpectedResponseLength(&length));
        EXPECT_EQ(c.response, length);
        EXPECT_EQ(EINVAL, command.GetExpectedResponseLength(nullptr));
    }
}

// The module's threads must not run here: a live dispatcher could take a report out before the
// test counts it.
class CommandCompletion : public ModuleTest {};

TEST_F(CommandCompletion, SimpleCommandReportsZeroAndTheUserValue)
{
    Build();
    // A stack object, so Complete must not free the command.
    SimpleCommand command(0x60, &Recorder::Completion, 0xBEEF);
    EXPECT_EQ(0u, command.Complete(nullptr, 0));
    EXPECT_TRUE(Recorder::Get().Completions().empty());  // nothing runs before dispatch
    EXPECT_EQ(1, DispatchReports());
    EXPECT_EQ((std::vector<std::pair<unsigned, unsigned long>>{{0u, 0xBEEFul}}),
              Recorder::Get().Completions());

    // Without a completion function a report is still scheduled, and does nothing.
    SimpleCommand silent(0x61, nullptr, 1);
    EXPECT_EQ(0u, silent.Complete(nullptr, 0));
    EXPECT_EQ(1, DispatchReports());
    EXPECT_EQ(1u, Recorder::Get().Completions().size());
}

TEST_F(CommandCompletion, PollResponseBecomesTheStatusRecord)
{
    Build();
    // Forty bytes serve the largest case, 20 modules. Counting from 1 keeps each of them nonzero,
    // so response bytes differ from zero fill.
    Bytes response(40);
    for (size_t i = 0; i < response.size(); ++i)
        response[i] = static_cast<uint8_t>(i + 1);
    // A status record holds 32 bytes. Four modules fill 8 and leave 24 zero; 20 modules answer
    // with 40, which is accepted but cut to the first 32.
    const struct { unsigned long modules; size_t kept; } cases[] = {{4, 8}, {16, 32}, {20, 32}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.modules);
        Recorder::Get().Reset();
        // The round before left its status here; without clearing, it would arrive as the previous
        // status, which is expected to be zero.
        std::memset(&g_lastStatus, 0, sizeof g_lastStatus);
        S88PollCommand poll(c.modules, 1, &Recorder::StatusCallback);
        EXPECT_EQ(0u, poll.Complete(response.data(), 2 * c.modules));
        EXPECT_EQ(1, DispatchReports());
        auto statuses = Recorder::Get().Statuses();
        ASSERT_EQ(1u, statuses.size());
        Bytes expected(response.begin(), response.begin() + c.kept);
        expected.resize(32, 0);
        EXPECT_EQ(expected, statuses[0].now);
        EXPECT_EQ(Bytes(32, 0), statuses[0].previous);
    }
}

TEST_F(CommandCompletion, PollRefusesMissingOrWrongResponse)
{
    Build();
    unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    S88PollCommand poll(4, 1, &Recorder::StatusCallback);
    // The length must match exactly: 8 bytes for four modules, neither 7 nor 0.
    EXPECT_EQ(EINVAL, poll.Complete(nullptr, 8));
    EXPECT_EQ(EINVAL, poll.Complete(data, 7));
    EXPECT_EQ(EINVAL, poll.Complete(data, 0));
    // A single-module poll expects 2 bytes, so the 8 that suit the poll above are refused.
    S88PollCommand single(4, 0, &Recorder::StatusCallback);
    EXPECT_EQ(EINVAL, single.Complete(data, 8));
    // A refused response must not schedule a report either.
    EXPECT_EQ(0, DispatchReports());
}

class StatusFilter : public ModuleTest {};

TEST_F(StatusFilter, CallsOnlyOnChangeAndAlwaysRemembers)
{
    const _STATUS zero = MakeStatus({});
    const _STATUS a = MakeStatus({0x00, 0x80});
    const _STATUS b = MakeStatus({0x01, 0x00, 0x00, 0x40});
    const struct { _STATUS status; bool called; } steps[] = {
        {zero, false},  // the first all-free poll after load: no call
        {a, true}, {a, false}, {b, true}, {zero, true}, {zero, false},
    };
    // The test's own copy of what g_lastStatus should hold before each step. The steps depend on
    // each other: the second a is silent only because the first was remembered.
    _STATUS previous = zero;
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        SCOPED_TRACE(i);
        Recorder::Get().Reset();
        S88Callback callback(steps[i].status, &Recorder::StatusCallback);
        EXPECT_EQ(0u, callback.Dispatch());
        auto statuses = Recorder::Get().Statuses();
        ASSERT_EQ(steps[i].called ? 1u : 0u, statuses.size());
        if (steps[i].called) {
            EXPECT_EQ(StatusBytes(steps[i].status), statuses[0].now);
            EXPECT_EQ(StatusBytes(previous), statuses[0].previous);
        }
        // Checked for silent steps too, since the status is stored whether or not the callback
        // runs.
        EXPECT_EQ(StatusBytes(steps[i].status), StatusBytes(g_lastStatus));
        previous = steps[i].status;
    }
}

TEST(SimpleCallback, CallsTheCompletionWithZero)
{
    // No fixture resets the shared Recorder for this plain test, so entries from earlier tests
    // would remain.
    Recorder::Get().Reset();
    SimpleCallback callback(42, &Recorder::Completion);
    EXPECT_EQ(0u, callback.Dispatch());
    // A null function is accepted: Dispatch still returns 0, and 43 never reaches the recorder.
    SimpleCallback none(43, nullptr);
    EXPECT_EQ(0u, none.Dispatch());
    EXPECT_EQ((std::vector<std::pair<unsigned, unsigned long>>{{0u, 42ul}}),
              Recorder::Get().Completions());
}
