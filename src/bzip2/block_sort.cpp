// The two-stage suffix sort: the leftmost-S (S*) suffixes are sorted by comparison and the
// order of all others is induced from them in one left-to-right and one right-to-left scan.
// Published algorithms this follows:
//  - H. Itoh and H. Tanaka, "An Efficient Method for in Memory Construction of Suffix
//    Arrays", SPIRE 1999 (the two-stage split and sort);
//  - G. Nong, S. Zhang and W. H. Chan, "Linear Suffix Array Construction by Almost Pure
//    Induced-Sorting", DCC 2009 (the S/L types, S* substrings and their naming);
//  - D. Okanohara and K. Sadakane, "A Linear-Time Burrows-Wheeler Transform Using Induced
//    Sorting", SPIRE 2009 (the last column written during the scans);
//  - J. L. Bentley and R. Sedgewick, "Fast Algorithms for Sorting and Searching Strings",
//    SODA 1997 (multikey quicksort of the S* substrings);
//  - N. J. Larsson and K. Sadakane, "Faster Suffix Sorting", Theoretical Computer Science
//    387, 2007 (prefix doubling over the named S* substrings where names repeat).
#include "bzip2/block_sort.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

namespace bzip2 {
namespace {

constexpr std::int32_t kPairBuckets = 65536;
// Induced sorting for the names when there are fewer than m / kFewNames of them; for a deeper
// level of it when fewer than m / kRepeatingNames.
constexpr std::int32_t kFewNames = 8;
constexpr std::int32_t kRepeatingNames = 2;

// An S* substring in the comparison sort: its start p, its index k among the S* suffixes in
// text order, its inclusive end e (the next S* start; the text's length for the last one,
// which ends in the end of the text) and, in bit 63, "equal to the entry before".
constexpr int kField = 21;
static_assert(kMaxSortLength < (std::int32_t{1} << kField));
constexpr std::uint64_t kFieldMask = (std::uint64_t{1} << kField) - 1;
constexpr std::uint64_t kSameAsPrevious = std::uint64_t{1} << 63;

std::uint64_t makeEntry(std::int32_t p, std::int32_t k, std::int32_t e) {
  return static_cast<std::uint64_t>(p) | (static_cast<std::uint64_t>(k) << kField) |
         (static_cast<std::uint64_t>(e) << (2 * kField));
}
std::int32_t entryStart(std::uint64_t v) { return static_cast<std::int32_t>(v & kFieldMask); }
std::int32_t entryIndex(std::uint64_t v) {
  return static_cast<std::int32_t>((v >> kField) & kFieldMask);
}
std::int32_t entryEnd(std::uint64_t v) {
  return static_cast<std::int32_t>((v >> (2 * kField)) & kFieldMask);
}

std::uint64_t reversedBytes(std::uint64_t w) {
  w = ((w & 0x00FF00FF00FF00FFULL) << 8) | ((w >> 8) & 0x00FF00FF00FF00FFULL);
  w = ((w & 0x0000FFFF0000FFFFULL) << 16) | ((w >> 16) & 0x0000FFFF0000FFFFULL);
  return (w << 32) | (w >> 32);
}

// Eight text bytes as one big-endian number, so that integer order is byte-string order.
std::uint64_t loadBigEndian(const std::uint8_t* t) {
  std::uint64_t w = 0;
  std::memcpy(&w, t, sizeof w);
  if constexpr (std::endian::native == std::endian::little) w = reversedBytes(w);
  return w;
}

// Eight text bytes with the first in the lowest bits.
std::uint64_t loadLittleEndian(const std::uint8_t* t) {
  std::uint64_t w = 0;
  std::memcpy(&w, t, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = reversedBytes(w);
  return w;
}

// The fewer than eight bytes left at the end of the text, zero-padded.
std::uint64_t loadTail(const std::uint8_t* t, std::int32_t available) {
  std::uint64_t w = 0;
  for (std::int32_t i = 0; i < 8; ++i) {
    w <<= 8;
    if (i < available) w |= t[i];
  }
  return w;
}

constexpr std::uint64_t kGoesOn = 0x80;  // low byte of a key whose substring goes on

// Heapsort of the positions lo..hi-1 through less(i, j) and swap(i, j): the fallback of the
// quicksorts once their partitions stop halving (introsort, Musser), so that no pivot choice
// makes them quadratic.
template <typename Less, typename Swap>
void heapSort(std::int32_t lo, std::int32_t hi, Less less, Swap swap) {
  const std::int32_t count = hi - lo;
  const auto siftDown = [&](std::int32_t root, std::int32_t size) {
    while (true) {
      std::int32_t child = 2 * root + 1;
      if (child >= size) return;
      if (child + 1 < size && less(lo + child, lo + child + 1)) ++child;
      if (!less(lo + root, lo + child)) return;
      swap(lo + root, lo + child);
      root = child;
    }
  };
  for (std::int32_t i = count / 2 - 1; i >= 0; --i) siftDown(i, count);
  for (std::int32_t size = count - 1; size > 0; --size) {
    swap(lo, lo + size);
    siftDown(0, size);
  }
}

// The partitions a quicksort of count entries may make before it falls back to heapsort.
int partitionBudget(std::int32_t count) {
  return 2 * static_cast<int>(std::bit_width(static_cast<std::uint32_t>(count)));
}

// The entries lie in work, an int32 array, 8 bytes each (m <= n / 2 entries fit its 4 bytes a
// text byte); they are read and written through memcpy, which compiles to plain moves.
class Entries {
 public:
  explicit Entries(std::int32_t* work) : bytes_(reinterpret_cast<unsigned char*>(work)) {}
  [[nodiscard]] std::uint64_t get(std::int32_t i) const {
    std::uint64_t v = 0;
    std::memcpy(&v, bytes_ + static_cast<std::size_t>(i) * 8, sizeof v);
    return v;
  }
  void put(std::int32_t i, std::uint64_t v) const {
    std::memcpy(bytes_ + static_cast<std::size_t>(i) * 8, &v, sizeof v);
  }
  void swap(std::int32_t i, std::int32_t j) const {
    const std::uint64_t a = get(i);
    put(i, get(j));
    put(j, a);
  }

 private:
  unsigned char* bytes_;
};

class SubstringSort {
 public:
  // keys has room for an 8-byte key per entry, beside the entries.
  SubstringSort(const std::uint8_t* text, std::int32_t n, Entries keys)
      : text_(text), n_(n), keys_(keys) {}

  // Seven bytes of the substring from depth d and a low byte saying how it goes on, such that
  // key order is substring order. A substring that ends is above every longer one with its
  // prefix (there the longer one's next suffix is L-type, the shorter one's S-type, and L
  // comes first); the last one, which ends in the end of the text, is below them all.
  [[nodiscard]] std::uint64_t key(std::uint64_t entry, std::int32_t d) const {
    const std::int32_t q = entryStart(entry) + d;
    const std::uint64_t w = q + 8 <= n_ ? loadBigEndian(text_ + q) : loadTail(text_ + q, n_ - q);
    const std::int32_t e = entryEnd(entry);
    if (e == n_) return n_ - q >= 8 ? (w & ~std::uint64_t{0xFF}) | kGoesOn : w;
    const std::int32_t rest = e - q + 1;
    if (rest > 7) return (w & ~std::uint64_t{0xFF}) | kGoesOn;
    const std::uint64_t kept = ~std::uint64_t{0} << (64 - 8 * rest);
    return (w & kept) | (~kept & ~std::uint64_t{0xFF}) | static_cast<std::uint64_t>(0xFF - rest);
  }

  // Multikey quicksort of a[lo..hi), all equal to depth d; marks entries equal to the one
  // before. Equal substrings stop here. Comparing them on as suffixes, past their end up to
  // a cap, would keep the names valid: two equal substrings have their next S* starts at the
  // same offset, so their suffixes compare as those next suffixes do, which is what the
  // reduced string compares after two equal names; a group equal to a longer prefix is a run
  // of such suffixes in suffix order, so it only splits a name in order. But it cost more than
  // it saved: with caps of 16 to 256 bytes a third to two thirds of the text's S* suffixes
  // were still grouped, the text's S* sort took about 35 % longer, and binaries gained nothing.
  void sort(Entries a, std::int32_t lo, std::int32_t hi,  // NOLINT(misc-no-recursion)
            std::int32_t d) {
    sort<true>(a, lo, hi, d, partitionBudget(hi - lo), false);
  }
  // The same with keys_[lo..hi) already holding the keys at depth d.
  void sortGathered(Entries a, std::int32_t lo,  // NOLINT(misc-no-recursion)
                    std::int32_t hi, std::int32_t d) {
    sort<true>(a, lo, hi, d, partitionBudget(hi - lo), true);
  }
  // The same for a group too big for the keys' room: its partitions read the text.
  void sortUngathered(Entries a, std::int32_t lo,  // NOLINT(misc-no-recursion)
                      std::int32_t hi, std::int32_t d) {
    sort<false>(a, lo, hi, d, partitionBudget(hi - lo), false);
  }

  [[nodiscard]] bool repeats() const { return repeats_; }

 private:
  static constexpr std::int32_t kInsertion = 12;
  static constexpr std::int32_t kAhead = 8;

  // budget: the partitions left at depth d before heapsort takes over; each deeper level
  // gets its own. gathered: keys_[lo..hi) already hold the entries' keys at depth d. The keys
  // are read from the text once per depth, not once per partition, so that the partitions
  // scan them in order.
  template <bool kGather>
  void sort(Entries a, std::int32_t lo, std::int32_t hi,  // NOLINT(misc-no-recursion)
            std::int32_t d, int budget, bool gathered) {
    while (hi - lo > kInsertion) {
      if (budget-- == 0) {
        heapSort(
            lo, hi,
            [&](std::int32_t i, std::int32_t j) { return compare(a.get(i), a.get(j), d) < 0; },
            [&](std::int32_t i, std::int32_t j) { a.swap(i, j); });
        markRuns(a, lo, hi, d);
        return;
      }
      if (kGather && !gathered) {
        for (std::int32_t i = lo; i < hi; ++i) {
          if (i + kAhead < hi) __builtin_prefetch(text_ + entryStart(a.get(i + kAhead)) + d);
          keys_.put(i, key(a.get(i), d));
        }
        gathered = true;
      }
      const auto keyAt = [&](std::int32_t i) { return kGather ? keys_.get(i) : key(a.get(i), d); };
      const std::uint64_t pivot = median(keyAt(lo), keyAt(lo + (hi - lo) / 2), keyAt(hi - 1));
      std::int32_t lt = lo;
      std::int32_t i = lo;
      std::int32_t gt = hi;
      while (i < gt) {
        const std::uint64_t k = keyAt(i);
        if (k < pivot) {
          a.swap(lt, i);
          if (kGather) keys_.swap(lt, i);
          ++lt;
          ++i;
        } else if (k > pivot) {
          a.swap(i, --gt);
          if (kGather) keys_.swap(i, gt);
        } else {
          ++i;
        }
      }
      // The two smaller parts by recursion, the largest in this loop: the depth of the
      // recursion stays below log2 of the count.
      const bool equalEnds = (pivot & 0xFF) != kGoesOn;
      if (equalEnds) markEqual(a, lt, gt);
      const std::int32_t less = lt - lo;
      const std::int32_t equal = equalEnds ? 0 : gt - lt;
      const std::int32_t more = hi - gt;
      if (less >= equal && less >= more) {
        sort<kGather>(a, gt, hi, d, budget, kGather);
        if (equal > 0) sort<kGather>(a, lt, gt, d + 7, partitionBudget(equal), false);
        hi = lt;
      } else if (more >= equal) {
        sort<kGather>(a, lo, lt, d, budget, kGather);
        if (equal > 0) sort<kGather>(a, lt, gt, d + 7, partitionBudget(equal), false);
        lo = gt;
      } else {
        sort<kGather>(a, lo, lt, d, budget, kGather);
        sort<kGather>(a, gt, hi, d, budget, kGather);
        lo = lt;
        hi = gt;
        d += 7;
        budget = partitionBudget(hi - lo);
        gathered = false;
      }
    }
    if (kGather && gathered) {
      insertionByKeys(a, lo, hi, d);
      return;
    }
    for (std::int32_t i = lo + 1; i < hi; ++i) {
      const std::uint64_t v = a.get(i);
      std::int32_t j = i;
      while (j > lo && compare(v, a.get(j - 1), d) < 0) {
        a.put(j, a.get(j - 1));
        --j;
      }
      a.put(j, v);
    }
    markRuns(a, lo, hi, d);
  }

  // Insertion sort of a small a[lo..hi) whose keys at depth d are gathered: the text is read
  // again only where two keys are equal and go on.
  void insertionByKeys(Entries a, std::int32_t lo, std::int32_t hi, std::int32_t d) {
    const auto less = [&](std::uint64_t kv, std::uint64_t v, std::uint64_t kw, std::uint64_t w) {
      if (kv != kw) return kv < kw;
      return (kv & 0xFF) == kGoesOn && compare(v, w, d + 7) < 0;
    };
    for (std::int32_t i = lo + 1; i < hi; ++i) {
      const std::uint64_t v = a.get(i);
      const std::uint64_t kv = keys_.get(i);
      std::int32_t j = i;
      while (j > lo && less(kv, v, keys_.get(j - 1), a.get(j - 1))) {
        a.put(j, a.get(j - 1));
        keys_.put(j, keys_.get(j - 1));
        --j;
      }
      a.put(j, v);
      keys_.put(j, kv);
    }
    std::int32_t run = lo;
    for (std::int32_t i = lo + 1; i <= hi; ++i) {
      if (i == hi || less(keys_.get(i - 1), a.get(i - 1), keys_.get(i), a.get(i))) {
        markEqual(a, run, i);
        run = i;
      }
    }
  }

  // Marks the runs of equal entries in the sorted a[lo..hi), all equal to depth d.
  void markRuns(Entries a, std::int32_t lo, std::int32_t hi, std::int32_t d) {
    std::int32_t run = lo;
    for (std::int32_t i = lo + 1; i <= hi; ++i) {
      if (i == hi || compare(a.get(i - 1), a.get(i), d) != 0) {
        markEqual(a, run, i);
        run = i;
      }
    }
  }

  // 0 when a and b are equal substrings.
  [[nodiscard]] int compare(std::uint64_t a, std::uint64_t b, std::int32_t d) const {
    while (true) {
      const std::uint64_t ka = key(a, d);
      const std::uint64_t kb = key(b, d);
      if (ka != kb) return ka < kb ? -1 : 1;
      if ((ka & 0xFF) != kGoesOn) return 0;
      d += 7;
    }
  }

  // Marks a[lo..hi) as one group of equal entries.
  void markEqual(Entries a, std::int32_t lo, std::int32_t hi) {
    for (std::int32_t j = lo + 1; j < hi; ++j) a.put(j, a.get(j) | kSameAsPrevious);
    repeats_ = repeats_ || hi - lo > 1;
  }

  [[nodiscard]] static std::uint64_t median(std::uint64_t x, std::uint64_t y, std::uint64_t z) {
    if (x > y) std::swap(x, y);
    if (y > z) std::swap(y, z);
    if (x > y) std::swap(x, y);
    return y;
  }

  const std::uint8_t* text_;
  std::int32_t n_;
  Entries keys_;
  bool repeats_ = false;
};

constexpr std::int32_t kDone = std::int32_t{1} << 30;  // a finished entry: flag + payload
constexpr std::int32_t kScanAhead = 16;

// Prefix doubling (Larsson and Sadakane) over the names of the S* substrings: group[0..m]
// holds the order so far with runs of finished entries as negative lengths, rank[0..m] each
// entry's group number (the index of its group's last entry); entry m is the sentinel.
class Doubling {
 public:
  // buffer[0..m) is free memory for the keys of a group.
  Doubling(std::int32_t* group, std::int32_t* rank, std::int32_t m, std::int32_t* buffer)
      : group_(group), rank_(rank), m_(m), buffer_(buffer) {}

  void run() {
    for (h_ = 1; group_[0] != -(m_ + 1); h_ *= 2) {
      std::int32_t* at = group_;
      std::int32_t finished = 0;
      while (at <= group_ + m_) {
        const std::int32_t s = *at;
        if (s < 0) {
          at -= s;
          finished += s;
        } else {
          if (finished != 0) {
            *(at + finished) = finished;
            finished = 0;
          }
          std::int32_t* const end = group_ + rank_[s] + 1;
          split(at, static_cast<std::int32_t>(end - at));
          at = end;
        }
      }
      if (finished != 0) *(at + finished) = finished;
      if (h_ > m_) break;
    }
    for (std::int32_t i = 0; i <= m_; ++i) group_[rank_[i]] = i;
  }

 private:
  [[nodiscard]] std::int32_t key(std::int32_t s) const { return rank_[s + h_]; }

  // Gives the group first[0..count) its number, the index of its last entry; a group of one
  // is finished.
  void name(std::int32_t* first, std::int32_t count) {
    const auto number = static_cast<std::int32_t>(first - group_) + count - 1;
    for (std::int32_t i = 0; i < count; ++i) rank_[first[i]] = number;
    if (count == 1) *first = -1;
  }

  // Sorts a group by the ranks h further on and names its new groups. The keys are gathered
  // once into the buffer beside the groups, so that the partitions read them in order, and
  // the names are given after the sort, left to right: a rank then never says more than the
  // entries to its left have been told.
  void split(std::int32_t* a, std::int32_t count) {
    std::int32_t* const keys = buffer_;
    for (std::int32_t i = 0; i < count; ++i) keys[i] = key(a[i]);
    sortByKeys(a, keys, count);
    std::int32_t first = 0;
    for (std::int32_t i = 1; i <= count; ++i) {
      if (i == count || keys[i] != keys[first]) {
        name(a + first, i - first);
        first = i;
      }
    }
  }

  // Quicksort of a[0..count) by keys[0..count), which move along; the smaller side by
  // recursion, so that its depth stays below log2 of the count.
  static void sortByKeys(std::int32_t* a, std::int32_t* keys,  // NOLINT(misc-no-recursion)
                         std::int32_t count) {
    sortByKeys(a, keys, count, partitionBudget(count));
  }
  static void sortByKeys(std::int32_t* a, std::int32_t* keys,  // NOLINT(misc-no-recursion)
                         std::int32_t count, int budget) {
    while (count > 8) {
      if (budget-- == 0) {
        heapSort(
            0, count, [keys](std::int32_t i, std::int32_t j) { return keys[i] < keys[j]; },
            [a, keys](std::int32_t i, std::int32_t j) {
              std::swap(a[i], a[j]);
              std::swap(keys[i], keys[j]);
            });
        return;
      }
      std::int32_t x = keys[0];
      std::int32_t y = keys[count / 2];
      std::int32_t z = keys[count - 1];
      if (x > y) std::swap(x, y);
      if (y > z) std::swap(y, z);
      if (x > y) std::swap(x, y);
      const std::int32_t pivot = y;
      std::int32_t lt = 0;
      std::int32_t i = 0;
      std::int32_t gt = count;
      while (i < gt) {
        const std::int32_t k = keys[i];
        if (k < pivot) {
          std::swap(a[lt], a[i]);
          std::swap(keys[lt++], keys[i++]);
        } else if (k > pivot) {
          --gt;
          std::swap(a[i], a[gt]);
          std::swap(keys[i], keys[gt]);
        } else {
          ++i;
        }
      }
      if (lt < count - gt) {
        sortByKeys(a, keys, lt, budget);
        a += gt;
        keys += gt;
        count -= gt;
      } else {
        sortByKeys(a + gt, keys + gt, count - gt, budget);
        count = lt;
      }
    }
    for (std::int32_t i = 1; i < count; ++i) {
      const std::int32_t v = a[i];
      const std::int32_t kv = keys[i];
      std::int32_t j = i;
      while (j > 0 && keys[j - 1] > kv) {
        a[j] = a[j - 1];
        keys[j] = keys[j - 1];
        --j;
      }
      a[j] = v;
      keys[j] = kv;
    }
  }

  std::int32_t* group_;
  std::int32_t* rank_;
  std::int32_t m_;
  std::int32_t* buffer_;
  std::int32_t h_ = 1;
};

using ByteCounts = std::array<std::array<std::int32_t, 256>, 2>;

// Bucket bounds for the induction: a byte text keeps its 257 counts; the reduced string, with
// up to n names, counts again into one array each time it needs them.
class ByteBuckets {
 public:
  // From the counts of each byte, in two tables to add up (starsOfBytes).
  explicit ByteBuckets(const ByteCounts& counts) {
    for (int c = 0; c < 256; ++c) start_[c + 1] = start_[c] + counts[0][c] + counts[1][c];
  }
  // Bucket c is [bounds()[c], bounds()[c + 1]).
  [[nodiscard]] const std::int32_t* bounds() const { return start_.data(); }
  std::int32_t* ends() {
    std::copy_n(start_.begin() + 1, 256, at_.begin());
    return at_.data();
  }
  std::int32_t* starts() {
    std::copy_n(start_.begin(), 256, at_.begin());
    return at_.data();
  }

 private:
  std::array<std::int32_t, 257> start_{};
  std::array<std::int32_t, 256> at_{};
};

class NameBuckets {
 public:
  // space has 2 * (k + 1) entries: the counts, then the bounds handed out.
  NameBuckets(const std::int32_t* text, std::int32_t n, std::int32_t k, std::int32_t* space)
      : text_(text), n_(n), k_(k), counts_(space), at_(space + k + 1) {
    recount();
  }
  // After anything else used the space.
  void recount() {
    std::fill_n(counts_, k_, 0);
    for (std::int32_t i = 0; i < n_; ++i) ++counts_[text_[i]];
  }
  std::int32_t* ends() {
    std::int32_t sum = 0;
    for (std::int32_t c = 0; c < k_; ++c) at_[c] = sum += counts_[c];
    return at_;
  }
  std::int32_t* starts() {
    std::int32_t sum = 0;
    for (std::int32_t c = 0; c < k_; ++c) {
      at_[c] = sum;
      sum += counts_[c];
    }
    return at_;
  }

 private:
  const std::int32_t* text_;
  std::int32_t n_;
  std::int32_t k_;
  std::int32_t* counts_;
  std::int32_t* at_;
};

constexpr std::int32_t kStar = std::int32_t{1} << 29;  // with kDone: an S* suffix
// A suffix of the names' sort, its flags taken off.
constexpr std::int32_t kSuffixOf = ~(kDone | kStar);

// Places the S* suffixes work[0..m) at the ends of their first-symbol buckets (in that order,
// from the bucket's end backwards) and induces all other suffixes from them. An entry of the
// array is 0 (empty), s > 0 (suffix s whose predecessor s-1 the running scan still places),
// ~s (suffix s whose predecessor is S-type, placed by the right-to-left scan; or s = 0) or
// kDone | s for a finished suffix s, with kStar on the S* ones. Given S* suffixes in suffix
// order, the result is the suffix order; given them in any order, the S* ones come out in the
// order of their S* substrings. (The last column of a byte text has its own induction,
// induceColumn.)
// The two scans of the induction, with the S* suffixes already in place.
template <typename Symbol, typename Buckets>
void induceFromPlaced(const Symbol* text, std::int32_t* work, std::int32_t n, Buckets& buckets) {
  std::int32_t* at = nullptr;

  // Left to right: each entry places its L-type predecessor at the head of its bucket.
  at = buckets.starts();
  {
    const std::int32_t j = n - 1;  // placed by the end of the text, before every suffix
    const Symbol c = text[j];
    work[at[c]++] = j > 0 && text[j - 1] >= c ? j : ~j;
  }
  for (std::int32_t i = 0; i < n; ++i) {
    if (i + kScanAhead < n) {
      const std::int32_t ahead = work[i + kScanAhead];
      if (ahead > 0 && ahead < kDone) __builtin_prefetch(text + ahead - 1);
    }
    const std::int32_t s = work[i];
    if (s <= 0) continue;
    const std::int32_t j = s - 1;
    const Symbol c = text[j];
    work[at[c]++] = j > 0 && text[j - 1] >= c ? j : ~j;
    work[i] = kDone | s;
  }

  // Right to left: each entry places its S-type predecessor at the tail of its bucket.
  at = buckets.ends();
  for (std::int32_t i = n - 1; i >= 0; --i) {
    if (i >= kScanAhead) {
      std::int32_t ahead = work[i - kScanAhead];
      if (ahead < 0) ahead = ~ahead;
      if (ahead > 0 && ahead < kDone) __builtin_prefetch(text + ahead - 1);
    }
    std::int32_t s = work[i];
    if (s >= kDone || s == 0) continue;
    if (s < 0) {
      s = ~s;
      if (s == 0) {
        work[i] = kDone;
        continue;
      }
    }
    const std::int32_t j = s - 1;
    const Symbol c = text[j];
    const std::int32_t k = --at[c];
    if (j == 0) {
      work[k] = ~0;
    } else if (text[j - 1] <= c) {
      work[k] = j;
    } else {
      work[k] = kDone | kStar | j;
    }
    work[i] = kDone | s;
  }
}

template <typename Symbol, typename Buckets>
void induce(const Symbol* text, std::int32_t* work, std::int32_t n, std::int32_t m,
            Buckets& buckets) {
  // In suffix order each one's place is at or after its index, so none is overwritten unread.
  std::int32_t* at = buckets.ends();
  std::fill(work + m, work + n, 0);
  for (std::int32_t j = m - 1; j >= 0; --j) {
    const std::int32_t p = work[j];
    work[j] = 0;
    work[--at[text[p]]] = p;
  }
  induceFromPlaced(text, work, n, buckets);
}

// The induction of sortedColumn, bucket by bucket: the sorted S* suffixes work[0..m) go to the
// tails of their buckets, the left-to-right scan reads only each bucket's L-type head and its
// S* tail (so the array needs no clearing), and each row's last-column byte goes to
// column[row] the first time it is known, in place of a done mark and a pass over work after
// the scans. The entries are as in induceFromPlaced, with one more thing: the ones still to
// be placed from carry the byte before their suffix above the start's bits, read when they
// were placed, so that where a scan places next does not wait on a load from the text.
// Returns the row of suffix 0.
std::int32_t induceColumn(const std::uint8_t* text, std::int32_t* work, std::int32_t n,
                          std::int32_t m, const ByteBuckets& buckets, std::uint8_t* column) {
  constexpr std::int32_t kStartMask = (std::int32_t{1} << kField) - 1;
  const auto startOf = [](std::int32_t e) { return e & kStartMask; };
  const auto byteOf = [](std::int32_t e) { return static_cast<std::uint8_t>(e >> kField); };
  const auto withByte = [](std::int32_t p, std::uint8_t b) {
    return p | (static_cast<std::int32_t>(b) << kField);
  };
  const std::int32_t* const bound = buckets.bounds();
  std::array<std::int32_t, 256> at{};
  // In suffix order each one's place is at or after its index, so none is overwritten unread.
  std::copy_n(bound + 1, 256, at.begin());
  for (std::int32_t j = m - 1; j >= 0; --j) {
    if (j >= kScanAhead) __builtin_prefetch(text + work[j - kScanAhead] - 1);
    const std::int32_t p = work[j];  // S*, so p >= 1
    work[--at[text[p]]] = withByte(p, text[p - 1]);
  }
  const std::array<std::int32_t, 256> starBegin = at;
  // The text the scans will read for entry e, if e > 0 is one they place from: they give it
  // the entry some way ahead, and nothing for the other kinds.
  const auto prefetchFor = [text, startOf](std::int32_t e) {
    if (static_cast<std::uint32_t>(e - 1) < static_cast<std::uint32_t>(kDone - 1)) {
      __builtin_prefetch(text + std::max(startOf(e) - 2, 0));
    }
  };
  // Places L-type suffix j, which starts with c, at the head of its bucket.
  const auto placeL = [text, work, &at, withByte](std::int32_t j, std::uint8_t c) {
    if (j == 0) {
      work[at[c]++] = ~0;
      return;
    }
    const std::uint8_t before = text[j - 1];
    const std::int32_t e = withByte(j, before);
    work[at[c]++] = before >= c ? e : ~e;
  };

  // Left to right. Entries past a bucket's head are not read: the S-type ones there are not
  // placed yet and the S* tail comes next.
  std::copy_n(bound, 256, at.begin());
  placeL(n - 1, text[n - 1]);  // placed by the end of the text, before every suffix
  for (int b = 0; b < 256; ++b) {
    for (std::int32_t i = bound[b]; i < at[b]; ++i) {
      prefetchFor(work[std::min(i + kScanAhead, n - 1)]);
      const std::int32_t e = work[i];
      if (e <= 0) continue;
      column[i] = byteOf(e);
      placeL(startOf(e) - 1, byteOf(e));
    }
    for (std::int32_t i = starBegin[b]; i < bound[b + 1]; ++i) {
      prefetchFor(work[std::min(i + kScanAhead, n - 1)]);
      const std::int32_t e = work[i];
      placeL(startOf(e) - 1, byteOf(e));
    }
  }

  // Right to left: each S-type tail, which this scan fills, then the L-type head, whose ~e
  // entries have an S-type predecessor still to place.
  const std::array<std::int32_t, 256> lEnd = at;
  std::copy_n(bound + 1, 256, at.begin());
  std::int32_t origin = 0;
  // Places S-type suffix j, which starts with c, at the tail of its bucket: finished with its
  // last-column byte if it is S*.
  const auto placeS = [text, work, &at, withByte](std::int32_t j, std::uint8_t c) {
    const std::int32_t k = --at[c];
    if (j == 0) {
      work[k] = ~0;
      return;
    }
    const std::uint8_t before = text[j - 1];
    work[k] = before <= c ? withByte(j, before) : kDone | before;
  };
  for (int b = 255; b >= 0; --b) {
    for (std::int32_t i = bound[b + 1] - 1; i >= lEnd[b]; --i) {
      if (i >= kScanAhead) prefetchFor(work[i - kScanAhead]);
      const std::int32_t e = work[i];
      if (e >= kDone) {
        column[i] = static_cast<std::uint8_t>(e);
      } else if (e == ~0) {
        origin = i;
      } else {
        column[i] = byteOf(e);
        placeS(startOf(e) - 1, byteOf(e));
      }
    }
    for (std::int32_t i = lEnd[b] - 1; i >= bound[b]; --i) {
      if (i >= kScanAhead) prefetchFor(~work[i - kScanAhead]);
      const std::int32_t e = work[i];
      if (e >= 0) continue;
      if (e == ~0) {
        origin = i;
      } else {
        column[i] = byteOf(~e);
        placeS(startOf(~e) - 1, byteOf(~e));
      }
    }
  }
  return origin;
}

// Calls visit(p) for each S* suffix p (S-type, after an L-type one) of text[0..n), from the
// right. Suffix n-1 is L-type: the end is below it.
// The types by bit operations, not branches: on text a branch on them is mispredicted often.
template <typename Symbol, typename Visit>
void forEachStar(const Symbol* text, std::int32_t n, Visit visit) {
  bool nextIsS = false;
  for (std::int32_t i = n - 2; i >= 0; --i) {
    const bool isS = (text[i] < text[i + 1]) | ((text[i] == text[i + 1]) & nextIsS);
    visit(i + 1, !isS & nextIsS);
    nextIsS = isS;
  }
}

// The S* suffixes of text[0..n) in ascending order of start into outEnd[-m..0); returns m.
// Also writes outEnd[-m - 1], which must exist.
template <typename Symbol>
std::int32_t starsOf(const Symbol* text, std::int32_t n, std::int32_t* outEnd) {
  std::int32_t m = 0;
  forEachStar(text, n, [&](std::int32_t p, bool star) {
    outEnd[-m - 1] = p;
    m += star ? 1 : 0;
  });
  return m;
}

// For the eight positions t[0..8): bit 7 - k is set where t[k] < t[k + 1] (less), or where
// they are equal (same), by byte-wise arithmetic in one word (no byte borrows from another).
void compareNext(const std::uint8_t* t, std::uint64_t& less, std::uint64_t& same) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  constexpr std::uint64_t kLow = ~kHigh;
  const std::uint64_t x = loadLittleEndian(t);
  const std::uint64_t y = loadLittleEndian(t + 1);
  const std::uint64_t lowAtLeast = ((x | kHigh) - (y & kLow)) & kHigh;
  const std::uint64_t lessBytes = (~x & y & kHigh) | (~(x ^ y) & kHigh & ~lowAtLeast);
  const std::uint64_t z = x ^ y;
  const std::uint64_t sameBytes = ~(((z & kLow) + kLow) | z) & kHigh;
  // Byte k's top bit to bit 7 - k of the top byte; the products' other bits never meet.
  constexpr std::uint64_t kGather = 0x8040201008040201ULL;
  less = ((lessBytes >> 7) * kGather) >> 56;
  same = ((sameBytes >> 7) * kGather) >> 56;
}

// starsOf for a byte text, which also adds the count of each byte to counts: into two tables
// by turns, so that a run of one byte does not wait on its own last increment. From the right
// one position at a time until 64-position words remain, then a word at a time: with bit r
// for position base + 63 - r, suffix types follow S = less | (same & S of the bit before),
// the carries of (less | same) + less, without a branch or a chain of one step a position.
std::int32_t starsOfBytes(const std::uint8_t* text, std::int32_t n, std::int32_t* outEnd,
                          ByteCounts& counts) {
  std::int32_t* out = outEnd - 1;
  unsigned nextIsS = 0;  // suffix n - 1 is L-type: the end is below it
  unsigned after = text[n - 1];
  ++counts[0][after];
  const std::int32_t words = (n - 1) / 64;  // positions [0, 64 words) and the byte after them
  for (std::int32_t i = n - 2; i >= 64 * words; --i) {
    const unsigned c = text[i];
    ++counts[i & 1][c];
    const unsigned isS =
        static_cast<unsigned>(c < after) | (static_cast<unsigned>(c == after) & nextIsS);
    *out = i + 1;
    out -= nextIsS & ~isS;  // i + 1 is S* when it is S-type and i is not
    nextIsS = isS;
    after = c;
  }
  std::uint64_t carry = nextIsS;  // the type of the position right of the word
  std::array<std::int32_t, 256>& evens = counts[0];
  std::array<std::int32_t, 256>& odds = counts[1];
  for (std::int32_t w = words - 1; w >= 0; --w) {
    const std::int32_t base = 64 * w;
    std::uint64_t less = 0;
    std::uint64_t same = 0;
    const std::uint8_t* group = text + base;
    for (int shift = 56; shift >= 0; shift -= 8, group += 8) {
      std::uint64_t l = 0;
      std::uint64_t e = 0;
      compareNext(group, l, e);
      less |= l << shift;
      same |= e << shift;
    }
    for (int k = 0; k < 64; k += 2) {
      ++evens[text[base + k]];
      ++odds[text[base + k + 1]];
    }
    const std::uint64_t a = less | same;
    const std::uint64_t partial = a + less;
    const std::uint64_t sum = partial + carry;
    const std::uint64_t carryOut =
        static_cast<std::uint64_t>(partial < a) | static_cast<std::uint64_t>(sum < partial);
    const std::uint64_t types = ((sum ^ a ^ less) >> 1) | (carryOut << 63);
    // Bit r for position base + 64 - r: S-type there and L-type at the position before.
    std::uint64_t stars = ((types << 1) | carry) & ~types;
    while (stars != 0) {
      *out-- = base + 64 - std::countr_zero(stars);
      stars &= stars - 1;
    }
    carry = types >> 63;
  }
  return static_cast<std::int32_t>(outEnd - 1 - out);
}

// Names the S* substrings of text[0..n) (the m entries sa[0..m), in their sorted order) and
// writes the reduced string, a name a substring in text order, to the end of sa; returns the
// number of names. lengths[p / 2] is the length of the S* substring at p.
std::int32_t nameSubstrings(const std::int32_t* text, std::int32_t* sa, std::int32_t n,
                            std::int32_t m, const std::int32_t* lengths) {
  // S* starts are at least two apart and below n - 1, so sa[m + p / 2] is p's own slot.
  std::fill(sa + m, sa + n, 0);
  constexpr std::int32_t kAhead = 8;
  std::int32_t names = 0;
  std::int32_t previous = -1;
  std::int32_t previousLength = 0;
  for (std::int32_t r = 0; r < m; ++r) {
    if (r + kAhead < m) {
      const std::int32_t ahead = sa[r + kAhead];
      __builtin_prefetch(lengths + ahead / 2);
      __builtin_prefetch(sa + m + ahead / 2);
      __builtin_prefetch(text + ahead);
    }
    const std::int32_t p = sa[r];
    const std::int32_t length = lengths[p / 2];
    // The last S* substring runs into the end of the text and equals no other.
    bool same =
        previous >= 0 && length == previousLength && p + length <= n && previous + length <= n;
    for (std::int32_t i = 0; same && i < length; ++i) same = text[p + i] == text[previous + i];
    if (!same) ++names;
    sa[m + p / 2] = names;
    previous = p;
    previousLength = length;
  }
  // j >= i throughout, so the writes of the empty slots fall on slots already read.
  std::int32_t j = n - 1;
  for (std::int32_t i = n - 1; i >= m; --i) {
    const std::int32_t name = sa[i];
    sa[j] = name - 1;
    j -= name != 0 ? 1 : 0;
  }
  return names;
}

// The suffix array of text[0..n) over names 0..k-1 into sa[0..n) by prefix doubling, for a
// reduced string whose names repeat too little for another level of induced sorting to pay:
// the groups start as the names' buckets. sa has room for n + 1 entries, space for 2n + 1.
void doubleNames(const std::int32_t* text, std::int32_t* sa, std::int32_t n, std::int32_t k,
                 std::int32_t* space) {
  std::int32_t* const rank = space;
  std::int32_t* const next = space + n + 1;  // the buckets' heads, then the doubling's keys
  std::fill_n(next, k + 1, 0);
  for (std::int32_t i = 0; i < n; ++i) ++next[text[i] + 1];
  for (std::int32_t c = 0; c < k; ++c) next[c + 1] += next[c];
  // A group's number is the index of its last entry in group[1..n].
  for (std::int32_t i = 0; i < n; ++i) rank[i] = next[text[i] + 1];
  rank[n] = 0;
  std::int32_t* const group = sa;
  group[0] = -1;
  for (std::int32_t i = 0; i < n; ++i) group[1 + next[text[i]]++] = i;
  std::int32_t begin = 0;
  for (std::int32_t c = 0; c < k; ++c) {
    const std::int32_t end = next[c];
    if (end - begin == 1) group[end] = -1;
    begin = end;
  }
  Doubling(group, rank, n, next).run();
  std::memmove(sa, sa + 1, static_cast<std::size_t>(n) * sizeof(std::int32_t));
}

// The suffix array of the reduced string text[0..n) over names 0..k-1 into sa[0..n), by
// induced sorting and recursion on the S* substrings' names (Nong, Zhang and Chan), with the
// flags kDone and kStar left on (kSuffixOf takes them off). The first level has k below
// n / kFewNames and at room for n + 1 entries; the recursion keeps within sa and at: a
// deeper level has at most half the first one's n and k below half its own n, so it needs at
// most 3/4 of the first one's n + 3 entries of at.
void sortNames(const std::int32_t* text, std::int32_t* sa,  // NOLINT(misc-no-recursion)
               std::int32_t n, std::int32_t k, std::int32_t* at) {
  NameBuckets buckets(text, n, k, at);
  // The S* substrings' lengths past the buckets (2 * (k + 1) + n / 2 + 1 entries of at in
  // all), from the pass that places them.
  std::int32_t* const lengths = at + 2 * static_cast<std::ptrdiff_t>(k + 1);
  // In text order, straight into their buckets' ends.
  std::fill(sa, sa + n, 0);
  std::int32_t m = 0;
  {
    std::int32_t* const ends = buckets.ends();
    std::int32_t next = n;
    forEachStar(text, n, [&](std::int32_t p, bool star) {
      if (!star) return;
      sa[--ends[text[p]]] = p;
      ++m;
      lengths[p / 2] = next - p + 1;
      next = p;
    });
  }
  // With one S* suffix or none that is already the order to induce from.
  if (m > 1) {
    induceFromPlaced(text, sa, n, buckets);
    std::int32_t c = 0;
    for (std::int32_t i = 0; i < n; ++i) {
      const std::int32_t s = sa[i];
      sa[c] = s & kSuffixOf;
      c += (s & kStar) != 0 ? 1 : 0;
    }
    const std::int32_t names = nameSubstrings(text, sa, n, m, lengths);
    // The next level by induced sorting where its names repeat a lot, else by doubling: on
    // the text blocks, whose second level has a third of its names distinct and the third
    // level a half, that was faster than induced sorting at every level and than doubling
    // from the second. Doubling keeps within sa and at, as m < n / 2.
    const std::int32_t* const reduced = sa + n - m;
    if (names == m) {
      for (std::int32_t i = 0; i < m; ++i) sa[reduced[i]] = i;
    } else if (names < m / kRepeatingNames) {
      sortNames(reduced, sa, m, names, at);
      buckets.recount();
    } else {
      doubleNames(reduced, sa, m, names, at);
      buckets.recount();
    }
    std::int32_t* const starts = sa + n - m;
    starsOf(text, n, sa + n);
    for (std::int32_t r = 0; r < m; ++r) sa[r] = starts[sa[r] & kSuffixOf];
    induce(text, sa, n, m, buckets);
  } else {
    induceFromPlaced(text, sa, n, buckets);
  }
}

// Sorts the S* suffixes, whose starts stars[0..m) ascend, into work[0..m). Uses
// scratch[0..roomEntries), roomEntries > m, for the substring sort's keys, then for the names
// or ranks, and buckets[0..65536] for the two-byte bucket counts.
void sortStars(const std::uint8_t* text, std::int32_t n, const std::int32_t* stars, std::int32_t m,
               std::int32_t* work, std::int32_t* scratch, std::int32_t roomEntries,
               std::int32_t* buckets) {
  const Entries entries(work);
  const auto pairOf = [text](std::int32_t p) { return (text[p] << 8) | text[p + 1]; };

  std::fill_n(buckets, kPairBuckets + 1, 0);
  for (std::int32_t k = 0; k < m; ++k) ++buckets[pairOf(stars[k]) + 1];
  // The keys of the entries that the room takes at their places, the first keyRoom, are read
  // here, with the text in order, not later at random within each bucket. A bucket that
  // ends past them takes the room's start for its own keys once the buckets before it are
  // sorted.
  const std::int32_t keyRoom = roomEntries / 2;
  for (std::int32_t b = 0; b < kPairBuckets; ++b) buckets[b + 1] += buckets[b];
  const Entries keys(scratch);
  SubstringSort sorter(text, n, keys);
  for (std::int32_t k = 0; k < m; ++k) {
    const std::int32_t p = stars[k];
    const std::uint64_t v = makeEntry(p, k, k + 1 < m ? stars[k + 1] : n);
    const std::int32_t r = buckets[pairOf(p)]++;
    entries.put(r, v);
    if (r < keyRoom) keys.put(r, sorter.key(v, 2));
  }
  // buckets[b] is now the end of bucket b, the start of b + 1.
  std::int32_t begin = 0;
  for (std::int32_t b = 0; b < kPairBuckets; ++b) {
    const std::int32_t end = buckets[b];
    if (end - begin > 1) {
      const Entries bucket(work + 2 * std::ptrdiff_t{begin});
      if (end <= keyRoom) {
        sorter.sortGathered(entries, begin, end, 2);
      } else if (end - begin <= keyRoom) {
        sorter.sort(bucket, 0, end - begin, 2);
      } else {
        sorter.sortUngathered(bucket, 0, end - begin, 2);
      }
    }
    begin = end;
  }

  if (!sorter.repeats()) {
    for (std::int32_t r = 0; r < m; ++r) work[r] = entryStart(entries.get(r));
    return;
  }
  // Equal substrings share a name: the reduced string of names, one per S* suffix in text
  // order, sorts as the S* suffixes do. Where few names repeat a lot (text), induced sorting
  // of the reduced string is faster; where many names repeat a little, doubling their ranks.
  std::int32_t names = 0;
  for (std::int32_t r = 0; r < m; ++r) names += (entries.get(r) & kSameAsPrevious) == 0 ? 1 : 0;
  if (names < m / kFewNames) {
    // work past m is free for the name buckets: m <= (n - 1) / 2 as S* starts are two apart
    // and lie in 1..n-2, so n - m > 2 * (names + 1) here, and in the recursion, where names
    // number at most half of m.
    std::int32_t* const reduced = scratch;
    std::int32_t name = -1;
    for (std::int32_t r = 0; r < m; ++r) {
      const std::uint64_t v = entries.get(r);
      if ((v & kSameAsPrevious) == 0) ++name;
      reduced[entryIndex(v)] = name;
    }
    sortNames(reduced, work, m, names, work + m);
    for (std::int32_t r = 0; r < m; ++r) work[r] = stars[work[r] & kSuffixOf];
    return;
  }
  // rank[k] is the group number of k's name.
  std::int32_t* const rank = scratch;
  std::int32_t groupEnd = m;
  for (std::int32_t r = m - 1; r >= 0; --r) {
    const std::uint64_t v = entries.get(r);
    if (r + 1 < m && (entries.get(r + 1) & kSameAsPrevious) == 0) groupEnd = r + 1;
    if (r + 1 == m) groupEnd = m;
    rank[entryIndex(v)] = groupEnd;
  }
  rank[m] = 0;
  // group[r + 1] over entry r: never ahead of the entries still to be read.
  std::int32_t* const group = work;
  for (std::int32_t r = 0; r < m; ++r) {
    const std::uint64_t v = entries.get(r);
    const bool single =
        (v & kSameAsPrevious) == 0 && (r + 1 == m || (entries.get(r + 1) & kSameAsPrevious) == 0);
    group[r + 1] = single ? -1 : entryIndex(v);
  }
  group[0] = -1;
  // work past the groups is free for the keys: n - m - 1 >= m.
  Doubling(group, rank, m, work + m + 1).run();
  for (std::int32_t r = 0; r < m; ++r) work[r] = stars[group[r + 1]];
}

using Clock = std::chrono::steady_clock;
double since(Clock::time_point& mark) {
  const Clock::time_point now = Clock::now();
  const double seconds = std::chrono::duration<double>(now - mark).count();
  mark = now;
  return seconds;
}

// Sorts the S* suffixes of text[0..n), n >= 2, into work[0..m) and returns m; adds the count
// of each byte to counts.
std::int32_t sortedStars(const std::uint8_t* text, std::int32_t* work, std::int32_t n,
                         const SortRoom& room, ByteCounts& counts, SortPhases* phases,
                         Clock::time_point& mark) {
  // S* starts are at least two apart and lie in 1..n-2, so m <= (n - 1) / 2, and starsOfBytes
  // writes at most m + 1 entries: half a block has room for them, and for the ranks.
  const auto half = static_cast<std::int32_t>(sortHalfEntries(n));
  std::int32_t* const starsEnd = room.stars + half;
  const std::int32_t m = starsOfBytes(text, n, starsEnd, counts);
  if (phases != nullptr) phases->classify += since(mark);
  if (m == 1) work[0] = starsEnd[-1];
  const auto ranks = static_cast<std::int32_t>(std::min<std::size_t>(room.rankEntries, 0x7FFFFFFF));
  if (m > 1) sortStars(text, n, starsEnd - m, m, work, room.ranks, ranks, room.buckets);
  if (phases != nullptr) phases->sort += since(mark);
  return m;
}

}  // namespace

static_assert(kSortBuckets == kPairBuckets + 1);

std::size_t sortHalfEntries(std::int32_t n) { return static_cast<std::size_t>(n) / 2 + 2; }

std::size_t sortLeanRankEntries(std::int32_t n) { return sortHalfEntries(n); }

std::size_t sortScratchEntries(std::int32_t n) {
  return kSortBuckets + sortHalfEntries(n) + static_cast<std::size_t>(n) + 2;
}

SortRoom SortRoom::within(std::int32_t* scratch, std::int32_t n) {
  const std::size_t half = sortHalfEntries(n);
  return SortRoom{scratch, scratch + kSortBuckets, scratch + kSortBuckets + half,
                  static_cast<std::size_t>(n) + 2};
}

std::int32_t sortedColumn(std::uint8_t* text, std::int32_t* work, std::int32_t n,
                          const SortRoom& room, SortPhases* phases) {
  if (n > kMaxSortLength) return -1;
  if (n <= 1) return n;
  Clock::time_point mark = phases != nullptr ? Clock::now() : Clock::time_point{};
  ByteCounts counts{};
  const std::int32_t m = sortedStars(text, work, n, room, counts, phases, mark);
  const ByteBuckets buckets(counts);
  // The stars' half block, 2 bytes a block byte, is free once the S* suffixes are sorted.
  auto* const column = reinterpret_cast<std::uint8_t*>(room.stars);
  const std::int32_t origin = induceColumn(text, work, n, m, buckets, column);
  // The row of the empty suffix first, the row of suffix 0 left out.
  text[0] = text[n - 1];
  std::memcpy(text + 1, column, static_cast<std::size_t>(origin));
  std::memcpy(text + 1 + origin, column + origin + 1, static_cast<std::size_t>(n - 1 - origin));
  if (phases != nullptr) phases->induce += since(mark);
  return origin + 1;
}

std::int32_t sortedColumn(std::uint8_t* text, std::int32_t* work, std::int32_t n) {
  std::vector<std::int32_t> scratch(sortScratchEntries(n));
  return sortedColumn(text, work, n, SortRoom::within(scratch.data(), n));
}

int suffixOrder(const std::uint8_t* text, std::int32_t* work, std::int32_t n, const SortRoom& room,
                SortPhases* phases) {
  if (n > kMaxSortLength) return -1;
  if (n <= 0) return 0;
  if (n == 1) {
    work[0] = 0;
    return 0;
  }
  Clock::time_point mark = phases != nullptr ? Clock::now() : Clock::time_point{};
  ByteCounts counts{};
  const std::int32_t m = sortedStars(text, work, n, room, counts, phases, mark);
  ByteBuckets buckets(counts);
  induce(text, work, n, m, buckets);
  for (std::int32_t i = 0; i < n; ++i) work[i] &= kSuffixOf;
  if (phases != nullptr) phases->induce += since(mark);
  return 0;
}

int suffixOrder(const std::uint8_t* text, std::int32_t* work, std::int32_t n) {
  std::vector<std::int32_t> scratch(sortScratchEntries(n));
  return suffixOrder(text, work, n, SortRoom::within(scratch.data(), n));
}

}  // namespace bzip2
