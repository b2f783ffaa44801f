// The block sort of the bzip2 writer: the suffix order of a block and its last column, as the
// writer's own code, without a suffix-sorting library in the hot path.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bzip2 {

// The longest text the sort takes: its comparison entries pack a start, an index and an end
// (which may be n) into 21 bits each. Longer texts are refused with -1 and left untouched;
// bzip2's blocks, at most 900,000 bytes, are far below it.
inline constexpr std::int32_t kMaxSortLength = (std::int32_t{1} << 21) - 1;

// The two-byte bucket counts' entries: as many as libbzip2's own table of them, so that a
// pool handing out blocks by size gives both the same one.
inline constexpr std::size_t kSortBuckets = 65537;

// The entries of the array of about half a block that the sort takes for the leftmost-S
// suffixes of a block of up to n bytes.
std::size_t sortHalfEntries(std::int32_t n);

// The memory the sort takes beyond `work`, in three separate arrays of int32 entries.
struct SortRoom {
  std::int32_t* buckets;    // kSortBuckets entries
  std::int32_t* stars;      // sortHalfEntries(n) entries
  std::int32_t* ranks;      // rankEntries entries, at least sortHalfEntries(n)
  std::size_t rankEntries;  // more lets more of the first keys be read in text order

  // The three arrays one after another in scratch[0..sortScratchEntries(n)), with n + 2 ranks.
  static SortRoom within(std::int32_t* scratch, std::int32_t n);
};

// Ranks for the writer, which keeps its memory low: keys for a quarter block of entries at a
// time (a third of a block's bytes commonly start an S* suffix); a two-byte bucket with more
// entries than that reads its keys from the text as it partitions.
std::size_t sortLeanRankEntries(std::int32_t n);

// All of the sort's room in one array, in int32 entries, for a block of n bytes: about
// 6 bytes a block byte and 256 KB of two-byte bucket counts.
std::size_t sortScratchEntries(std::int32_t n);

// Time spent in the sort's three phases, in seconds, added to by each call that is given one.
struct SortPhases {
  double classify = 0;  // types of the suffixes and the leftmost-S ones collected
  double sort = 0;      // the leftmost-S suffixes put in order
  double induce = 0;    // the two scans that place all other suffixes
};

// The last column of the sorted suffixes of text[0..n) (the end of the text below every byte),
// written over `text`, with the row of the empty suffix first and the row of suffix 0 left
// out; returns 1 + the row of suffix 0, or 0 when n is 0, or -1, with the text untouched, when
// n is above kMaxSortLength. `work` has n entries; the form without a room takes its own.
std::int32_t sortedColumn(std::uint8_t* text, std::int32_t* work, std::int32_t n,
                          const SortRoom& room, SortPhases* phases = nullptr);
std::int32_t sortedColumn(std::uint8_t* text, std::int32_t* work, std::int32_t n);

// The suffix array of text[0..n) into work[0..n): the starts of the suffixes in ascending
// order. Returns 0, or -1 when n is above kMaxSortLength.
int suffixOrder(const std::uint8_t* text, std::int32_t* work, std::int32_t n, const SortRoom& room,
                SortPhases* phases = nullptr);
int suffixOrder(const std::uint8_t* text, std::int32_t* work, std::int32_t n);

}  // namespace bzip2
