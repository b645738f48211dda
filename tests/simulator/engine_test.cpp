// The control engine on the simulated layout, end to end.
#include "child_process.h"
#include "sim_fixture.h"
#include "vantrocontrol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace vantro::test;
using vantro::sim::ContactMode;

namespace {

std::mutex g_mutex;
std::vector<_STATUS> g_statuses;
std::vector<unsigned long> g_completed;

void onStatus(_STATUS status, _STATUS)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_statuses.push_back(status);
}

void onCompletion(unsigned int result, unsigned long value)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_completed.push_back(result == 0 ? value : ~0ul);
}

size_t completedCount()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_completed.size();
}

std::vector<_STATUS> statuses()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_statuses;
}

bool contactBit(const _STATUS &s, unsigned module, unsigned contact)
{
    uint16_t word = static_cast<uint16_t>(s.data[2 * module] | s.data[2 * module + 1] << 8);
    return word & (1u << (16 - contact));
}

class EngineOnSim : public ::testing::Test {
protected:
    vantro::sim::Simulator &sim = vantro::sim::Simulator::instance();
    std::string dir;
    std::string tracePath;

    void SetUp() override
    {
        setenv("VANTRO_DEVICE", "sim", 1);
        // A command's last byte reaches the interface a byte time after its completion, and
        // each test starts from a quiet line.
        ASSERT_TRUE(waitUntil([&] { return sim.lineIdle(); }, 10s));
        dir = makeTempDir();
        tracePath = dir + "/trace";
        sim.setMaxStallMillis(50);
        sim.clearFaults();
        sim.resetLayout();
        sim.traceTo(tracePath);
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_statuses.clear();
            g_completed.clear();
        }
        const unsigned maps = sim.mapCount();
        ASSERT_EQ(RailInitialize(0x3F8, 0, 0, 16, onStatus), 0u);
        ASSERT_TRUE(waitUntil([&] { return sim.mapCount() > maps; }, 10s));
    }

    void TearDown() override
    {
        EXPECT_EQ(RailFinalize(), 0u);
        sim.traceTo("");
    }

    // Holds clear to send and waits until the engine has nothing on the line.
    void holdLine()
    {
        sim.holdCts(true);
        ASSERT_TRUE(waitUntil([&] { return sim.lineIdle(); }, 10s));
    }

    void enqueue(unsigned long word, unsigned priority = 0)
    {
        ASSERT_EQ(RailEnqueueCommand(word, priority, onCompletion, word), 0u);
    }
};

} // namespace

TEST_F(EngineOnSim, CommandsArriveDecodedAndInQueueOrder)
{
    holdLine();
    for (unsigned long word : {0x0A01ul, 0x221Dul, 0x20ul, 0x0F02ul, 0x00C0ul})
        enqueue(word);
    enqueue(0x61, 1);
    enqueue(0x1E0C, 1);
    sim.holdCts(false);
    ASSERT_TRUE(waitUntil([] { return completedCount() == 7; }, 20s));
    const std::vector<uint32_t> order = {0x1E0C, 0x61, 0x0A01, 0x221D, 0x20, 0x0F02, 0x00C0};
    // Completion means the last byte went to the UART; the interface has it a byte time later.
    // The line's start sent its solenoid-off before them.
    EXPECT_TRUE(waitUntil([&] { return afterLineStart(sim.decodedWords()) == order; }, 5s));
    ASSERT_TRUE(waitUntil([&] { return afterLineStart(commandWords(readTrace(tracePath))) == order; }, 5s));
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        EXPECT_EQ(g_completed, std::vector<unsigned long>(order.begin(), order.end()));
    }
    auto reply = sim.command("state");
    auto has = [&](const std::string &prefix) {
        for (const std::string &line : reply)
            if (line.rfind(prefix, 0) == 0)
                return true;
        return false;
    };
    EXPECT_TRUE(has("power off"));
    EXPECT_TRUE(has("resetmode on"));
    EXPECT_TRUE(has("train 1 speed 10 direction forward function off"));
    EXPECT_TRUE(has("train 2 speed 0 direction reverse function off"));
    EXPECT_TRUE(has("train 12 speed 14 direction forward function on"));
    EXPECT_TRUE(has("element 29 round solenoid off"));
}

TEST_F(EngineOnSim, PollsReportContactsAndOnlyChanges)
{
    struct Case { unsigned module, contact; };
    const Case cases[] = {{0, 1}, {3, 5}, {3, 12}, {15, 16}};
    for (const Case &c : cases)
        sim.setContact(c.module, c.contact, ContactMode::On);
    auto allSet = [&](const _STATUS &s) {
        for (const Case &c : cases)
            if (!contactBit(s, c.module, c.contact))
                return false;
        return true;
    };
    ASSERT_TRUE(waitUntil([&] { auto s = statuses(); return !s.empty() && allSet(s.back()); }, 10s));
    _STATUS last = statuses().back();
    EXPECT_EQ(last.data[7], 0x08) << "module 3 contact 5: high byte, bit 3";
    EXPECT_EQ(last.data[6], 0x10) << "module 3 contact 12: low byte, bit 4";
    EXPECT_EQ(last.data[30], 0x01) << "module 15 contact 16: low byte, bit 0";
    EXPECT_EQ(last.data[1], 0x80) << "module 0 contact 1: high byte, bit 7";

    // Unchanged polls are not reported.
    const size_t reports = statuses().size();
    const uint64_t polls = sim.state().polls;
    ASSERT_TRUE(waitUntil([&] { return sim.state().polls >= polls + 5; }, 10s));
    EXPECT_EQ(statuses().size(), reports);

    sim.setContact(3, 5, ContactMode::Off);
    ASSERT_TRUE(waitUntil([&] { return statuses().size() == reports + 1; }, 10s));
    EXPECT_FALSE(contactBit(statuses().back(), 3, 5));
    EXPECT_TRUE(contactBit(statuses().back(), 3, 12));
    for (const Case &c : cases)
        sim.setContact(c.module, c.contact, ContactMode::Track);
    ASSERT_TRUE(waitUntil([&] { return !allSet(statuses().back()) && statuses().back().data[6] == 0; }, 10s));
}

TEST_F(EngineOnSim, TrainOneReachesTheFirstContact)
{
    enqueue(0x0A01);
    EXPECT_TRUE(waitUntil([&] { for (auto &s : statuses()) if (contactBit(s, 0, 1)) return true; return false; },
                          10s));
    enqueue(0x0001);
}

TEST_F(EngineOnSim, HeldClearToSendKeepsCommandsQueued)
{
    holdLine();
    const size_t before = sim.decodedWords().size();
    enqueue(0x0501);
    enqueue(0x0502);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(completedCount(), 0u);
    EXPECT_EQ(sim.decodedWords().size(), before);
    EXPECT_TRUE(sim.mapped()) << "a held line is no error";
    sim.holdCts(false);
    EXPECT_TRUE(waitUntil([] { return completedCount() == 2; }, 10s));
}

TEST_F(EngineOnSim, TenThousandBytesWithoutPanic)
{
    holdLine();
    std::vector<uint32_t> words;
    for (unsigned i = 0; i < 5000; ++i) {
        uint32_t word = ((i % 15) << 8) | (1 + i % 80);  // speeds 0-14 of trains 1-80
        if (word == 0x20)
            word = 0x0120;
        words.push_back(word);
        ASSERT_EQ(RailEnqueueCommand(word, 0, onCompletion, i), 0u);
    }
    sim.holdCts(false);
    size_t last = 0;
    // Guard against a hang only: progress must not stop for 10 s.
    while (completedCount() < words.size()) {
        ASSERT_TRUE(waitUntil([&] { return completedCount() > last; }, 10s)) << "stuck after " << last;
        last = completedCount();
    }
    EXPECT_TRUE(sim.mapped()) << "the pump ended";
    EXPECT_TRUE(waitUntil([&] { return afterLineStart(sim.decodedWords()).size() == words.size(); }, 5s));
    EXPECT_EQ(afterLineStart(sim.decodedWords()), words);
}

// ---- Faults: each in a process of its own, since the engine's dispatcher only stops
// ---- after its 50 s wait once the pump has ended.

namespace {

struct Fault {
    const char *name;
    bool queueUnderHold;  // queue the commands while clear to send is held, before the fault
    std::function<void(vantro::sim::Simulator &)> inject;
    const char *stderrPattern;
};

void PrintTo(const Fault &f, std::ostream *os)
{
    *os << f.name;
}

// Leaves the child at once. Its engine cannot be stopped: with the pump gone the dispatcher
// ends only after its 50 s wait, so the pump thread is left unjoined on purpose, and the exit
// must not run the sanitizers' end-of-process checks on it.
[[noreturn]] void leave(int status)
{
    std::fflush(stderr);
    ::syscall(SYS_exit_group, status);
    _exit(status);
}

void runFault(const Fault &f, vantro::sim::Simulator &sim)
{
    if (f.queueUnderHold) {
        // A new pump drops what arrives before its first byte, so the hold waits for a poll
        // of its own answered: held earlier, the pump would send nothing and take a stray
        // byte for one left from before it.
        const uint64_t polls = sim.state().polls;
        if (!waitUntil([&] { return sim.state().polls > polls; }, 10s)) {
            std::fprintf(stderr, "the pump sent no poll\n");
            leave(1);
        }
        sim.holdCts(true);
        if (!waitUntil([&] { return sim.lineIdle(); }, 10s)) {
            std::fprintf(stderr, "the held line did not go quiet\n");
            leave(1);
        }
        for (unsigned long w : {0x0501ul, 0x0502ul, 0x0503ul})
            RailEnqueueCommand(w, 0, nullptr, 0);
    }
    f.inject(sim);
    if (!waitUntil([&] { return !sim.mapped(); }, 20s)) {
        std::fprintf(stderr, "the pump kept running\n");
        leave(1);
    }
    if (!f.queueUnderHold)
        for (unsigned long w : {0x0501ul, 0x0502ul, 0x0503ul})
            RailEnqueueCommand(w, 0, nullptr, 0);
    unsigned long dropped = 0;
    RCSTATUS rc = RailClearQueue(&dropped);
    std::fprintf(stderr, "cleared %u kept %lu\n", rc, dropped);
    leave(0);
}

const Fault kFaults[] = {
    {"framing", true, [](auto &s) { s.injectLineError(vantro::sim::LineError::Framing); },
     "ERROR: Device framing error\nERROR: Internal error RCSTATUS 0x50001\n.*cleared 0 kept 3"},
    {"parity", true, [](auto &s) { s.injectLineError(vantro::sim::LineError::Parity); },
     "ERROR: Parity error\nERROR: Internal error RCSTATUS 0x50002\n.*cleared 0 kept 3"},
    {"overrun", true, [](auto &s) { s.injectLineError(vantro::sim::LineError::Overrun); },
     "ERROR: Overflow error\nERROR: Internal error RCSTATUS 0x50003\n.*cleared 0 kept 3"},
    {"stray byte", true, [](auto &s) { s.injectStray(0x55); },
     "ERROR: Internal error RCSTATUS 0x50004\n.*cleared 0 kept 3"},
    {"runaway", false, [](auto &s) { s.setRunaway(true); },
     "PANIC: Hardware is going mad!\nModem Status Register\n.*  Clear to send:                1\n.*"
     "Interrupt Identification Register\n.*ERROR: Internal error RCSTATUS 0x50001\n.*cleared 0 kept 3"},
    {"polls ignored", false, [](auto &s) { s.answerPolls(false); },
     "PANIC: Hardware is going mad!\n.*ERROR: Internal error RCSTATUS 0x50001\n.*cleared 0 kept 3"},
    {"interface at 1200 baud", false, [](auto &s) { s.setInterfaceBaud(1200); },
     "ERROR: Internal error RCSTATUS 0x5000[1-5]\n.*cleared 0 kept 3"},
};

class EngineFault : public EngineOnSim, public ::testing::WithParamInterface<Fault> {
protected:
    void TearDown() override {}  // the child process never returns here
};

} // namespace

TEST_P(EngineFault, EndsThePumpWithItsMessageAndKeepsTheQueue)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    vantro::test::deathTestsThroughEmulator();
    EXPECT_EXIT(runFault(GetParam(), sim), ::testing::ExitedWithCode(0), GetParam().stderrPattern);
    // This process's own engine is left running; stop it without waiting for the dispatcher.
    EXPECT_EQ(RailFinalize(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Faults, EngineFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault> &info) {
                             std::string name;
                             for (const char *p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });
