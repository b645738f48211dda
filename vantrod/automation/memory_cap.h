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
    // Whether it refused a block since the state was made.
    bool refused() const { return refused_; }

private:
    size_t cap_;
    size_t used_ = 0;
    bool refused_ = false;
};

} // namespace vantrod::automation

#endif
