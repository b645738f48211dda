#pragma once
// libvantro running on the in-process simulated layout, with a trace of the
// line and a control socket in a fresh directory. One per test process.

#include "command_decoder.h"
#include "hang_guard.h"
#include "line_commands.h"
#include "sim_control.h"
#include "sim_trace.h"
#include "vantro.h"
#include "vantro_sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace vantro::test {

using Report = std::tuple<int, int, bool>;

// Contact reports as the contact callback received them.
class Reports {
public:
    static void record(int module, int contact, bool value)
    {
        std::lock_guard<std::mutex> lock(mutex());
        list().emplace_back(module, contact, value);
    }
    static std::vector<Report> take()
    {
        std::lock_guard<std::mutex> lock(mutex());
        std::vector<Report> taken;
        taken.swap(list());
        return taken;
    }
    static size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex());
        return list().size();
    }

private:
    static std::mutex &mutex() { static std::mutex m; return m; }
    static std::vector<Report> &list() { static std::vector<Report> l; return l; }
};

class LayoutTest : public ::testing::Test {
protected:
    static constexpr unsigned long kModules = 4;

    void SetUp() override
    {
        char pattern[] = "/tmp/vantro-api-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        setenv("VANTRO_DEVICE", "sim", 1);
        setenv("VANTRO_SIM_TRACE", (dir_ + "/trace").c_str(), 1);
        setenv("VANTRO_SIM_CONTROL", (dir_ + "/control").c_str(), 1);
        // Keeps poll answers from overrunning the UART while this machine is loaded.
        setenv("VANTRO_SIM_MAX_STALL_MS", "20", 1);
        ASSERT_EQ(initVantro(kModules, Reports::record, 0, 0x3F8), 1);
        control_ = std::make_unique<SimControl>(dir_ + "/control");
    }

    void TearDown() override
    {
        if (control_)
            control_->command("fault clear");
        closeVantro();
        control_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // The commands after the line's start (afterLineStart).
    std::vector<std::string> sent() const { return afterLineStart(lineCommands(readTrace(dir_ + "/trace"))); }

    // The commands on the line after its start once there are at least `count` of them.
    std::vector<std::string> sentOnce(size_t count) const
    {
        waitUntil([&] { return afterLineStart(lineCommandsSoFar(dir_ + "/trace")).size() >= count; }, kHangGuard);
        return sent();
    }

    SimControl &control() { return *control_; }

    // Starts the engine again at once: the stop finished the command under way, and the new
    // pump drops whatever of an answer is still on its way.
    int restart() { return initVantro(kModules, Reports::record, 0, 0x3F8); }

    std::string dir_;
    std::unique_ptr<SimControl> control_;
};

}
