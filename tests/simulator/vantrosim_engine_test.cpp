// The whole path without hardware: the engine, the tty device on a pseudo-terminal, and
// vantrosim at its far end.
#include "command_decoder.h"
#include "sim_trace.h"
#include "vantrocontrol.h"
#include "vantrosim_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

using namespace vantro::test;

namespace {

// Written by the engine's callbacks and polled by the test's waits; being atomic, it can be read
// safely whichever thread the callbacks run on.
std::atomic<unsigned> g_completed{0};
std::atomic<bool> g_contactSeen{false};

void onCompletion(unsigned int result, unsigned long)
{
    // A command that completes with any other result is not counted, so the wait for 500 times out
    // and fails.
    if (result == 0)
        ++g_completed;
}

void onStatus(_STATUS status, _STATUS)
{
    // Two bytes per module put the high byte of module 2 at index 5; contact 1 is its bit 7, so
    // contact 7 is bit 1, 0x02.
    if (status.data[2 * 2 + 1] & 0x02)  // module 2, contact 7
        g_contactSeen = true;
}

} // namespace

TEST(VantrosimLine, FiveHundredCommandsArriveInOrderWithoutHandshakeViolations)
{
    const std::string dir = tempDir();
    const std::string link = dir + "/line", socket = dir + "/control.sock", trace = dir + "/trace";
    Vantrosim sim(dir, {"--link", link, "--control", socket, "--trace", trace});
    SimControl control(socket);
    control.command("trains pause");
    ASSERT_TRUE(waitUntil([&] { return exists(link); }, kHangGuard));
    ::setenv("VANTRO_DEVICE", link.c_str(), 1);

    ASSERT_EQ(RailInitialize(0x3F8, 0, 0, 4, onStatus), 0u);
    std::vector<uint32_t> sent;
    // Each switching word with its solenoid-off behind it, as setElement queues them.
    const uint32_t kinds[] = {0x0A00, 0x221D, 0x20, 0x2105, 0x20, 0x0F02, 0x60, 0x00C0, 0x61, 0x0080};
    for (unsigned i = 0; i < 500; ++i) {
        // Only the first kind varies: i = 0 gives 0x0A01, i = 70 gives 0x0A47, and i = 80 is back
        // at 0x0A01.
        const uint32_t word = kinds[i % 10] == 0x0A00 ? 0x0A00 | (i % 80 + 1) : kinds[i % 10];
        sent.push_back(word);
        ASSERT_EQ(RailEnqueueCommand(word, 0, onCompletion, i), 0u);
    }
    EXPECT_TRUE(waitUntil([] { return g_completed == 500; }, std::chrono::seconds(120)))
        << g_completed << " of 500 completed";
    control.command("contact 2 7 on");
    EXPECT_TRUE(waitUntil([] { return g_contactSeen.load(); }, kHangGuard)) << "the contact was never reported";
    EXPECT_EQ(RailFinalize(), 0u);
    ::unsetenv("VANTRO_DEVICE");

    // Asked while the simulator still runs, since the control socket needs a live process to
    // answer.
    EXPECT_EQ(control.command("state").back(), "violations 0");
    int status = sim.end(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // sent is in queueing order, so this one comparison catches lost, repeated and reordered
    // words.
    EXPECT_EQ(afterLineStart(commandWords(readTrace(trace))), sent);
    EXPECT_NE(sim.out().find(" 0 handshake violations\n"), std::string::npos) << sim.out();
}
