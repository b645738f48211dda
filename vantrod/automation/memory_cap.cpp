/*
 * Serves Lua's allocation callback with realloc and free behind two limits, one on the bytes held
 * and one on the growth since the last take. A refusal returns null and leaves the old block,
 * used_ and grown_ as they were.
 */
#include "automation/memory_cap.h"

#include <algorithm>
#include <cstdlib>

namespace vantrod::automation {

void *MemoryCap::allocate(void *ud, void *ptr, size_t osize, size_t nsize)
{
    auto *self = static_cast<MemoryCap *>(ud);
    // Without a block, osize tells the kind of object, not a size.
    const size_t old = ptr != nullptr ? osize : 0;
    if (nsize == 0) {
        std::free(ptr);
        self->used_ -= old;
        return nullptr;
    }
    if (nsize > old && nsize - old > self->cap_ - self->used_) {
        self->refusedSize_ = nsize;
        return nullptr;
    }
    // grown_ may already be past a limit set later; the min then leaves room for 0 bytes instead
    // of wrapping around.
    if (nsize > old && nsize - old > self->growthLimit_ - std::min(self->grown_, self->growthLimit_)) {
        self->growthRefused_ = true;
        return nullptr;
    }
    void *block = std::realloc(ptr, nsize);
    if (block == nullptr)
        return nullptr;
    if (nsize > old)
        self->grown_ += nsize - old;
    self->used_ = self->used_ - old + nsize;
    if (nsize >= self->refusedSize_)
        self->refusedSize_ = 0;
    return block;
}

} // namespace vantrod::automation
