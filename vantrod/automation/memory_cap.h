// The allocator of one automation's Lua state: past its cap it refuses, so that
// the script's error is "not enough memory" and the process never allocates it.
#ifndef VANTROD_AUTOMATION_MEMORY_CAP_H
#define VANTROD_AUTOMATION_MEMORY_CAP_H

#include <cstddef>

namespace vantrod::automation {

class MemoryCap {
public:
    explicit MemoryCap(size_t cap) : cap_(cap) {}

    // A lua_Alloc; ud is the MemoryCap.
    static void *allocate(void *ud, void *ptr, size_t osize, size_t nsize);

    size_t cap() const { return cap_; }
    size_t used() const { return used_; }
    // Whether the last block refused stayed refused: Lua asks again once after a full
    // collection, and an error follows only where that fails too.
    bool exhausted() const { return refusedSize_ != 0; }

private:
    size_t cap_;
    size_t used_ = 0;
    size_t refusedSize_ = 0;  // the size last refused, until one as large is given
};

} // namespace vantrod::automation

#endif
