#include "pool/pool.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "platform/platform.h"
#include "support/program_state.h"

namespace {

constexpr std::int32_t kBig = 4 * 1024 * 1024;  // large enough to stand out in the heap figures

// Bytes the system allocator has handed out and not yet got back (arena and mapped blocks).
std::size_t systemHeapBytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

class Pool : public testsupport::FreshProgramTest {
 protected:
  // The heap figures are glibc's; a replacement allocator (a sanitizer) may report none.
  static bool heapFiguresAvailable() {
    // Through the pool, so the compiler cannot drop the allocation as unused.
    void* const probe = pool::poolAlloc(testsupport::pool(), kBig);
    const bool counted = probe != nullptr && systemHeapBytes() >= static_cast<std::size_t>(kBig);
    pool::poolReset(testsupport::pool());
    return counted;
  }
};

TEST_F(Pool, GivenBackBlockServesOnlyTheSameSize) {
  void* const first = pool::poolAlloc(testsupport::pool(), 64);
  ASSERT_NE(first, nullptr);
  pool::poolFree(testsupport::pool(), first);

  void* const other =
      pool::poolAlloc(testsupport::pool(), 128);  // a free block of another size is never taken
  EXPECT_NE(other, first);
  EXPECT_EQ(pool::poolAlloc(testsupport::pool(), 64), first);
  EXPECT_EQ(pool::poolListedCount(testsupport::pool()), 2);

  // Not even a larger free block serves a smaller request.
  pool::poolFree(testsupport::pool(), other);
  void* const smaller = pool::poolAlloc(testsupport::pool(), 100);
  EXPECT_NE(smaller, other);
  EXPECT_EQ(pool::poolListedCount(testsupport::pool()), 3);
}

TEST_F(Pool, BlocksOfOneSizeComeBackInSlotOrder) {
  void* const a = pool::poolAlloc(testsupport::pool(), 32);
  void* const b = pool::poolAlloc(testsupport::pool(), 32);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(pool::poolListedCount(testsupport::pool()), 2);

  // Given back in reverse order, they are still handed out by slot, not last-in first-out.
  pool::poolFree(testsupport::pool(), b);
  pool::poolFree(testsupport::pool(), a);
  EXPECT_EQ(pool::poolAlloc(testsupport::pool(), 32), a);
  EXPECT_EQ(pool::poolAlloc(testsupport::pool(), 32), b);
  EXPECT_EQ(pool::poolListedCount(testsupport::pool()), 2);
}

TEST_F(Pool, BlockBeyondTheTableIsUnrecordedAndGoesBackAtOnce) {
  if (!heapFiguresAvailable()) GTEST_SKIP() << "the system allocator reports no heap figures";
  std::vector<void*> listed;
  listed.reserve(pool::kSlotCount - 1);
  for (int i = 0; i < pool::kSlotCount - 1; ++i)
    listed.push_back(pool::poolAlloc(testsupport::pool(), 16));
  void* const pooledBig = pool::poolAlloc(testsupport::pool(), kBig);  // the 100th slot
  ASSERT_EQ(pool::poolListedCount(testsupport::pool()), pool::kSlotCount);

  void* const unrecorded = pool::poolAlloc(testsupport::pool(), kBig);
  ASSERT_NE(unrecorded, nullptr);
  EXPECT_NE(unrecorded, pooledBig);
  EXPECT_EQ(pool::poolListedCount(testsupport::pool()), pool::kSlotCount);

  const std::size_t before = systemHeapBytes();
  pool::poolFree(testsupport::pool(), pooledBig);  // stays allocated for reuse
  EXPECT_EQ(systemHeapBytes(), before);
  pool::poolFree(testsupport::pool(), unrecorded);  // back to the system
  EXPECT_LE(systemHeapBytes() + static_cast<std::size_t>(kBig), before);

  // The pooled block is the one the next request of its size gets.
  EXPECT_EQ(pool::poolAlloc(testsupport::pool(), kBig), pooledBig);
  for (void* const block : listed) pool::poolFree(testsupport::pool(), block);
}

TEST_F(Pool, ReleaseAllReturnsListedBlocksInUseOrNot) {
  if (!heapFiguresAvailable()) GTEST_SKIP() << "the system allocator reports no heap figures";
  void* const inUse = pool::poolAlloc(testsupport::pool(), kBig);
  void* const waiting = pool::poolAlloc(testsupport::pool(), kBig);
  ASSERT_NE(inUse, nullptr);
  ASSERT_NE(waiting, nullptr);
  pool::poolFree(testsupport::pool(), waiting);

  const std::size_t before = systemHeapBytes();
  pool::poolControl(testsupport::pool(), static_cast<std::uint8_t>(pool::PoolMode::kReleaseAll));
  EXPECT_LE(systemHeapBytes() + 2 * static_cast<std::size_t>(kBig), before);
  EXPECT_EQ(pool::poolListedCount(testsupport::pool()), 2);

  // A second release must not give the same blocks back twice.
  pool::poolControl(testsupport::pool(), static_cast<std::uint8_t>(pool::PoolMode::kReleaseAll));
  EXPECT_EQ(pool::poolListedCount(testsupport::pool()), 2);
}

TEST_F(Pool, ResetClearsSlotsButKeepsTheCount) {
  if (!heapFiguresAvailable()) GTEST_SKIP() << "the system allocator reports no heap figures";
  void* const block = pool::poolAlloc(testsupport::pool(), kBig);
  ASSERT_NE(block, nullptr);
  pool::poolControl(testsupport::pool(), static_cast<std::uint8_t>(pool::PoolMode::kReset));
  EXPECT_EQ(pool::poolListedCount(testsupport::pool()), 1);

  // The block is no longer listed, so giving it back returns it to the system.
  const std::size_t before = systemHeapBytes();
  pool::poolFree(testsupport::pool(), block);
  EXPECT_LE(systemHeapBytes() + static_cast<std::size_t>(kBig), before);

  // The cleared slot stays listed with size 0; a new request takes the next slot.
  void* const next = pool::poolAlloc(testsupport::pool(), kBig);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(pool::poolListedCount(testsupport::pool()), 2);
  pool::poolFree(testsupport::pool(), next);
  EXPECT_EQ(pool::poolAlloc(testsupport::pool(), kBig), next);
}

TEST_F(Pool, IgnoredCallsChangeNothing) {
  struct Ignored {
    const char* what;
    void (*call)();
  };
  const Ignored kIgnored[] = {
      {"poolFree(nullptr)", [] { pool::poolFree(testsupport::pool(), nullptr); }},
      {"mode 0", [] { pool::poolControl(testsupport::pool(), 0); }},
      {"mode 3", [] { pool::poolControl(testsupport::pool(), 3); }},
      {"mode 255", [] { pool::poolControl(testsupport::pool(), 255); }},
  };
  void* const held = pool::poolAlloc(testsupport::pool(), 48);
  void* const waiting = pool::poolAlloc(testsupport::pool(), 48);
  for (const Ignored& ignored : kIgnored) {
    SCOPED_TRACE(ignored.what);
    pool::poolFree(testsupport::pool(), waiting);
    ignored.call();
    EXPECT_EQ(pool::poolListedCount(testsupport::pool()), 2);
    EXPECT_EQ(pool::poolAlloc(testsupport::pool(), 48),
              waiting);  // still listed, free and of its size
  }
  // The held block's slot is still in use: a third request needs a new slot.
  EXPECT_NE(pool::poolAlloc(testsupport::pool(), 48), held);
  EXPECT_EQ(pool::poolListedCount(testsupport::pool()), 3);
}

TEST_F(Pool, NegativeSizeIsRefused) {
  EXPECT_EQ(pool::poolAlloc(testsupport::pool(), -1), nullptr);
  EXPECT_EQ(pool::poolListedCount(testsupport::pool()), 0);
}

// Random alloc/free traffic over few sizes (mostly reuse) and many sizes (table fills, then
// unrecorded blocks): live blocks never overlap and keep their contents.
TEST_F(Pool, LiveBlocksNeverOverlap) {
  struct Live {
    std::uint8_t* bytes;
    std::int32_t size;
    std::uint8_t fill;
  };
  std::mt19937 random(12345);
  std::vector<Live> live;
  std::uint8_t nextFill = 1;

  const auto checkIntact = [](const Live& block) {
    return std::all_of(block.bytes, block.bytes + block.size,
                       [&](std::uint8_t b) { return b == block.fill; });
  };

  for (int step = 0; step < 4000; ++step) {
    const bool allocate = live.empty() || random() % 100 < 55;
    if (allocate) {
      const std::int32_t size = random() % 4 == 0 ? static_cast<std::int32_t>(1 + random() % 5000)
                                                  : std::int32_t{8} << (random() % 6);
      auto* const bytes = static_cast<std::uint8_t*>(pool::poolAlloc(testsupport::pool(), size));
      ASSERT_NE(bytes, nullptr);
      for (const Live& other : live) {
        const bool disjoint = bytes + size <= other.bytes || other.bytes + other.size <= bytes;
        ASSERT_TRUE(disjoint) << "step " << step << ": block of " << size
                              << " overlaps a live block of " << other.size;
      }
      std::memset(bytes, nextFill, static_cast<std::size_t>(size));
      live.push_back({bytes, size, nextFill});
      nextFill = static_cast<std::uint8_t>(nextFill % 255 + 1);
    } else {
      const std::size_t index = random() % live.size();
      ASSERT_TRUE(checkIntact(live[index])) << "step " << step << ": block was overwritten";
      pool::poolFree(testsupport::pool(), live[index].bytes);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(index));
    }
    ASSERT_LE(pool::poolListedCount(testsupport::pool()), pool::kSlotCount);
  }
  EXPECT_EQ(pool::poolListedCount(testsupport::pool()), pool::kSlotCount);
  for (const Live& block : live) {
    EXPECT_TRUE(checkIntact(block));
    pool::poolFree(testsupport::pool(), block.bytes);
  }
}

}  // namespace
