// A device for unit tests: register reads are scripted, every access is recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "test_device.h"

namespace vantro::test {

// Installed for its lifetime (TestDevice). Thread-safe: the engine's pump thread calls it.
// Registers are addressed by offset from the mapped base.
class ScriptedDevice : public TestDevice {
public:
    ScriptedDevice() : TestDevice("scripted") {}

    // Values returned by successive reads of register `offset` (0..7 from the mapped base).
    // When the script runs out, the last value repeats (0 if none was scripted).
    void scriptReads(unsigned offset, std::vector<uint8_t> values);
    // Alternatively a function that answers every read (takes precedence over scripts). It
    // runs under the device's lock and may call the device's accessors.
    void setReader(std::function<uint8_t(unsigned offset)> reader);
    struct Access { bool write; unsigned offset; uint8_t value; };
    std::vector<Access> accesses() const;                       // every read and write, in order
    std::vector<std::pair<unsigned, uint8_t>> writes() const;   // writes only, (offset, value)
    std::vector<unsigned> delays() const;                       // every delay(ms), recorded, no sleep
    void setDelayHook(std::function<void(unsigned ms)> hook);   // called for each delay (e.g. to request a stop)
    // Called for each write, after it was recorded, under the device's lock (as the reader).
    void setWriteHook(std::function<void(unsigned offset, uint8_t value)> hook);
    void failPrivilege(int errnoValue);  // ThreadCtl fails with this errno (0 = succeed)
    void failMap(int errnoValue);        // mmap_device_io fails with this errno (0 = succeed)
    void failUnmap(int errnoValue);      // munmap_device_io fails with this errno (0 = succeed)
    int mapCount() const; int unmapCount() const;

protected:
    int onPrivilege() override { return privilegeError_; }
    int onMap(uint64_t base, size_t len) override;
    int onUnmap() override;
    uint8_t onRead(unsigned offset) override;
    void onWrite(unsigned offset, uint8_t value) override;
    void onDelay(unsigned ms) override;

private:
    struct Script {
        std::vector<uint8_t> values;
        size_t next = 0;
    };

    std::map<unsigned, Script> scripts_;
    std::function<uint8_t(unsigned)> reader_;
    std::function<void(unsigned)> delayHook_;
    std::function<void(unsigned, uint8_t)> writeHook_;
    std::vector<Access> accesses_;
    std::vector<unsigned> delays_;
    int privilegeError_ = 0;
    int mapError_ = 0;
    int unmapError_ = 0;
    int mapCount_ = 0;
    int unmapCount_ = 0;
};

} // namespace vantro::test
