// Port I/O, I/O privilege, delay and atomics, routed to a device backend.
//
// The device is chosen at ThreadCtl/mmap_device_io time: an installed device
// first, else VANTRO_DEVICE. Every successful mapping is remembered with its
// device; register accesses and delay() go to the device of the most recent
// live mapping, else to the installed device.
#include "vantro_platform.h"
#include "vantro_device.h"

#include "device_private.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <sys/prctl.h>

namespace {

struct Mapping {
    const vantro_device *device;
    uintptr_t handle;
    size_t len;
};

constexpr size_t maxMappings = 16;

std::mutex g_lock;                       // guards g_mappings and g_mappingCount
Mapping g_mappings[maxMappings];         // oldest first
size_t g_mappingCount = 0;
std::atomic<const vantro_device *> g_installed{nullptr};
std::atomic<const vantro_device *> g_current{nullptr};  // device behind in8/out8/delay

// The device's own account of the line's last fault. A lock of its own: devices note a reason
// with their own locks held, some of them taken under g_lock.
std::mutex g_reasonLock;
std::string g_reason;

void clearReason()
{
    std::lock_guard<std::mutex> guard(g_reasonLock);
    g_reason.clear();
}

// With g_lock held.
void updateCurrent()
{
    const vantro_device *device = g_mappingCount > 0 ? g_mappings[g_mappingCount - 1].device
                                                     : g_installed.load();
    g_current.store(device);
}

// With g_lock held.
void removeMapping(size_t index)
{
    for (size_t i = index + 1; i < g_mappingCount; ++i)
        g_mappings[i - 1] = g_mappings[i];
    --g_mappingCount;
}

// The device an I/O privilege request or a mapping goes to; null with *error set when the
// environment names no known device.
const vantro_device *chooseDevice(int *error)
{
    if (const vantro_device *device = g_installed.load())
        return device;
    const char *name = std::getenv("VANTRO_DEVICE");
    if (name == nullptr || *name == '\0' || std::strcmp(name, "sim") == 0)
        return vantro_platform_sim_backend();
    if (std::strcmp(name, "ports") == 0)
        return vantro_platform_ports_backend();
    const char *path = std::strncmp(name, "tty:", 4) == 0 ? name + 4 : name[0] == '/' ? name : nullptr;
    if (path != nullptr && *path != '\0')
        return vantro_platform_tty_backend(path);
    const std::string reason = std::string("unknown VANTRO_DEVICE \"") + name +
                               "\" (accepted: sim, the default, ports, tty:<path> or a path "
                               "starting with /)";
    std::fprintf(stderr, "vantro platform: %s\n", reason.c_str());
    std::fflush(stderr);
    vantro_platform_note_reason(reason.c_str());
    *error = ENODEV;
    return nullptr;
}

const vantro_device *currentDevice()
{
    return g_current.load();
}

} // namespace

extern "C" {

void vantro_platform_note_reason(const char *reason)
{
    std::lock_guard<std::mutex> guard(g_reasonLock);
    g_reason = reason != nullptr ? reason : "";
}

size_t vantro_platform_device_reason(char *text, size_t size)
{
    std::lock_guard<std::mutex> guard(g_reasonLock);
    if (text != nullptr && size > 0) {
        const size_t n = std::min(size - 1, g_reason.size());
        std::memcpy(text, g_reason.data(), n);
        text[n] = '\0';
    }
    return g_reason.size();
}

void vantro_platform_set_device(const struct vantro_device *device)
{
    std::lock_guard<std::mutex> guard(g_lock);
    const vantro_device *previous = g_installed.exchange(device);
    if (previous != nullptr && previous != device) {
        // The previous table's use has ended: forget its mappings.
        for (size_t i = g_mappingCount; i-- > 0;) {
            if (g_mappings[i].device == previous)
                removeMapping(i);
        }
    }
    updateCurrent();
}

int ThreadCtl(int cmd, void *data)
{
    (void)data;
    if (cmd != _NTO_TCTL_IO) {
        errno = EINVAL;
        return -1;
    }
    clearReason();
    int error = 0;
    const vantro_device *device = chooseDevice(&error);
    if (device != nullptr && device->io_privilege != nullptr)
        error = device->io_privilege(device->context);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

uintptr_t mmap_device_io(size_t len, uint64_t io)
{
    clearReason();
    int error = 0;
    const vantro_device *device = chooseDevice(&error);
    if (device == nullptr) {
        errno = error;
        return MAP_DEVICE_FAILED;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_mappingCount == maxMappings) {
        errno = ENOMEM;
        return MAP_DEVICE_FAILED;
    }
    uintptr_t handle = 0;
    error = device->map(device->context, io, len, &handle);
    if (error != 0) {
        errno = error;
        return MAP_DEVICE_FAILED;
    }
    g_mappings[g_mappingCount++] = Mapping{device, handle, len};
    updateCurrent();
    return handle;
}

int munmap_device_io(uintptr_t io, size_t len)
{
    std::lock_guard<std::mutex> guard(g_lock);
    for (size_t i = g_mappingCount; i-- > 0;) {
        if (g_mappings[i].handle != io)
            continue;
        const vantro_device *device = g_mappings[i].device;
        int error = device->unmap(device->context, io, len);
        if (error != 0) {
            errno = error;
            return -1;
        }
        removeMapping(i);
        updateCurrent();
        return 0;
    }
    errno = EINVAL;
    return -1;
}

uint8_t in8(uintptr_t port)
{
    const vantro_device *device = currentDevice();
    return device != nullptr ? device->in8(device->context, port) : 0xFF;
}

void out8(uintptr_t port, uint8_t val)
{
    if (const vantro_device *device = currentDevice())
        device->out8(device->context, port, val);
}

unsigned int delay(unsigned int ms)
{
    const vantro_device *device = currentDevice();
    if (device != nullptr && device->delay != nullptr) {
        device->delay(device->context, ms);
        return 0;
    }
    // No sleep asked for: no system call either. The pump's back-off starts at 0 after every
    // byte, so this is a third of its idle calls.
    if (ms == 0)
        return 0;
    // The kernel's default timer slack (50 us) would add to every sleep: this thread asks for
    // none, once. An absolute deadline keeps a signal from stretching the sleep.
    static thread_local bool slackSet = false;
    if (!slackSet) {
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        slackSet = true;
    }
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
    return 0;
}

void atomic_set(volatile unsigned *loc, unsigned bits)
{
    __atomic_fetch_or(loc, bits, __ATOMIC_SEQ_CST);
}

unsigned atomic_clr_value(volatile unsigned *loc, unsigned bits)
{
    return __atomic_fetch_and(loc, ~bits, __ATOMIC_SEQ_CST) & bits;
}

} // extern "C"
