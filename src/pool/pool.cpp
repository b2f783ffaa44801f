#include "pool/pool.h"

#include <array>
#include <cstdlib>
#include <mutex>

namespace pool {
namespace {

// One block the pool has obtained from the system. A listed slot keeps its size for the
// life of the program; only the in-use flag toggles.
struct PoolSlot {
  std::int32_t size = 0;    // bytes the block was requested with
  std::uint8_t inUse = 0;   // 1 while handed out, 0 while waiting for reuse
  void* address = nullptr;  // as returned by the system allocator
};

struct SlotTable {
  std::array<PoolSlot, kSlotCount> slots{};  // slots 0 .. count-1 are listed
  std::int16_t count = 0;                    // listed slots, 0..kSlotCount
};

SlotTable gTable;
// Set once the listed blocks went back to the system, so that a second release (or the
// test reset after it) cannot free them twice.
bool gReleased = false;
// The block workers' bzip2 calls allocate through the pool while the driver's thread does too;
// one lock keeps the table consistent, and the reuse rule stays the same for every thread.
std::mutex gLock;

}  // namespace

void* poolAlloc(std::int32_t size) {
  // A negative byte count cannot be served; handing it to malloc would request ~SIZE_MAX.
  if (size < 0) return nullptr;
  const std::lock_guard lock(gLock);
  for (std::int16_t i = 0; i < gTable.count; ++i) {
    PoolSlot& slot = gTable.slots[i];
    if (slot.inUse == 0 && slot.size == size) {
      slot.inUse = 1;
      return slot.address;
    }
  }
  void* const block = std::malloc(static_cast<std::size_t>(size));
  // A full table is no error: the block is simply not recorded and goes back at once.
  if (block != nullptr && gTable.count < kSlotCount) {
    gTable.slots[gTable.count] = PoolSlot{size, 1, block};
    ++gTable.count;
  }
  return block;
}

void poolFree(void* address) {
  if (address == nullptr) return;
  const std::lock_guard lock(gLock);
  for (std::int16_t i = 0; i < gTable.count; ++i) {
    PoolSlot& slot = gTable.slots[i];
    if (slot.inUse == 1 && slot.address == address) {
      slot.inUse = 0;  // stays allocated for the next request of the same size
      return;
    }
  }
  std::free(address);
}

void poolControl(std::uint8_t mode) {
  const std::lock_guard lock(gLock);
  switch (static_cast<PoolMode>(mode)) {
    case PoolMode::kReset:
      // Only the slots: the count is zero at program start, the one time this runs.
      for (PoolSlot& slot : gTable.slots) slot = PoolSlot{};
      break;
    case PoolMode::kReleaseAll:
      // Blocks still handed out go too: this runs once, when nothing uses them any more.
      if (gReleased) break;
      gReleased = true;
      for (std::int16_t i = 0; i < gTable.count; ++i) {
        if (gTable.slots[i].address != nullptr) std::free(gTable.slots[i].address);
      }
      break;
    default:
      break;
  }
}

std::int16_t poolListedCount() {
  const std::lock_guard lock(gLock);
  return gTable.count;
}

void poolResetForTests() {
  const std::lock_guard lock(gLock);
  if (!gReleased) {
    for (std::int16_t i = 0; i < gTable.count; ++i) std::free(gTable.slots[i].address);
  }
  gTable = SlotTable{};
  gReleased = false;
}

}  // namespace pool
