// A fixture that drives the simulator through its device table, the way the engine does.
#ifndef VANTRO_TEST_SIM_FIXTURE_H
#define VANTRO_TEST_SIM_FIXTURE_H

#include "command_decoder.h"
#include "sim_control.h"
#include "sim_trace.h"
#include "vantro_device.h"
#include "vantro_sim.h"
#include "vantro_uart16550.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantro::test {

// Register offsets and bits by name, in every simulator test.
using namespace uart;

using namespace std::chrono_literals;

inline std::string makeTempDir()
{
    char pattern[] = "/tmp/vantro-sim-test-XXXXXX";
    const char *dir = mkdtemp(pattern);
    if (dir == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return dir;
}

class SimDevice : public ::testing::Test {
protected:
    static constexpr uint64_t kBase = 0x2F8;

    vantro::sim::Simulator &sim = vantro::sim::Simulator::instance();
    const vantro_device *dev = vantro_sim_device();
    uintptr_t handle = 0;
    std::string dir;
    std::string tracePath;

    void SetUp() override
    {
        dir = makeTempDir();
        tracePath = dir + "/trace";
        ASSERT_EQ(dev->map(dev->context, kBase, 8, &handle), 0);
        setupUart(48, 0x07);
        // A poll's answer must not overrun the FIFO while this test thread is descheduled.
        sim.setMaxStallMillis(50);
        ASSERT_TRUE(waitUntil([&] { return sim.lineIdle(); }, 5s));
        sim.clearFaults();
        sim.resetLayout();
        sim.traceTo(tracePath);
        drain();
    }

    void TearDown() override
    {
        sim.traceTo("");
        sim.clearFaults();
        EXPECT_EQ(dev->unmap(dev->context, handle, 8), 0);
    }

    uint8_t in(unsigned offset) { return dev->in8(dev->context, handle + offset); }
    void out(unsigned offset, uint8_t value) { dev->out8(dev->context, handle + offset, value); }

    // The engine's set-up sequence with a given divisor and line control.
    void setupUart(uint16_t divisor, uint8_t lcr)
    {
        out(kLcr, 0x80);
        out(0, static_cast<uint8_t>(divisor & 0xFF));
        out(1, static_cast<uint8_t>(divisor >> 8));
        out(kLcr, lcr);
        out(kFcr, 0xC7);
        out(kMcr, 0x0B);
        out(kIer, 0x0D);
    }

    // Writes each byte once clear to send and the transmitter are ready, as the pump does.
    void send(const std::vector<uint8_t> &bytes)
    {
        for (uint8_t b : bytes) {
            ASSERT_TRUE(waitUntil([&] { return (in(kMsr) & kMsrCts) && (in(kLsr) & kLsrThrEmpty); }, 5s))
                << "clear to send never came back";
            out(kThr, b);
        }
    }

    // Reads bytes as they arrive until n have come (or none came for 2 s); the line status
    // of every read is kept in lsrSeen.
    std::vector<uint8_t> receive(size_t n)
    {
        std::vector<uint8_t> got;
        waitUntil(
            [&] {
                for (uint8_t lsr; got.size() < n && ((lsr = in(kLsr)) & kLsrDataReady);) {
                    lsrSeen |= lsr;
                    got.push_back(in(kRbr));
                }
                return got.size() >= n;
            },
            5s);
        return got;
    }

    // Empties the receive side.
    void drain()
    {
        while (in(kLsr) & kLsrDataReady)
            in(kRbr);
        in(kMsr);
    }

    uint8_t lsrSeen = 0;
};

} // namespace vantro::test

#endif
