/*
 * Answers register reads from a reader function or from per-register scripts, and records reads,
 * writes and delays for the test to look at afterwards. The test sets it up through the setters,
 * the on... methods then answer the calls, and the accessors hand out copies of the records. The
 * lock is recursive because a reader or write hook may call the accessors while its own thread
 * already holds it.
 */
#include "scripted_device.h"

namespace vantro::test {

namespace {
using Guard = std::lock_guard<std::recursive_mutex>;
}

void ScriptedDevice::scriptReads(unsigned offset, std::vector<uint8_t> values)
{
    Guard guard(mutex());
    // Replaces any earlier script of this register and starts again at its first value.
    scripts_[offset] = Script{std::move(values), 0};
}

void ScriptedDevice::setReader(std::function<uint8_t(unsigned offset)> reader)
{
    Guard guard(mutex());
    reader_ = std::move(reader);
}

std::vector<ScriptedDevice::Access> ScriptedDevice::accesses() const
{
    Guard guard(mutex());
    return accesses_;
}

std::vector<std::pair<unsigned, uint8_t>> ScriptedDevice::writes() const
{
    Guard guard(mutex());
    std::vector<std::pair<unsigned, uint8_t>> result;
    for (const Access &access : accesses_) {
        if (access.write)
            result.emplace_back(access.offset, access.value);
    }
    return result;
}

std::vector<unsigned> ScriptedDevice::delays() const
{
    Guard guard(mutex());
    return delays_;
}

void ScriptedDevice::setDelayHook(std::function<void(unsigned ms)> hook)
{
    Guard guard(mutex());
    delayHook_ = std::move(hook);
}

void ScriptedDevice::setWriteHook(std::function<void(unsigned offset, uint8_t value)> hook)
{
    Guard guard(mutex());
    writeHook_ = std::move(hook);
}

void ScriptedDevice::failPrivilege(int errnoValue)
{
    Guard guard(mutex());
    privilegeError_ = errnoValue;
}

void ScriptedDevice::failMap(int errnoValue)
{
    Guard guard(mutex());
    mapError_ = errnoValue;
}

void ScriptedDevice::failUnmap(int errnoValue)
{
    Guard guard(mutex());
    unmapError_ = errnoValue;
}

int ScriptedDevice::mapCount() const
{
    Guard guard(mutex());
    return mapCount_;
}

int ScriptedDevice::unmapCount() const
{
    Guard guard(mutex());
    return unmapCount_;
}

int ScriptedDevice::onMap(uint64_t, size_t)
{
    // A refused map is not counted, so mapCount() tells the successful ones; onUnmap() does the
    // same.
    if (mapError_ != 0)
        return mapError_;
    ++mapCount_;
    return 0;
}

int ScriptedDevice::onUnmap()
{
    if (unmapError_ != 0)
        return unmapError_;
    ++unmapCount_;
    return 0;
}

uint8_t ScriptedDevice::onRead(unsigned offset)
{
    uint8_t value = 0;
    if (reader_) {
        // A copy: the reader may replace itself.
        const std::function<uint8_t(unsigned)> reader = reader_;
        value = reader(offset);
    } else {
        auto it = scripts_.find(offset);
        if (it != scripts_.end() && !it->second.values.empty()) {
            Script &script = it->second;
            value = script.values[script.next];
            // next stops at the last value: a script of 1, 2 is read as 1, 2, 2, 2. A register
            // without a script, or with an empty one, reads 0.
            if (script.next + 1 < script.values.size())
                ++script.next;
        }
    }
    // Recorded once the value is known, so a reader that calls accesses() does not find the read
    // it is answering.
    accesses_.push_back(Access{false, offset, value});
    return value;
}

void ScriptedDevice::onWrite(unsigned offset, uint8_t value)
{
    accesses_.push_back(Access{true, offset, value});
    if (writeHook_)
        writeHook_(offset, value);
}

void ScriptedDevice::onDelay(unsigned ms)
{
    std::function<void(unsigned)> hook;
    {
        Guard guard(mutex());
        delays_.push_back(ms);
        // Copied so that it can be called after this lock is released: a hook may then take its
        // time, or replace itself, without this scope holding up other threads.
        hook = delayHook_;
    }
    if (hook)
        hook(ms);
}

} // namespace vantro::test
