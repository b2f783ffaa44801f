// The allocation pool: serves every dynamic memory request of a job and hands a given-back
// block out again to the next request of exactly the same size, so the bzip2 library's
// per-block arrays come from memory the pool already holds after the first block. Each job
// owns one; its block workers share it.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace pool {

inline constexpr int kSlotCount = 100;  // blocks beyond this many are not pooled

enum class PoolMode : std::uint8_t {
  kReleaseAll = 1,  // return every listed block to the system (the job's end)
  kReset = 2,       // clear every slot (the job's start)
};

// One block the pool has obtained from the system. A listed slot keeps its size for the
// life of the pool; only the in-use flag toggles.
struct PoolSlot {
  std::int32_t size = 0;    // bytes the block was requested with
  std::uint8_t inUse = 0;   // 1 while handed out, 0 while waiting for reuse
  void* address = nullptr;  // as returned by the system allocator
};

struct Pool {
  Pool() = default;
  // Gives every listed block back to the system.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  Pool(Pool&&) = delete;
  Pool& operator=(Pool&&) = delete;

  std::array<PoolSlot, kSlotCount> slots{};  // slots 0 .. count-1 are listed
  std::int16_t count = 0;                    // listed slots, 0..kSlotCount
  // Set once the listed blocks went back to the system, so that a second release (or the
  // reset after it) cannot free them twice.
  bool released = false;
  // The block workers' bzip2 calls allocate through the pool while the driver's thread does
  // too; one lock keeps the table consistent, and the reuse rule stays the same for every thread.
  std::mutex lock;
};

// Returns a block of `size` bytes, or nullptr when the system allocator fails.
// A free listed block of exactly `size` bytes is reused (first match in slot order).
void* poolAlloc(Pool& pool, std::int32_t size);

// Gives a block back. nullptr is ignored. A listed block waits for reuse; an unlisted
// one goes back to the system at once. Requires: each address is given back at most once.
void poolFree(Pool& pool, void* address);

// Mode 1 releases all listed blocks (nothing may use the pool afterwards but poolReset;
// slots stay listed), mode 2 clears every slot. Any other mode does nothing.
void poolControl(Pool& pool, std::uint8_t mode);

// Number of listed slots.
std::int16_t poolListedCount(Pool& pool);

// Releases every listed block and empties the table, as a new pool is.
void poolReset(Pool& pool);

}  // namespace pool
