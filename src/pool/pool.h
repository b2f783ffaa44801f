// The allocation pool: serves every dynamic memory request of the program and hands a
// given-back block out again to the next request of exactly the same size, so the bzip2
// library's per-block arrays come from memory the pool already holds after the first block.
#pragma once

#include <cstdint>

namespace pool {

inline constexpr int kSlotCount = 100;  // blocks beyond this many are not pooled

enum class PoolMode : std::uint8_t {
  kReleaseAll = 1,  // return every listed block to the system (program end)
  kReset = 2,       // clear every slot (program start)
};

// Returns a block of `size` bytes, or nullptr when the system allocator fails.
// A free listed block of exactly `size` bytes is reused (first match in slot order).
void* poolAlloc(std::int32_t size);

// Gives a block back. nullptr is ignored. A listed block waits for reuse; an unlisted
// one goes back to the system at once. Requires: each address is given back at most once.
void poolFree(void* address);

// Mode 1 releases all listed blocks (nothing may use the pool afterwards; slots stay
// listed), mode 2 clears every slot. Any other mode does nothing.
void poolControl(std::uint8_t mode);

// For tests and in-process harnesses: number of listed slots, and a full reset that
// releases every listed block and empties the table, as at program start.
std::int16_t poolListedCount();
void poolResetForTests();

}  // namespace pool
