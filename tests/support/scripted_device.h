// A device for unit tests: register reads are scripted, every access is recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "vantro_device.h"

namespace vantro::test {

// Installs itself with vantro_platform_set_device in its constructor, uninstalls in its
// destructor. Thread-safe: the engine's pump thread calls it. Registers are addressed by
// offset from the mapped base; the handle of a mapping is its base.
class ScriptedDevice {
public:
    ScriptedDevice();
    ~ScriptedDevice();
    ScriptedDevice(const ScriptedDevice &) = delete;
    ScriptedDevice &operator=(const ScriptedDevice &) = delete;

    // Values returned by successive reads of register `offset` (0..7 from the mapped base).
    // When the script runs out, the last value repeats (0 if none was scripted).
    void scriptReads(unsigned offset, std::vector<uint8_t> values);
    // Alternatively a function that answers every read (takes precedence over scripts).
    void setReader(std::function<uint8_t(unsigned offset)> reader);
    struct Access { bool write; unsigned offset; uint8_t value; };
    std::vector<Access> accesses() const;                       // every read and write, in order
    std::vector<std::pair<unsigned, uint8_t>> writes() const;   // writes only, (offset, value)
    std::vector<unsigned> delays() const;                       // every delay(ms), recorded, no sleep
    void setDelayHook(std::function<void(unsigned ms)> hook);   // called for each delay (e.g. to request a stop)
    void failPrivilege(int errnoValue);  // ThreadCtl fails with this errno (0 = succeed)
    void failMap(int errnoValue);        // mmap_device_io fails with this errno (0 = succeed)
    void failUnmap(int errnoValue);      // munmap_device_io fails with this errno (0 = succeed)
    bool mapped() const;  uint64_t mappedBase() const;
    int mapCount() const; int unmapCount() const;

private:
    struct Script {
        std::vector<uint8_t> values;
        size_t next = 0;
    };

    static int ioPrivilege(void *context);
    static int map(void *context, uint64_t base, size_t len, uintptr_t *handle);
    static int unmap(void *context, uintptr_t handle, size_t len);
    static uint8_t read(void *context, uintptr_t port);
    static void write(void *context, uintptr_t port, uint8_t value);
    static void sleep(void *context, unsigned int ms);

    unsigned offsetOf(uintptr_t port) const;  // with mutex_ held

    mutable std::mutex mutex_;
    vantro_device table_;
    std::map<unsigned, Script> scripts_;
    std::function<uint8_t(unsigned)> reader_;
    std::function<void(unsigned)> delayHook_;
    std::vector<Access> accesses_;
    std::vector<unsigned> delays_;
    int privilegeError_ = 0;
    int mapError_ = 0;
    int unmapError_ = 0;
    bool mapped_ = false;
    uint64_t base_ = 0;
    int mapCount_ = 0;
    int unmapCount_ = 0;
};

} // namespace vantro::test
