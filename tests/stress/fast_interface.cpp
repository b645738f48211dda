#include "fast_interface.h"
#include "command_decoder.h"
#include "vantro_platform.h"

#include <cerrno>
#include <chrono>
#include <thread>

namespace vantro::stress {

namespace {
constexpr unsigned kData = 0, kLineControl = 3, kLineStatus = 5, kModemStatus = 6;
}

FastInterface::FastInterface()
    : table_{"fast", this, nullptr, &FastInterface::map, &FastInterface::unmap,
             &FastInterface::read, &FastInterface::write, &FastInterface::sleep}
{
    vantro_platform_set_device(&table_);
}

FastInterface::~FastInterface()
{
    vantro_platform_set_device(nullptr);
}

std::vector<uint8_t> FastInterface::lineBytes() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return bytes_;
}

std::vector<uint32_t> FastInterface::commandWords() const
{
    return vantro::test::decodeWords(lineBytes());
}

unsigned long FastInterface::polls() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return polls_;
}

void FastInterface::setStatusPeriod(unsigned polls)
{
    std::lock_guard<std::mutex> guard(mutex_);
    statusPeriod_ = polls;
}

void FastInterface::clear()
{
    std::lock_guard<std::mutex> guard(mutex_);
    bytes_.clear();
    pending_.clear();
    pendingNext_ = 0;
    haveFirst_ = false;
}

int FastInterface::map(void *context, uint64_t base, size_t, uintptr_t *handle)
{
    auto *self = static_cast<FastInterface *>(context);
    std::lock_guard<std::mutex> guard(self->mutex_);
    self->base_ = static_cast<uintptr_t>(base);
    // A fresh interface: no half word, no answer left over from an earlier run.
    self->pending_.clear();
    self->pendingNext_ = 0;
    self->haveFirst_ = false;
    *handle = self->base_;
    return 0;
}

int FastInterface::unmap(void *, uintptr_t, size_t)
{
    return 0;
}

uint8_t FastInterface::read(void *context, uintptr_t port)
{
    auto *self = static_cast<FastInterface *>(context);
    std::lock_guard<std::mutex> guard(self->mutex_);
    const bool answering = self->pendingNext_ < self->pending_.size() &&
                           std::chrono::steady_clock::now() >= self->answerAt_;
    switch (static_cast<unsigned>(port - self->base_)) {
    case kData:
        if (!answering)
            return 0;
        self->gap_ = true;
        return self->pending_[self->pendingNext_++];
    case kLineStatus:
        if (self->gap_) {
            self->gap_ = false;
            return 0x60;
        }
        return static_cast<uint8_t>(0x60 | (answering ? 0x01 : 0x00));
    case kModemStatus:
        // The interface withholds clear to send while it takes a byte in or answers a poll.
        return (self->gap_ || self->pendingNext_ < self->pending_.size()) ? 0x00 : 0x10;
    default:
        return 0;
    }
}

void FastInterface::write(void *context, uintptr_t port, uint8_t value)
{
    auto *self = static_cast<FastInterface *>(context);
    std::lock_guard<std::mutex> guard(self->mutex_);
    const unsigned offset = static_cast<unsigned>(port - self->base_);
    if (offset == kLineControl) {
        self->lineControl_ = value;
        return;
    }
    if (offset != kData || (self->lineControl_ & 0x80))
        return;  // divisor latch or another register
    self->bytes_.push_back(value);
    self->gap_ = true;
    if (self->haveFirst_) {
        self->haveFirst_ = false;
    } else if (value >= 0x80) {
        const unsigned modules = value & 0x3F;
        const unsigned period = self->statusPeriod_;
        const unsigned long phase = period ? self->polls_ / period : 0;
        ++self->polls_;
        self->pending_.clear();
        self->pendingNext_ = 0;
        self->answerAt_ = std::chrono::steady_clock::now() + self->pollTime_;
        for (unsigned m = 0; m < 2 * modules; ++m)
            self->pending_.push_back(static_cast<uint8_t>((phase * 37 + m * 11) & 0xFF));
    } else if (value != 0x20 && value != 0x60 && value != 0x61) {
        self->haveFirst_ = true;
    }
}

void FastInterface::sleep(void *, unsigned ms)
{
    // Not the delay asked for: just enough to let the other threads run.
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(20));
}

} // namespace vantro::stress
