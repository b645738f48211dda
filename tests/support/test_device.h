// Base of the devices that tests, fuzz targets and benchmarks put behind the UART's ports.
//
// It owns the device table, installs it with vantro_platform_set_device for its lifetime,
// remembers the mapping and calls the hooks below with register offsets from the mapped base,
// holding its lock (a recursive one: a hook may call the device's own accessors). A derived
// device writes only what it models. Header-only, so that targets without the test library
// (fuzz targets, benchmarks) use it too.
#ifndef VANTRO_TEST_TEST_DEVICE_H
#define VANTRO_TEST_TEST_DEVICE_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "vantro_device.h"
#include "vantro_platform.h"

namespace vantro::test {

class TestDevice {
public:
    explicit TestDevice(const char *name)
        : table_{name, this, &TestDevice::privilegeEntry, &TestDevice::mapEntry,
                 &TestDevice::unmapEntry, &TestDevice::readEntry, &TestDevice::writeEntry,
                 &TestDevice::delayEntry}
    {
        vantro_platform_set_device(&table_);
    }
    virtual ~TestDevice() { vantro_platform_set_device(nullptr); }
    TestDevice(const TestDevice &) = delete;
    TestDevice &operator=(const TestDevice &) = delete;

    bool mapped() const
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        return mapped_;
    }
    // The base of the last mapping; the handle of a mapping is its base.
    uint64_t mappedBase() const
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        return base_;
    }

protected:
    // With the lock held. 0, or an errno value that refuses.
    virtual int onPrivilege() { return 0; }
    virtual int onMap(uint64_t /*base*/, size_t /*len*/) { return 0; }
    // Called for a valid unmapping only.
    virtual int onUnmap() { return 0; }
    virtual uint8_t onRead(unsigned offset) = 0;
    virtual void onWrite(unsigned offset, uint8_t value) = 0;
    // Without the lock (a delay may wait for other threads). The default does not sleep.
    virtual void onDelay(unsigned /*ms*/) {}

    std::recursive_mutex &mutex() const { return mutex_; }

private:
    static TestDevice &self(void *context) { return *static_cast<TestDevice *>(context); }
    static int privilegeEntry(void *context)
    {
        std::lock_guard<std::recursive_mutex> guard(self(context).mutex_);
        return self(context).onPrivilege();
    }
    static int mapEntry(void *context, uint64_t base, size_t len, uintptr_t *handle)
    {
        TestDevice &device = self(context);
        std::lock_guard<std::recursive_mutex> guard(device.mutex_);
        const int error = device.onMap(base, len);
        if (error)
            return error;
        device.mapped_ = true;
        device.base_ = base;
        *handle = static_cast<uintptr_t>(base);
        return 0;
    }
    static int unmapEntry(void *context, uintptr_t handle, size_t)
    {
        TestDevice &device = self(context);
        std::lock_guard<std::recursive_mutex> guard(device.mutex_);
        if (!device.mapped_ || handle != static_cast<uintptr_t>(device.base_))
            return EINVAL;  // the engine unmapped what it never mapped
        const int error = device.onUnmap();
        if (error)
            return error;
        device.mapped_ = false;
        return 0;
    }
    static uint8_t readEntry(void *context, uintptr_t port)
    {
        TestDevice &device = self(context);
        std::lock_guard<std::recursive_mutex> guard(device.mutex_);
        return device.onRead(device.offsetOf(port));
    }
    static void writeEntry(void *context, uintptr_t port, uint8_t value)
    {
        TestDevice &device = self(context);
        std::lock_guard<std::recursive_mutex> guard(device.mutex_);
        device.onWrite(device.offsetOf(port), value);
    }
    static void delayEntry(void *context, unsigned int ms) { self(context).onDelay(ms); }

    unsigned offsetOf(uintptr_t port) const
    {
        return static_cast<unsigned>(port - static_cast<uintptr_t>(base_));
    }

    mutable std::recursive_mutex mutex_;
    vantro_device table_;
    bool mapped_ = false;
    uint64_t base_ = 0;
};

} // namespace vantro::test

#endif
