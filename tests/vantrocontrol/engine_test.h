// Shared pieces of the engine's unit tests: a module built without its threads, and
// recorders for completions and status callbacks.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "ICallback.h"
#include "ICommand.h"
#include "RailModule.h"
#include "scripted_device.h"
#include "vantro_platform.h"
#include "vantro_uart16550.h"
#include "vantrocontrol.h"

namespace enginetest {

namespace uart = vantro::uart;

using Bytes = std::vector<uint8_t>;

inline _STATUS MakeStatus(const Bytes &bytes)
{
    _STATUS status;
    std::memset(&status, 0, sizeof status);
    for (size_t i = 0; i < bytes.size() && i < sizeof status.data; ++i)
        status.data[i] = bytes[i];
    return status;
}

inline Bytes StatusBytes(const _STATUS &status)
{
    return Bytes(status.data, status.data + sizeof status.data);
}

// Completions and status calls, recorded from whichever thread runs them.
struct Recorder {
    struct Status { Bytes now, previous; };

    static Recorder &Get()
    {
        static Recorder recorder;
        return recorder;
    }
    static void Completion(unsigned int result, unsigned long userValue)
    {
        std::lock_guard<std::mutex> guard(Get().mutex);
        Get().completions.emplace_back(result, userValue);
    }
    static void StatusCallback(_STATUS now, _STATUS previous)
    {
        std::lock_guard<std::mutex> guard(Get().mutex);
        Get().statuses.push_back({StatusBytes(now), StatusBytes(previous)});
    }
    void Reset()
    {
        std::lock_guard<std::mutex> guard(mutex);
        completions.clear();
        statuses.clear();
    }
    std::vector<std::pair<unsigned int, unsigned long>> Completions()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return completions;
    }
    std::vector<Status> Statuses()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return statuses;
    }

    std::mutex mutex;
    std::vector<std::pair<unsigned int, unsigned long>> completions;
    std::vector<Status> statuses;
};

// A command that logs its completion and destruction.
struct Log {
    std::vector<int> completed, destroyed;
};

class LoggedCommand : public ICommand {
public:
    LoggedCommand(Log *log, int id) : m_log(log), m_id(id) {}
    ~LoggedCommand() override { m_log->destroyed.push_back(m_id); }
    RCSTATUS GetData(unsigned char *, unsigned long *count, unsigned long) override
    {
        *count = 1;
        return 0;
    }
    RCSTATUS GetExpectedResponseLength(unsigned long *length) override
    {
        *length = 0;
        return 0;
    }
    RCSTATUS Complete(unsigned char *, unsigned long) override
    {
        m_log->completed.push_back(m_id);
        return 0;
    }
    int Id() const { return m_id; }

private:
    Log *m_log;
    int m_id;
};

// A module whose threads are not started, registered as g_pRailModule so that completing
// commands can schedule their reports; the reports are then taken out by the test.
class ModuleTest : public ::testing::Test {
protected:
    // lineStarted: the line's start (LineGuard) taken as done, as after a pump's first probe
    // was answered and its solenoid-off sent, so that the handler goes to the dispenser.
    void Build(unsigned long pollInterval = 0, unsigned long moduleCount = 1, bool lineStarted = true)
    {
        module.reset(new RailModule(0x3F8, pollInterval, moduleCount, &Recorder::StatusCallback));
        g_pRailModule = module.get();
        if (lineStarted)
            StartLine(module->m_lineGuard);
    }
    static void StartLine(LineGuard &guard)
    {
        ICommand *probe = nullptr;
        ASSERT_EQ(0u, guard.NextCommand(&probe));
        ASSERT_TRUE(guard.IsProbe(probe));
        guard.Completed(probe);
        delete probe;
        ICommand *off = nullptr;
        ASSERT_EQ(0u, guard.NextCommand(&off));
        ASSERT_NE(nullptr, off);
        delete off;
        guard.ByteSent(0, true, LineGuard::kSolenoidOff);
        ASSERT_FALSE(guard.OwesSolenoidOff());
    }
    void SetUp() override
    {
        Recorder::Get().Reset();
        std::memset(&g_lastStatus, 0, sizeof g_lastStatus);
    }
    void TearDown() override
    {
        g_pRailModule = nullptr;
        module.reset();
    }
    // Takes out and runs every report waiting in the callback queue; returns how many ran.
    int DispatchReports()
    {
        int count = 0;
        for (;;) {
            ICallback *callback = nullptr;
            EXPECT_EQ(0u, module->m_callbackDispatcher.CallbackQueue()->DequeueCallback(0, &callback));
            if (!callback)
                return count;
            EXPECT_EQ(0u, callback->Dispatch());
            delete callback;
            ++count;
        }
    }

    std::unique_ptr<RailModule> module;
};

// A module plus a scripted device mapped at the module's port base.
class DeviceTest : public ModuleTest {
protected:
    void Map()
    {
        port = mmap_device_io(1, 0x3F8);
        ASSERT_NE(MAP_DEVICE_FAILED, port);
    }
    void TearDown() override
    {
        device.failUnmap(0);
        if (device.mapped())  // the handle of a scripted mapping is its base
            munmap_device_io(static_cast<uintptr_t>(device.mappedBase()), 1);
        ModuleTest::TearDown();
    }
    // Writes made after the first `skip` writes.
    std::vector<std::pair<unsigned, uint8_t>> WritesAfter(size_t skip) const
    {
        auto all = device.writes();
        return std::vector<std::pair<unsigned, uint8_t>>(all.begin() + std::min(skip, all.size()),
                                                         all.end());
    }
    size_t Reads(unsigned offset) const
    {
        size_t count = 0;
        for (const auto &access : device.accesses())
            count += !access.write && access.offset == offset;
        return count;
    }

    vantro::test::ScriptedDevice device;
    uintptr_t port = 0;
};

} // namespace enginetest
