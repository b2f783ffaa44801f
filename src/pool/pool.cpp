#include "pool/pool.h"

#include <cstdlib>

namespace pool {

Pool::~Pool() { poolReset(*this); }

void* poolAlloc(Pool& pool, std::int32_t size) {
  // A negative byte count cannot be served; handing it to malloc would request ~SIZE_MAX.
  if (size < 0) return nullptr;
  const std::lock_guard guard(pool.lock);
  for (std::int16_t i = 0; i < pool.count; ++i) {
    PoolSlot& slot = pool.slots[i];
    if (slot.inUse == 0 && slot.size == size) {
      slot.inUse = 1;
      return slot.address;
    }
  }
  void* const block = std::malloc(static_cast<std::size_t>(size));
  // A full table is no error: the block is simply not recorded and goes back at once.
  if (block != nullptr && pool.count < kSlotCount) {
    pool.slots[pool.count] = PoolSlot{size, 1, block};
    ++pool.count;
  }
  return block;
}

void poolFree(Pool& pool, void* address) {
  if (address == nullptr) return;
  const std::lock_guard guard(pool.lock);
  for (std::int16_t i = 0; i < pool.count; ++i) {
    PoolSlot& slot = pool.slots[i];
    if (slot.inUse == 1 && slot.address == address) {
      slot.inUse = 0;  // stays allocated for the next request of the same size
      return;
    }
  }
  std::free(address);
}

void poolControl(Pool& pool, std::uint8_t mode) {
  const std::lock_guard guard(pool.lock);
  switch (static_cast<PoolMode>(mode)) {
    case PoolMode::kReset:
      // Only the slots: the count is zero at the job's start, the one time this runs.
      for (PoolSlot& slot : pool.slots) slot = PoolSlot{};
      break;
    case PoolMode::kReleaseAll:
      // Blocks still handed out go too: this runs once, when nothing uses them any more.
      if (pool.released) break;
      pool.released = true;
      for (std::int16_t i = 0; i < pool.count; ++i) {
        if (pool.slots[i].address != nullptr) std::free(pool.slots[i].address);
      }
      break;
    default:
      break;
  }
}

std::int16_t poolListedCount(Pool& pool) {
  const std::lock_guard guard(pool.lock);
  return pool.count;
}

void poolReset(Pool& pool) {
  const std::lock_guard guard(pool.lock);
  if (!pool.released) {
    for (std::int16_t i = 0; i < pool.count; ++i) std::free(pool.slots[i].address);
  }
  pool.slots = {};
  pool.count = 0;
  pool.released = false;
}

}  // namespace pool
