// The allocator of one automation's Lua state: past its cap it refuses, so that
// the script's error is "not enough memory" and the process never allocates it. It
// also counts the bytes the state grows by, for the instruction budget (a call that
// copies megabytes is one instruction), and refuses past a limit of growth.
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

    // The bytes grown since the last take.
    size_t takeGrown()
    {
        const size_t grown = grown_;
        grown_ = 0;
        return grown;
    }
    // Refuses a block that would grow the state past bytes more since the last take.
    void limitGrowth(size_t bytes) { growthLimit_ = bytes; }
    // Whether a block was refused for that limit since the flag was cleared.
    bool growthRefused() const { return growthRefused_; }
    void clearGrowthRefused() { growthRefused_ = false; }

private:
    size_t cap_;
    size_t grown_ = 0;
    size_t growthLimit_ = static_cast<size_t>(-1);
    bool growthRefused_ = false;
    size_t used_ = 0;
    size_t refusedSize_ = 0;  // the size last refused, until one as large is given
};

} // namespace vantrod::automation

#endif
