#include "scripted_device.h"
#include "vantro_platform.h"

#include <cerrno>

namespace vantro::test {

ScriptedDevice::ScriptedDevice()
    : table_{"scripted", this, &ScriptedDevice::ioPrivilege, &ScriptedDevice::map,
             &ScriptedDevice::unmap, &ScriptedDevice::read, &ScriptedDevice::write,
             &ScriptedDevice::sleep}
{
    vantro_platform_set_device(&table_);
}

ScriptedDevice::~ScriptedDevice()
{
    vantro_platform_set_device(nullptr);
}

void ScriptedDevice::scriptReads(unsigned offset, std::vector<uint8_t> values)
{
    std::lock_guard<std::mutex> guard(mutex_);
    scripts_[offset] = Script{std::move(values), 0};
}

void ScriptedDevice::setReader(std::function<uint8_t(unsigned offset)> reader)
{
    std::lock_guard<std::mutex> guard(mutex_);
    reader_ = std::move(reader);
}

std::vector<ScriptedDevice::Access> ScriptedDevice::accesses() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return accesses_;
}

std::vector<std::pair<unsigned, uint8_t>> ScriptedDevice::writes() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::pair<unsigned, uint8_t>> result;
    for (const Access &access : accesses_) {
        if (access.write)
            result.emplace_back(access.offset, access.value);
    }
    return result;
}

std::vector<unsigned> ScriptedDevice::delays() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return delays_;
}

void ScriptedDevice::setDelayHook(std::function<void(unsigned ms)> hook)
{
    std::lock_guard<std::mutex> guard(mutex_);
    delayHook_ = std::move(hook);
}

void ScriptedDevice::failPrivilege(int errnoValue)
{
    std::lock_guard<std::mutex> guard(mutex_);
    privilegeError_ = errnoValue;
}

void ScriptedDevice::failMap(int errnoValue)
{
    std::lock_guard<std::mutex> guard(mutex_);
    mapError_ = errnoValue;
}

void ScriptedDevice::failUnmap(int errnoValue)
{
    std::lock_guard<std::mutex> guard(mutex_);
    unmapError_ = errnoValue;
}

bool ScriptedDevice::mapped() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return mapped_;
}

uint64_t ScriptedDevice::mappedBase() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return base_;
}

int ScriptedDevice::mapCount() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return mapCount_;
}

int ScriptedDevice::unmapCount() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return unmapCount_;
}

unsigned ScriptedDevice::offsetOf(uintptr_t port) const
{
    return static_cast<unsigned>(port - static_cast<uintptr_t>(base_));
}

int ScriptedDevice::ioPrivilege(void *context)
{
    auto *self = static_cast<ScriptedDevice *>(context);
    std::lock_guard<std::mutex> guard(self->mutex_);
    return self->privilegeError_;
}

int ScriptedDevice::map(void *context, uint64_t base, size_t, uintptr_t *handle)
{
    auto *self = static_cast<ScriptedDevice *>(context);
    std::lock_guard<std::mutex> guard(self->mutex_);
    if (self->mapError_ != 0)
        return self->mapError_;
    self->mapped_ = true;
    self->base_ = base;
    ++self->mapCount_;
    *handle = static_cast<uintptr_t>(base);
    return 0;
}

int ScriptedDevice::unmap(void *context, uintptr_t handle, size_t)
{
    auto *self = static_cast<ScriptedDevice *>(context);
    std::lock_guard<std::mutex> guard(self->mutex_);
    if (self->unmapError_ != 0)
        return self->unmapError_;
    if (!self->mapped_ || handle != static_cast<uintptr_t>(self->base_))
        return EINVAL;
    self->mapped_ = false;
    ++self->unmapCount_;
    return 0;
}

uint8_t ScriptedDevice::read(void *context, uintptr_t port)
{
    auto *self = static_cast<ScriptedDevice *>(context);
    std::function<uint8_t(unsigned)> reader;
    unsigned offset;
    {
        std::lock_guard<std::mutex> guard(self->mutex_);
        offset = self->offsetOf(port);
        reader = self->reader_;
    }
    // The reader runs without the lock so that it may look at the device.
    uint8_t value = 0;
    if (reader) {
        value = reader(offset);
    } else {
        std::lock_guard<std::mutex> guard(self->mutex_);
        auto it = self->scripts_.find(offset);
        if (it != self->scripts_.end() && !it->second.values.empty()) {
            Script &script = it->second;
            value = script.values[script.next];
            if (script.next + 1 < script.values.size())
                ++script.next;
        }
    }
    std::lock_guard<std::mutex> guard(self->mutex_);
    self->accesses_.push_back(Access{false, offset, value});
    return value;
}

void ScriptedDevice::write(void *context, uintptr_t port, uint8_t value)
{
    auto *self = static_cast<ScriptedDevice *>(context);
    std::lock_guard<std::mutex> guard(self->mutex_);
    self->accesses_.push_back(Access{true, self->offsetOf(port), value});
}

void ScriptedDevice::sleep(void *context, unsigned int ms)
{
    auto *self = static_cast<ScriptedDevice *>(context);
    std::function<void(unsigned)> hook;
    {
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->delays_.push_back(ms);
        hook = self->delayHook_;
    }
    if (hook)
        hook(ms);
}

} // namespace vantro::test
