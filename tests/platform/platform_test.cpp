// Device choice, register routing, delay and atomics of libvantroplatform.
#include "scripted_device.h"
#include "vantro_platform.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

using vantro::test::ScriptedDevice;

namespace {

constexpr uint64_t uartBase = 0x3F8;

// What one call left behind: its return value, errno and the text it wrote to stderr.
struct Outcome {
    int result;
    int error;
    std::string stderrText;
};

// Clears errno first, so that a value left by an earlier call cannot pass for this one's, and
// saves it before the captured text is fetched, since that work may change errno.
Outcome threadCtl(int cmd)
{
    testing::internal::CaptureStderr();
    errno = 0;
    int result = ThreadCtl(cmd, nullptr);
    int error = errno;
    return Outcome{result, error, testing::internal::GetCapturedStderr()};
}

// A null pointer removes the variable, while "" leaves it set but empty; the simulator test needs
// both. The environment belongs to the whole process and is not restored, so a test that depends
// on the variable sets it itself.
void setDeviceVariable(const char *value)
{
    if (value == nullptr)
        unsetenv("VANTRO_DEVICE");
    else
        setenv("VANTRO_DEVICE", value, 1);
}

} // namespace

// The variable holds a name that would be refused if it were consulted, so success with an empty
// stderr shows that the installed device was chosen without it.
TEST(DeviceChoice, InstalledDeviceComesBeforeTheEnvironment)
{
    setDeviceVariable("nonsense");
    ScriptedDevice device;
    Outcome privilege = threadCtl(_NTO_TCTL_IO);
    EXPECT_EQ(privilege.result, 0);
    EXPECT_EQ(privilege.stderrText, "");
    uintptr_t handle = mmap_device_io(1, uartBase);
    ASSERT_EQ(handle, uartBase);
    EXPECT_TRUE(device.mapped());
    EXPECT_EQ(device.mappedBase(), uartBase);
    EXPECT_EQ(munmap_device_io(handle, 1), 0);
    EXPECT_FALSE(device.mapped());
    EXPECT_EQ(device.mapCount(), 1);
    EXPECT_EQ(device.unmapCount(), 1);
}

TEST(DeviceChoice, UnknownDeviceIsRefusedWithOneLine)
{
    setDeviceVariable("ttyS0");
    Outcome privilege = threadCtl(_NTO_TCTL_IO);
    EXPECT_EQ(privilege.result, -1);
    EXPECT_EQ(privilege.error, ENODEV);
    EXPECT_EQ(privilege.stderrText,
              "vantro platform: unknown VANTRO_DEVICE \"ttyS0\" (accepted: sim, the default, ports, "
              "tty:<path> or a path starting with /)\n");

    // Mapping makes the same choice on its own: it fails with ENODEV and reports again, whatever
    // ThreadCtl has already said.
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(mmap_device_io(1, uartBase), MAP_DEVICE_FAILED);
    EXPECT_EQ(errno, ENODEV);
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("\"ttyS0\""), std::string::npos);
    // The first newline is also the last character, so exactly one line was written.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;

    // The line's reason is that line without its prefix, cut to the buffer given.
    const std::string reason = "unknown VANTRO_DEVICE \"ttyS0\" (accepted: sim, the default, "
                               "ports, tty:<path> or a path starting with /)";
    char buffer[128];
    EXPECT_EQ(vantro_platform_device_reason(buffer, sizeof buffer), reason.size());
    EXPECT_EQ(std::string(buffer), reason);
    // Eight bytes hold the seven letters of "unknown" and the terminating zero. The return value
    // stays the full length whatever the buffer size, so a caller can ask with a null buffer and
    // size 0 first.
    EXPECT_EQ(vantro_platform_device_reason(buffer, 8), reason.size());
    EXPECT_STREQ(buffer, "unknown");
    EXPECT_EQ(vantro_platform_device_reason(nullptr, 0), reason.size());
    // A mapping that works clears it.
    setDeviceVariable("sim");
    const uintptr_t handle = mmap_device_io(1, uartBase);
    ASSERT_NE(handle, MAP_DEVICE_FAILED);
    EXPECT_EQ(vantro_platform_device_reason(buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(munmap_device_io(handle, 1), 0);
}

TEST(DeviceChoice, UnsetEmptyAndSimSelectTheSimulator)
{
    const char *values[] = {nullptr, "", "sim"};
    for (const char *value : values) {
        SCOPED_TRACE(value == nullptr ? "unset" : value);
        setDeviceVariable(value);
        Outcome privilege = threadCtl(_NTO_TCTL_IO);
        EXPECT_EQ(privilege.result, 0);
        EXPECT_EQ(privilege.stderrText, "");
        uintptr_t handle = mmap_device_io(1, uartBase);
        ASSERT_NE(handle, MAP_DEVICE_FAILED);
        // A 16550 at rest: transmit holding register empty.
        EXPECT_EQ(in8(handle + 5) & 0x20, 0x20);
        EXPECT_EQ(munmap_device_io(handle, 1), 0);
    }
}

// The device is set to fail with EPERM, so EINVAL shows that the command number is rejected before
// the device's answer counts.
TEST(DeviceChoice, UnknownCommandIsInvalid)
{
    ScriptedDevice device;
    device.failPrivilege(EPERM);
    Outcome outcome = threadCtl(_NTO_TCTL_IO + 1);
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.error, EINVAL);
}

// Error numbers set on the device must come out as errno, and a failed call must leave the mapping
// as it was: still absent after a failed map, still present after a failed unmap.
TEST(DeviceChoice, DeviceFailuresReachErrno)
{
    ScriptedDevice device;
    device.failPrivilege(EPERM);
    Outcome privilege = threadCtl(_NTO_TCTL_IO);
    EXPECT_EQ(privilege.result, -1);
    EXPECT_EQ(privilege.error, EPERM);

    device.failMap(EBUSY);
    errno = 0;
    EXPECT_EQ(mmap_device_io(1, uartBase), MAP_DEVICE_FAILED);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_FALSE(device.mapped());

    // Zero switches the scripted failure off again.
    device.failMap(0);
    uintptr_t handle = mmap_device_io(1, uartBase);
    ASSERT_EQ(handle, uartBase);
    device.failUnmap(EIO);
    errno = 0;
    EXPECT_EQ(munmap_device_io(handle, 1), -1);
    EXPECT_EQ(errno, EIO);
    // A mapping that failed to go stays in place.
    EXPECT_TRUE(device.mapped());
    device.scriptReads(5, {0x60});
    EXPECT_EQ(in8(handle + 5), 0x60);
    device.failUnmap(0);
    EXPECT_EQ(munmap_device_io(handle, 1), 0);
    // Nothing is mapped at that handle any more.
    errno = 0;
    EXPECT_EQ(munmap_device_io(handle, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    // Of the three unmap calls only the successful one is counted, not the one the device failed
    // nor the one without a mapping.
    EXPECT_EQ(device.unmapCount(), 1);
}

// Relies on no device being installed and no mapping being left over, so the other tests have to
// release what they map.
TEST(Routing, WithoutAnyDeviceReadsGiveFFAndWritesVanish)
{
    EXPECT_EQ(in8(uartBase + 5), 0xFF);
    out8(uartBase + 3, 0x80);  // must not reach anything
    errno = 0;
    EXPECT_EQ(munmap_device_io(uartBase, 1), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Routing, RegistersOfTheMappingGoToItsDevice)
{
    ScriptedDevice device;
    // Reads take the scripted values in order and the last one then repeats: five reads of offset
    // 5 give 0x00, 0x01, 0x61, 0x61, 0x61.
    device.scriptReads(5, {0x00, 0x01, 0x61});
    device.scriptReads(6, {0x10});
    uintptr_t handle = mmap_device_io(1, uartBase);
    ASSERT_EQ(handle, uartBase);

    out8(handle + 3, 0x80);
    out8(handle + 0, 0x30);
    std::vector<uint8_t> lineStatus;
    for (int i = 0; i < 5; ++i)
        lineStatus.push_back(in8(handle + 5));
    EXPECT_EQ(lineStatus, (std::vector<uint8_t>{0x00, 0x01, 0x61, 0x61, 0x61}));
    EXPECT_EQ(in8(handle + 6), 0x10);
    EXPECT_EQ(in8(handle + 2), 0x00);  // never scripted

    // The reader function takes precedence over the scripted values: offset 5 now gives 0xA0 + 5 =
    // 0xA5 instead of 0x61.
    device.setReader([](unsigned offset) { return static_cast<uint8_t>(0xA0 + offset); });
    EXPECT_EQ(in8(handle + 5), 0xA5);
    out8(handle + 4, 0x0B);

    using Pair = std::pair<unsigned, uint8_t>;
    EXPECT_EQ(device.writes(), (std::vector<Pair>{{3, 0x80}, {0, 0x30}, {4, 0x0B}}));
    std::vector<ScriptedDevice::Access> accesses = device.accesses();
    // Reads and writes share one list in call order: writes at 0 and 1, line status reads at 2 to
    // 6, offsets 6 and 2 at 7 and 8, the reader's answer at 9 and the last write at 10.
    ASSERT_EQ(accesses.size(), 11u);
    EXPECT_TRUE(accesses[0].write);
    EXPECT_FALSE(accesses[2].write);
    EXPECT_EQ(accesses[2].offset, 5u);
    EXPECT_EQ(accesses[4].value, 0x61);
    EXPECT_EQ(accesses[9].value, 0xA5);
    EXPECT_TRUE(accesses[10].write);
    EXPECT_EQ(munmap_device_io(handle, 1), 0);
}

// A mapping ends with the device it was made on. The old handle must not unmap anything on the
// successor, although both use the same base address.
TEST(Routing, ReplacingTheDeviceForgetsTheOldOnesMappings)
{
    uintptr_t oldHandle;
    {
        ScriptedDevice first;
        oldHandle = mmap_device_io(1, uartBase);
        ASSERT_EQ(oldHandle, uartBase);
    }  // uninstalled and destroyed while still mapped

    ScriptedDevice second;  // installed, not mapped: it answers the registers
    second.setReader([](unsigned) { return static_cast<uint8_t>(0x42); });
    EXPECT_EQ(in8(uartBase + 5), 0x42);
    out8(uartBase + 1, 0x0D);
    EXPECT_EQ(second.accesses().size(), 2u);
    errno = 0;
    // Refused before it reaches the second device, whose unmap count stays 0.
    EXPECT_EQ(munmap_device_io(oldHandle, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(second.unmapCount(), 0);
}

// With a device installed, delay hands the time to it and returns 0 at once. A delay of 0 is
// passed on as well.
TEST(Delay, GoesToTheDeviceHookWithoutSleeping)
{
    ScriptedDevice device;
    std::vector<unsigned> hooked;
    device.setDelayHook([&](unsigned ms) { hooked.push_back(ms); });
    uintptr_t handle = mmap_device_io(1, uartBase);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(delay(0), 0u);
    EXPECT_EQ(delay(1000), 0u);
    EXPECT_EQ(delay(1000), 0u);
    // Two seconds of delays recorded; a guard against sleeping, not a timing measurement.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    EXPECT_EQ(device.delays(), (std::vector<unsigned>{0, 1000, 1000}));
    EXPECT_EQ(hooked, device.delays());
    EXPECT_EQ(munmap_device_io(handle, 1), 0);
}

namespace {
// Has to exist although it does nothing: the default action of SIGALRM ends the process, and an
// ignored signal would not interrupt the sleep.
void onAlarm(int) {}
} // namespace

// A timer interrupts the sleep every 10 ms, so an 80 ms delay is cut short several times and has
// to go on with the remaining time after each signal.
TEST(Delay, SleepsTheWholeTimeThroughSignals)
{
    struct sigaction action = {};
    action.sa_handler = onAlarm;  // no SA_RESTART: nanosleep returns EINTR
    sigemptyset(&action.sa_mask);
    struct sigaction previous;
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);

    timer_t timer;
    struct sigevent event = {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
    struct itimerspec every10ms = {};
    every10ms.it_value.tv_nsec = 10000000;
    every10ms.it_interval.tv_nsec = 10000000;
    ASSERT_EQ(timer_settime(timer, 0, &every10ms, nullptr), 0);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(delay(80), 0u);
    auto slept = std::chrono::steady_clock::now() - start;

    // The timer goes before the old handler comes back; otherwise a late tick could meet the
    // default action and end the test process.
    timer_delete(timer);
    sigaction(SIGALRM, &previous, nullptr);
    // Only the lower bound is checked, because a busy machine may make the sleep longer.
    EXPECT_GE(slept, std::chrono::milliseconds(80));
}

// The kernel's default timer slack would lengthen every sleep by up to 50 us: the thread that
// delays asks for none.
TEST(Delay, CallingThreadSleepsWithoutTimerSlack)
{
    int after = -1;
    // Timer slack belongs to a thread, so a thread of its own keeps the change away from the other
    // tests.
    std::thread([&] {
        // Sets 50000 ns explicitly, so that the result does not depend on what the thread
        // inherited.
        prctl(PR_SET_TIMERSLACK, 50000UL, 0UL, 0UL, 0UL);
        EXPECT_EQ(delay(1), 0u);
        after = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    }).join();
    // One nanosecond is the least that can be asked for, as 0 would restore the thread's default
    // slack.
    EXPECT_EQ(after, 1);
}

// atomic_clr_value clears the mask's bits and returns those of them that were set. With 0xB (1011)
// and mask 0x6 (0110) it returns 0x2 and leaves 0x9 (1001). atomic_set adds bits and leaves those
// already set alone.
TEST(Atomics, SetAndClearValue)
{
    struct Case { unsigned before, mask, returned, after; };
    const Case cases[] = {
        {0x0, 0x1, 0x0, 0x0},
        {0x1, 0x1, 0x1, 0x0},
        {0xB, 0x3, 0x3, 0x8},
        {0xB, 0x6, 0x2, 0x9},
        {0xFFFFFFFFu, 0x80000000u, 0x80000000u, 0x7FFFFFFFu},
    };
    for (const Case &c : cases) {
        volatile unsigned word = c.before;
        EXPECT_EQ(atomic_clr_value(&word, c.mask), c.returned) << std::hex << c.before << " " << c.mask;
        EXPECT_EQ(word, c.after);
    }
    volatile unsigned word = 0x8;
    atomic_set(&word, 0x3);
    EXPECT_EQ(word, 0xBu);
    atomic_set(&word, 0x1);
    EXPECT_EQ(word, 0xBu);
}

// The flag is a single bit, so two requests set before one clear would count as one. The setter
// therefore waits for each request to be seen before it makes the next.
TEST(Atomics, EveryRequestIsSeenExactlyOnceAcrossThreads)
{
    // The pump's stop flag: one thread sets it, another tests and clears it.
    volatile unsigned flag = 0;
    std::atomic<int> seen{0};
    constexpr int requests = 2000;
    std::thread consumer([&] {
        while (seen.load() < requests) {
            if (atomic_clr_value(&flag, 1) == 1)
                seen.fetch_add(1);
            else
                std::this_thread::yield();
        }
    });
    for (int i = 0; i < requests; ++i) {
        // Read before the flag is set: the consumer may count the request at once, and a later
        // reading would already include it and leave the loop below waiting for ever.
        int before = seen.load();
        atomic_set(&flag, 1);
        while (seen.load() == before)
            std::this_thread::yield();
    }
    consumer.join();
    EXPECT_EQ(seen.load(), requests);
    EXPECT_EQ(flag, 0u);

    // Bits set from many threads at once all arrive.
    volatile unsigned bits = 0;
    // Sixteen threads each set their own bit of one word. If the update were not atomic, one
    // thread could write back an old value and lose another's bit, and the sum would fall short of
    // 0xFFFF.
    std::vector<std::thread> setters;
    for (unsigned bit = 0; bit < 16; ++bit)
        setters.emplace_back([&bits, bit] { atomic_set(&bits, 1u << bit); });
    for (std::thread &t : setters)
        t.join();
    EXPECT_EQ(bits, 0xFFFFu);
}

// Runs in a forked child, because giving up root cannot be undone and the device choice must not
// carry over to other tests. The child reports by exit code: 0 for refused with EPERM, 1 for a
// failure, 77 and 78 for the cases named below.
TEST(PortsDevice, RefusedWithoutPrivilege)
{
    constexpr int skipped = 77;
    constexpr int noPortIo = 78;
    pid_t child = fork();
    ASSERT_NE(child, -1);
    // The child leaves through _exit on every path, so it neither returns into the test runner nor
    // flushes output buffers copied from the parent.
    if (child == 0) {
        setDeviceVariable("ports");
        if (geteuid() == 0) {
            const uid_t nobody = 65534;
            // The order matters: once the user id is given up, the process may no longer change
            // its groups.
            if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
                _exit(skipped);
        }
        if (geteuid() == 0)
            _exit(skipped);
        errno = 0;
        int result = ThreadCtl(_NTO_TCTL_IO, nullptr);
        // Saved at once, because errno is cleared for the mapping call that follows.
        int privilegeError = errno;
        errno = 0;
        uintptr_t handle = mmap_device_io(8, uartBase);
        int mapError = errno;
        if (handle != MAP_DEVICE_FAILED)
            munmap_device_io(handle, 8);  // no register is ever touched
        // Both calls have to refuse; success of either one fails the test.
        if (result != -1 || handle != MAP_DEVICE_FAILED)
            _exit(1);
#if defined(__x86_64__) || defined(__i386__)
        // EPERM without the privilege; ENOSYS from a kernel built without port I/O.
        if (privilegeError == EPERM && mapError == EPERM)
            _exit(0);
#endif
        // Without port I/O both calls must agree on ENOSYS. On other processors than x86 this is
        // the only refusal accepted, as the EPERM branch is not compiled there.
        _exit(privilegeError == ENOSYS && mapError == ENOSYS ? noPortIo : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status, so it fails here.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == skipped)
        GTEST_SKIP() << "cannot drop privileges to user nobody";
    // A kernel without port I/O counts as a pass, with a note in the output.
    if (WEXITSTATUS(status) == noPortIo)
        std::printf("note: this kernel has no port I/O; the ports device refused with ENOSYS\n");
    else
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the ports device did not refuse an unprivileged process";
}
