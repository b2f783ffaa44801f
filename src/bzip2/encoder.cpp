// Adapted from libbzip2 1.0.8 (huffman.c, compress.c, bzlib.c); see LICENSES/libbzip2.txt.
#include "bzip2/encoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

#include "bzip2/block_sort.h"
#include "bzip2/format.h"
#include "common/byte_order.h"
#include "pool/pool.h"

// The stream follows libbzip2 1.0.8's writer step by step (run-length step and block filling
// of its streaming interface, CRCs, symbol map, MTF and zero-run coding, table choice and
// refinement, Huffman lengths, selector and length coding), so that a packed byte never depends
// on which of the two paths made it. Only the block sort differs, and for a block whose
// rotations are all distinct every correct sort gives the same order.

namespace bzip2 {
namespace {

constexpr int kRunA = 0;
constexpr int kRunB = 1;
constexpr std::size_t kMaxNodes = 2 * std::size_t{kMaxAlphabet};  // leaves and inner nodes
constexpr int kIterations = 4;
constexpr int kMaxCodeLength = 17;
constexpr std::uint8_t kLesserCost = 0;
constexpr std::uint8_t kGreaterCost = 15;
constexpr int kMaxRun = 255;
constexpr std::uint64_t kEveryByte = 0x0101010101010101U;  // a byte repeated over a word

// A block of the allocation pool, given back when it goes out of scope.
class PoolBlock {
 public:
  PoolBlock(pool::Pool& pool, std::size_t bytes)
      : pool_(pool),
        address_(bytes <= 0x7FFFFFFF ? pool::poolAlloc(pool, static_cast<std::int32_t>(bytes))
                                     : nullptr) {}
  PoolBlock(const PoolBlock&) = delete;
  PoolBlock& operator=(const PoolBlock&) = delete;
  PoolBlock(PoolBlock&&) = delete;
  PoolBlock& operator=(PoolBlock&&) = delete;
  ~PoolBlock() { pool::poolFree(pool_, address_); }
  [[nodiscard]] void* get() const { return address_; }

 private:
  pool::Pool& pool_;
  void* address_;
};

// Writes bits most significant first, as the library does; bytes that do not fit are dropped
// and remembered, so the caller declines the whole stream.
class BitWriter {
 public:
  explicit BitWriter(std::span<std::uint8_t> output) : output_(output) {}

  void put(int bits, std::uint32_t value) {
    buffer_ = (buffer_ << bits) | value;
    live_ += bits;
    if (live_ >= 32) {
      live_ -= 32;
      const auto word = static_cast<std::uint32_t>(buffer_ >> live_);
      if (output_.size() - written_ < 4) {
        overflow_ = true;
        return;
      }
      common::storeBe32(&output_[written_], word);
      written_ += 4;
    }
  }

  // Puts the codes of `values` from one table. With room for eight bytes past the last code,
  // whole bytes go out with no test for a full word: three codes of at most 17 bits join the
  // at most 7 bits left over, and all eight bytes of the buffer are stored, of which those
  // past the whole bytes are written again later. The buffer stays in locals, as the output
  // bytes may alias any member.
  void putCodes(std::span<const std::uint16_t> values, const std::uint8_t* length,
                const std::uint32_t* code) {
    const std::size_t most =
        static_cast<std::size_t>(live_) / 8 + (values.size() * std::size_t{kMaxCodeLength} + 7) / 8;
    if (output_.size() - written_ < most + 8) {
      for (const std::uint16_t value : values) put(length[value], code[value]);
      return;
    }
    std::uint64_t buffer = buffer_;
    int live = live_;
    std::uint8_t* out = output_.data() + written_;
    const auto flush = [&] {
      // The live bits at the top; live may be 0, so the shift is split to stay below 64.
      const std::uint64_t top = (buffer << 1U) << (63 - live);
      common::storeBe32(out, static_cast<std::uint32_t>(top >> 32U));
      common::storeBe32(out + 4, static_cast<std::uint32_t>(top));
      out += live / 8;
      live %= 8;
    };
    const auto add = [&](std::uint16_t value) {
      buffer = (buffer << length[value]) | code[value];
      live += length[value];
    };
    flush();
    std::size_t i = 0;
    // Under eight bits stay after a flush, so three codes always fit the 64-bit buffer.
    static_assert(7 + 3 * kMaxCodeLength <= 64);
    for (; i + 3 <= values.size(); i += 3) {
      add(values[i]);
      add(values[i + 1]);
      add(values[i + 2]);
      flush();
    }
    for (; i < values.size(); ++i) {
      add(values[i]);
      flush();
    }
    buffer_ = buffer;
    live_ = live;
    written_ = static_cast<std::size_t>(out - output_.data());
  }

  void putWord(std::uint32_t value) {
    put(16, value >> 16);
    put(16, value & 0xFFFFU);
  }

  void putMagic(std::uint64_t magic) {  // the 48-bit block and end markers
    put(24, static_cast<std::uint32_t>(magic >> 24));
    put(24, static_cast<std::uint32_t>(magic & 0xFFFFFFU));
  }

  // Pads the last byte with zero bits; returns the stream length.
  std::size_t finish() {
    while (live_ > 0) {
      const int take = std::min(live_, 8);
      const auto byte = static_cast<std::uint8_t>(((buffer_ >> (live_ - take)) << (8 - take)));
      live_ -= take;
      if (written_ == output_.size()) {
        overflow_ = true;
        break;
      }
      output_[written_++] = byte;
    }
    return written_;
  }

  [[nodiscard]] bool overflowed() const { return overflow_; }

 private:
  std::span<std::uint8_t> output_;
  std::size_t written_ = 0;
  std::uint64_t buffer_ = 0;
  int live_ = 0;
  bool overflow_ = false;
};

// The coder's per-block tables; from the pool, as they are too big for a worker's stack frame.
struct CoderTables {
  std::array<std::int32_t, kMaxAlphabet> mtfFreq;
  std::array<std::array<std::uint8_t, kMaxAlphabet>, kMaxGroups> length;
  std::array<std::array<std::uint32_t, kMaxAlphabet>, kMaxGroups> code;
  std::array<std::array<std::int32_t, kMaxAlphabet>, kMaxGroups> rfreq;
  std::array<std::uint8_t, kMaxSelectors> selector;
  std::array<std::uint8_t, kMaxSelectors> selectorMtf;
};

// The library's Huffman length builder, tie for tie: the heap order decides equal weights,
// and too long a code halves the frequencies and starts over. A heap entry carries its node's
// weight in its upper half, so a comparison needs no load through the node; entries compare by
// that half alone, as the library compares weights, so equal weights keep its order.
void makeCodeLengths(std::uint8_t* length, const std::int32_t* freq, int alphaSize) {
  using Entry = std::uint64_t;
  const auto entry = [](std::int32_t weight, std::int32_t node) {
    return Entry{static_cast<std::uint32_t>(weight)} << 32U | static_cast<std::uint32_t>(node);
  };
  const auto weightOf = [](Entry e) { return static_cast<std::int32_t>(e >> 32U); };
  const auto nodeOf = [](Entry e) { return static_cast<std::int32_t>(e & 0xFFFFFFFFU); };
  std::array<Entry, kMaxAlphabet + 2> heap{};  // heap[0], weight 0, stops every rise
  std::array<std::int32_t, kMaxAlphabet + 1> weight{};
  std::array<std::int32_t, kMaxNodes> parent{};
  for (int i = 0; i < alphaSize; ++i) weight[i + 1] = (freq[i] == 0 ? 1 : freq[i]) << 8;

  int heapSize = 0;
  const auto upHeap = [&](int z) {
    const Entry e = heap[z];
    while (weightOf(e) < weightOf(heap[z >> 1])) {
      heap[z] = heap[z >> 1];
      z >>= 1;
    }
    heap[z] = e;
  };
  const auto downHeap = [&](int z) {
    const Entry e = heap[z];
    while (true) {
      int child = z << 1;
      if (child > heapSize) break;
      if (child < heapSize && weightOf(heap[child + 1]) < weightOf(heap[child])) ++child;
      if (weightOf(e) < weightOf(heap[child])) break;
      heap[z] = heap[child];
      z = child;
    }
    heap[z] = e;
  };
  const auto addWeights = [](std::int32_t a, std::int32_t b) {
    const std::int32_t depth = 1 + std::max(a & 0xFF, b & 0xFF);
    return ((a & ~0xFF) + (b & ~0xFF)) | depth;
  };

  while (true) {
    int nodes = alphaSize;
    heapSize = 0;
    parent[0] = -2;
    for (int i = 1; i <= alphaSize; ++i) {
      parent[i] = -1;
      heap[++heapSize] = entry(weight[i], i);
      upHeap(heapSize);
    }
    while (heapSize > 1) {
      const Entry first = heap[1];
      heap[1] = heap[heapSize--];
      downHeap(1);
      const Entry second = heap[1];
      heap[1] = heap[heapSize--];
      downHeap(1);
      ++nodes;
      parent[nodeOf(first)] = parent[nodeOf(second)] = nodes;
      parent[nodes] = -1;
      heap[++heapSize] = entry(addWeights(weightOf(first), weightOf(second)), nodes);
      upHeap(heapSize);
    }

    bool tooLong = false;
    for (int i = 1; i <= alphaSize; ++i) {
      int depth = 0;
      for (int k = i; parent[k] >= 0; k = parent[k]) ++depth;
      length[i - 1] = static_cast<std::uint8_t>(depth);
      if (depth > kMaxCodeLength) tooLong = true;
    }
    if (!tooLong) return;
    for (int i = 1; i <= alphaSize; ++i) weight[i] = (1 + (weight[i] >> 8) / 2) << 8;
  }
}

void assignCodes(std::uint32_t* code, const std::uint8_t* length, int alphaSize) {
  const auto [minLength, maxLength] = std::minmax_element(length, length + alphaSize);
  std::uint32_t next = 0;
  for (int n = *minLength; n <= *maxLength; ++n) {
    for (int i = 0; i < alphaSize; ++i) {
      if (length[i] == n) code[i] = next++;
    }
    next <<= 1;
  }
}

// Length of the common prefix of the rotations of `s` that begin at `a` and `b` (both below
// its size), up to `limit` bytes; compares eight bytes at a time where neither wraps.
std::size_t commonPrefix(std::span<const std::uint8_t> s, std::size_t a, std::size_t b,
                         std::size_t limit) {
  const std::size_t n = s.size();
  std::size_t k = 0;
  while (k < limit) {
    if constexpr (std::endian::native == std::endian::little) {
      if (a + 8 <= n && b + 8 <= n && k + 8 <= limit) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, &s[a], 8);
        std::memcpy(&y, &s[b], 8);
        if (x != y) return k + static_cast<std::size_t>(std::countr_zero(x ^ y) / 8);
        k += 8;
        a += 8;
        b += 8;
        if (a == n) a = 0;
        if (b == n) b = 0;
        continue;
      }
    }
    if (s[a] != s[b]) return k;
    ++k;
    if (++a == n) a = 0;
    if (++b == n) b = 0;
  }
  return limit;
}

// Eight bytes as one word, byte 0 lowest; a single load where the machine's order already is
// that.
std::uint64_t loadLittle64(const std::uint8_t* bytes) {
  std::uint64_t word = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&word, bytes, 8);
  } else {
    for (int b = 0; b < 8; ++b) word |= std::uint64_t{bytes[b]} << (8 * b);
  }
  return word;
}

// Flags the top bit of each zero byte of `x`. A borrow can flag a byte above a zero byte too,
// never one below, so the lowest flag marks the first zero byte exactly.
constexpr std::uint64_t zeroBytes(std::uint64_t x) {
  return (x - kEveryByte) & ~x & (kEveryByte << 7);
}

// The first index from `at` (1 or more) up to `end` whose byte equals the one before it, or
// `end`; eight bytes at a time.
std::size_t unequalStretch(std::span<const std::uint8_t> s, std::size_t at, std::size_t end) {
  if constexpr (std::endian::native == std::endian::little) {
    for (; at + 8 <= end; at += 8) {
      std::uint64_t x = 0;
      std::uint64_t y = 0;
      std::memcpy(&x, &s[at], 8);
      std::memcpy(&y, &s[at - 1], 8);
      if (const std::uint64_t equal = zeroBytes(x ^ y); equal != 0) {
        return at + static_cast<std::size_t>(std::countr_zero(equal) / 8);
      }
    }
  }
  while (at < end && s[at] != s[at - 1]) ++at;
  return at;
}

// How often each byte value occurs in `s`. Four tables take turns, so that a run of one value
// does not wait on its own count from the byte before.
using ByteCounts = std::array<std::int32_t, 256>;
ByteCounts countBytes(std::span<const std::uint8_t> s) {
  std::array<ByteCounts, 4> part{};
  const std::size_t n = s.size();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++part[0][s[i]];
    ++part[1][s[i + 1]];
    ++part[2][s[i + 2]];
    ++part[3][s[i + 3]];
  }
  for (; i < n; ++i) ++part[0][s[i]];
  for (int v = 0; v < 256; ++v) part[0][v] += part[1][v] + part[2][v] + part[3][v];
  return part[0];
}

// Index of the block's least rotation: the two-pointer minimum-rotation search (linear time),
// which only ever stops at `least`, the block's least byte value, where every least rotation
// starts.
std::size_t leastRotation(std::span<const std::uint8_t> s, std::uint8_t least) {
  const std::size_t n = s.size();
  const auto nextStart = [&](std::size_t from) {
    if (from >= n) return n;
    const void* const found = std::memchr(&s[from], least, n - from);
    return found == nullptr
               ? n
               : static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - s.data());
  };
  const auto wrap = [n](std::size_t at) { return at >= n ? at - n : at; };
  std::size_t i = nextStart(0);
  std::size_t j = nextStart(i + 1);
  std::size_t k = 0;
  while (i < n && j < n && k < n) {
    k += commonPrefix(s, wrap(i + k), wrap(j + k), n - k);
    if (k == n) break;
    if (s[wrap(i + k)] > s[wrap(j + k)]) {
      i = nextStart(i + k + 1);
    } else {
      j = nextStart(j + k + 1);
    }
    if (i == j) j = nextStart(j + 1);
    k = 0;
  }
  return std::min(i, j);
}

// The first eight bytes of the rotation of `s` at `at` as a number that orders as they do
// (the first byte highest). `s` holds at least eight bytes.
std::uint64_t rotationPrefix(std::span<const std::uint8_t> s, std::size_t at) {
  const std::size_t n = s.size();
  if constexpr (std::endian::native == std::endian::little) {
    if (at + 8 <= n) return __builtin_bswap64(loadLittle64(&s[at]));
  }
  std::uint64_t word = 0;
  for (int b = 0; b < 8; ++b) {
    word = word << 8 | s[at];
    if (++at == n) at = 0;
  }
  return word;
}

// Whether the rotation at `j` compares less than the one at `start`, both beginning with the
// same `known` bytes; false in `decided` when that takes more than `budget` further bytes (which
// it then uses up) or the two are equal. Inlined: on text it runs at every place of the first
// byte, and as a call it cost 1 % of a run's instructions.
[[gnu::always_inline]] inline bool lessAfterPrefix(std::span<const std::uint8_t> s, std::size_t j,
                                                   std::size_t start, std::size_t known,
                                                   std::size_t& budget, bool& decided) {
  const std::size_t n = s.size();
  // Positions below n plus less than n wrap by one subtraction; no division on this path.
  const auto wrap = [n](std::size_t at) { return at >= n ? at - n : at; };
  const std::size_t a = wrap(j + known);
  const std::size_t b = wrap(start + known);
  const std::size_t same = commonPrefix(s, a, b, std::min(n - known, budget));
  decided = same < budget && same < n - known;
  if (!decided) return false;
  budget -= same;
  return s[wrap(a + same)] < s[wrap(b + same)];
}

// The row of the rotation of `s` at `start` among its sorted rotations: the rotations whose
// first byte is less (from the byte counts of `s`), plus those with the same first byte that
// compare less. False when that takes more than `budget` compared bytes (long repeats), or two
// rotations are equal. Where that first byte is frequent (a sixth of the block or more, as
// zeros in binaries), finding and comparing each of its places costs more than one pass that
// compares the first eight bytes of every rotation as one number, looking further only where
// those agree; blocks of 16 bytes and more take that pass then.
bool rotationRank(std::span<const std::uint8_t> s, const ByteCounts& counts, std::size_t start,
                  std::size_t budget, std::int32_t& rank) {
  const std::size_t n = s.size();
  if (n >= 16 && static_cast<std::size_t>(counts[s[start]]) >= n / 6) {
    const std::uint64_t key = rotationPrefix(s, start);
    std::int32_t less = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint64_t word = rotationPrefix(s, j);
      less += word < key ? 1 : 0;
      if (word == key && j != start) {
        bool decided = false;
        less += lessAfterPrefix(s, j, start, 8, budget, decided) ? 1 : 0;
        if (!decided) return false;
      }
    }
    rank = less;
    return true;
  }
  const std::uint8_t first = s[start];
  std::int32_t less = 0;
  for (int v = 0; v < first; ++v) less += counts[v];
  for (std::size_t j = 0; j < n; ++j) {
    const void* const found = std::memchr(&s[j], first, n - j);
    if (found == nullptr) break;
    j = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - s.data());
    if (j == start) continue;
    bool decided = false;
    less += lessAfterPrefix(s, j, start, 1, budget, decided) ? 1 : 0;
    if (!decided) return false;
  }
  rank = less;
  return true;
}

// One stream: the library's block filling over the input, then each block sorted and coded.
class StreamEncoder {
 public:
  StreamEncoder(std::span<std::uint8_t> output, int blockSize100k, std::uint8_t* block,
                std::int32_t* sorted, const SortRoom& room, std::uint16_t* mtf, CoderTables& tables)
      : bits_(output),
        blockMax_(100000 * blockSize100k - 19),
        block_(block),
        sorted_(sorted),
        room_(room),
        mtf_(mtf),
        tables_(tables) {
    for (const std::uint8_t byte : {'B', 'Z', 'h'}) bits_.put(8, byte);
    bits_.put(8, static_cast<std::uint32_t>('0' + blockSize100k));
  }

  // False when a block cannot be handled here or the output room ran out.
  bool encode(std::span<const std::uint8_t> input) {
    RunState run;
    std::size_t blockStart = 0;  // where the current block's input begins
    std::size_t at = 0;
    while (true) {
      at = fillBlock(input, at, run);
      if (at == input.size()) break;
      // A full block is coded before the pending run is added, so a run never spans blocks.
      const std::size_t end = at - static_cast<std::size_t>(run.length);
      if (!endBlock(input.subspan(blockStart, end - blockStart))) return false;
      blockStart = end;
    }
    if (run.byte < 256) {
      addRun(block_, blockLength_, static_cast<std::uint8_t>(run.byte), run.length);
    }
    if (blockLength_ > 0 && !endBlock(input.subspan(blockStart))) return false;

    bits_.putMagic(kEndMagic);
    bits_.putWord(combinedCrc_);
    return !bits_.overflowed();
  }

  std::size_t finish() { return bits_.finish(); }
  [[nodiscard]] bool overflowed() const { return bits_.overflowed(); }

 private:
  struct RunState {
    std::uint32_t byte = 256;  // none
    int length = 0;
  };

  // The library's run-length step: runs of 4..255 become 4 bytes and a count byte.
  // The copies go in as one 4-byte store; the bytes past a shorter run lie in the block's
  // spare room (it holds a few bytes more than a full block) and are overwritten or unused.
  static void addRun(std::uint8_t* block, std::int32_t& length, std::uint8_t byte, int run) {
    const std::uint32_t four = 0x01010101U * byte;
    std::memcpy(block + length, &four, sizeof four);
    length += std::min(run, 4);
    if (run >= 4) block[length++] = static_cast<std::uint8_t>(run - 4);
  }

  // Takes input bytes from `at` on into the block, as the library's streaming interface does,
  // until the input ends or the block is full; returns where it stopped.
  std::size_t fillBlock(std::span<const std::uint8_t> input, std::size_t at, RunState& run) {
    std::uint8_t* const block = block_;
    std::int32_t length = blockLength_;
    std::uint32_t runByte = run.byte;
    int runLength = run.length;
    for (; at < input.size() && length < blockMax_; ++at) {
      if (runLength == 1) {
        // Each byte that differs from the one before it puts that one into the block: the
        // stretch of them is copied whole.
        const auto room = static_cast<std::size_t>(blockMax_ - length);
        const std::size_t end = unequalStretch(input, at, std::min(input.size(), at + room));
        if (end > at) {
          block[length] = static_cast<std::uint8_t>(runByte);
          std::memcpy(block + length + 1, &input[at], end - at - 1);
          length += static_cast<std::int32_t>(end - at);
          runByte = input[end - 1];
          at = end;
          if (at == input.size() || length >= blockMax_) break;
        }
      }
      const std::uint8_t byte = input[at];
      if (byte != runByte && runLength == 1) {
        block[length++] = static_cast<std::uint8_t>(runByte);
        runByte = byte;
      } else if (byte != runByte || runLength == kMaxRun) {
        if (runByte < 256) addRun(block, length, static_cast<std::uint8_t>(runByte), runLength);
        runByte = byte;
        runLength = 1;
      } else {
        ++runLength;
      }
    }
    blockLength_ = length;
    run = RunState{runByte, runLength};
    return at;
  }

  // Codes the block that holds the run-length coded `source`.
  bool endBlock(std::span<const std::uint8_t> source) {
    // The block's CRC is that of the input bytes it took, which lie together: a run is never
    // split between blocks.
    const std::uint32_t crc = blockCrc(source);
    // Every byte value the run-length step wrote, and none other, is in the symbol map.
    const ByteCounts counts = countBytes({block_, static_cast<std::size_t>(blockLength_)});
    for (int i = 0; i < 256; ++i) inUse_[i] = counts[i] != 0;
    combinedCrc_ = combineCrc(combinedCrc_, crc);
    std::int32_t origin = 0;
    const Sorted sorted = sortBlock(counts, origin);
    // The sort kept int32 entries where the MTF values go next, as uint16: no access of one
    // kind may move across to the other.
    asm volatile("" ::: "memory");
    switch (sorted) {
      case Sorted::kColumnInBlock:
        makeMtfValues([block = block_](std::int32_t row) { return block[row]; });
        break;
      case Sorted::kSuffixOrder:
        makeMtfValues([block = block_, sorted = sorted_, n = blockLength_](std::int32_t row) {
          constexpr std::int32_t kAhead = 16;  // the block is read at random: fetch it early
          if (row + kAhead < n) __builtin_prefetch(block + sorted[row + kAhead]);
          const std::int32_t suffix = sorted[row];
          return block[suffix == 0 ? n - 1 : suffix - 1];
        });
        break;
      default:
        return false;
    }

    bits_.putMagic(kBlockMagic);
    bits_.putWord(crc);
    bits_.put(1, 0);  // not randomised
    bits_.put(24, static_cast<std::uint32_t>(origin));
    sendMtfValues();
    if (bits_.overflowed()) return false;

    blockLength_ = 0;
    return true;
  }

  enum class Sorted : std::uint8_t {
    kPeriodic,       // equal rotations: the library's own order decides, so it takes the block
    kColumnInBlock,  // the block now holds the last column, row by row
    kSuffixOrder,    // sorted_ holds the rotations' starts, row by row
  };

  // Sorts the rotations of the block, whose byte values occur `counts` times, and sets `origin`
  // to the row of the unturned block. The rotations of a Lyndon word sort as its suffixes do, so
  // the block is turned to its least rotation and suffix sorted. Where the origin's row can be
  // counted cheaply, the sort writes the last column itself and the row-by-row gather through the
  // suffix order falls away.
  Sorted sortBlock(const ByteCounts& counts, std::int32_t& origin) {
    const std::int32_t n = blockLength_;
    const std::span<std::uint8_t> block(block_, static_cast<std::size_t>(n));
    const auto least = static_cast<std::uint8_t>(
        std::find_if(counts.begin(), counts.end(), [](std::int32_t c) { return c != 0; }) -
        counts.begin());
    const auto turn = static_cast<std::int32_t>(leastRotation(block, least));
    if (turn > 0) {
      // std::rotate swaps byte by byte; the sort's array is free until the sort, so the
      // front of the block is parked there and the turn costs three plain copies.
      auto* const spare = reinterpret_cast<std::uint8_t*>(sorted_);
      const auto front = static_cast<std::size_t>(turn);
      const auto back = static_cast<std::size_t>(n - turn);
      std::memcpy(spare, block_, front);
      std::memmove(block_, block_ + front, back);
      std::memcpy(block_ + back, spare, front);
    }
    const std::int32_t start = turn == 0 ? 0 : n - turn;
    // A Lyndon word is less than each of its proper suffixes. Any other least rotation is a
    // power u^m, whose least suffix is u: a periodic block. The sort returns 1 + the row of
    // suffix 0, so 1 exactly for a Lyndon word.
    if (rotationRank(block, counts, static_cast<std::size_t>(start), block.size(), origin)) {
      return sortedColumn(block_, sorted_, n, room_) == 1 ? Sorted::kColumnInBlock
                                                          : Sorted::kPeriodic;
    }
    if (suffixOrder(block_, sorted_, n, room_) != 0 || sorted_[0] != 0) return Sorted::kPeriodic;
    origin = static_cast<std::int32_t>(std::find(sorted_, sorted_ + n, start) - sorted_);
    return Sorted::kSuffixOrder;
  }

  // MTF and zero-run coding of the last column, whose byte of row i is column(i).
  template <typename Column>
  void makeMtfValues(Column column) {
    // The list holds the byte values in use, not their symbol numbers: both ascend, so a
    // byte's place in the list is its symbol's, and no byte needs mapping.
    std::array<std::uint8_t, 256> order{};
    inUseCount_ = 0;
    for (int i = 0; i < 256; ++i) {
      if (inUse_[i]) order[inUseCount_++] = static_cast<std::uint8_t>(i);
    }
    const int endOfBlock = inUseCount_ + 1;
    std::fill_n(tables_.mtfFreq.begin(), endOfBlock + 1, 0);

    const std::int32_t n = blockLength_;
    std::int32_t written = 0;
    std::int32_t zeros = 0;
    const auto flushZeros = [&] {
      // The run length in bijective base 2, RUNA for digit 1 and RUNB for digit 2.
      --zeros;
      while (true) {
        const int symbol = (zeros & 1) != 0 ? kRunB : kRunA;
        mtf_[written++] = static_cast<std::uint16_t>(symbol);
        ++tables_.mtfFreq[symbol];
        if (zeros < 2) break;
        zeros = (zeros - 2) / 2;
      }
      zeros = 0;
    };
    // Text finds most symbols among the front eight of the list, binary data often among the
    // next eight: those sixteen stay in two registers, byte 0 lowest, searched and moved as
    // words; only a symbol from further back touches the list in memory (order[16..]), where
    // memchr finds it.
    std::uint64_t front = loadLittle64(order.data());
    std::uint64_t next = loadLittle64(order.data() + 8);
    // Moves bytes 0..at of `word` up by one and puts `carry` in byte 0.
    const auto shiftIn = [](std::uint64_t word, std::uint64_t carry, int at) {
      const std::uint64_t moved = ~std::uint64_t{0} >> (8 * (7 - at));
      return (((word << 8) | carry) & moved) | (word & ~moved);
    };
    for (std::int32_t i = 0; i < n; ++i) {
      const std::uint8_t symbol = column(i);
      if (static_cast<std::uint8_t>(front) == symbol) {
        ++zeros;
        continue;
      }
      if (zeros > 0) flushZeros();
      int j = 0;
      const std::uint64_t pattern = kEveryByte * symbol;
      if (const std::uint64_t equal = zeroBytes(front ^ pattern); equal != 0) {
        j = std::countr_zero(equal) / 8;
        front = shiftIn(front, symbol, j);
      } else if (const std::uint64_t nextEqual = zeroBytes(next ^ pattern); nextEqual != 0) {
        const int at = std::countr_zero(nextEqual) / 8;
        j = 8 + at;
        next = shiftIn(next, front >> 56, at);
        front = (front << 8) | symbol;
      } else {
        const void* const found = std::memchr(order.data() + 16, symbol, order.size() - 16);
        j = static_cast<int>(static_cast<const std::uint8_t*>(found) - order.data());
        std::memmove(order.data() + 17, order.data() + 16, static_cast<std::size_t>(j - 16));
        order[16] = static_cast<std::uint8_t>(next >> 56);
        next = (next << 8) | (front >> 56);
        front = (front << 8) | symbol;
      }
      mtf_[written++] = static_cast<std::uint16_t>(j + 1);
      ++tables_.mtfFreq[j + 1];
    }
    if (zeros > 0) flushZeros();
    mtf_[written++] = static_cast<std::uint16_t>(endOfBlock);
    ++tables_.mtfFreq[endOfBlock];
    mtfCount_ = written;
  }

  // The library's initial tables: the symbols cut into nGroups ranges of about equal
  // frequency, every other cut moved back by one symbol.
  void initialTables(int groups, int alphaSize) {
    std::int32_t remaining = mtfCount_;
    int first = 0;
    for (int part = groups; part > 0; --part) {
      const std::int32_t target = remaining / part;
      int last = first - 1;
      std::int32_t sum = 0;
      while (sum < target && last < alphaSize - 1) sum += tables_.mtfFreq[++last];
      if (last > first && part != groups && part != 1 && (groups - part) % 2 == 1) {
        sum -= tables_.mtfFreq[last--];
      }
      for (int v = 0; v < alphaSize; ++v) {
        tables_.length[part - 1][v] = v >= first && v <= last ? kLesserCost : kGreaterCost;
      }
      first = last + 1;
      remaining -= sum;
    }
  }

  // Chooses each group's table and returns the number of groups; the costs of all tables are
  // summed at once in the 16-bit lanes of one vector (a group costs at most 50 * 17 < 2^16).
  // The tables' frequencies carry over from the pass before (`again`), whose choices are still
  // in the selectors: only a group that changes its table moves its values' counts, and after
  // the first pass most keep theirs.
  int chooseTables(int groups, int alphaSize, bool again) {
    using Lanes = std::uint16_t __attribute__((vector_size(16)));
    static_assert(sizeof(Lanes) / sizeof(std::uint16_t) >= kMaxGroups);
    std::array<Lanes, kMaxAlphabet> packed{};
    for (int v = 0; v < alphaSize; ++v) {
      for (int t = 0; t < groups; ++t) packed[v][t] = tables_.length[t][v];
    }
    int selectors = 0;
    for (std::int32_t first = 0; first < mtfCount_; first += kGroupSize) {
      const std::int32_t end = std::min(first + kGroupSize, mtfCount_);
      Lanes sum{};
#pragma GCC unroll 10
      for (std::int32_t i = first; i < end; ++i) sum += packed[mtf_[i]];
      static_assert(kMaxGroups <= 8);  // a table number fits in three bits
      // The least cost, the first table among equals: the least of cost * 8 + table, found
      // without a branch on the costs, which hardly ever predicts well.
      std::uint32_t least = 0xFFFFFFFFU;
      for (int t = 0; t < groups; ++t) {
        least = std::min(least, std::uint32_t{sum[t]} << 3U | static_cast<std::uint32_t>(t));
      }
      const auto best = static_cast<std::uint8_t>(least & 7U);
      const std::uint8_t before = tables_.selector[selectors];
      tables_.selector[selectors++] = best;
      if (again) {
        if (before == best) continue;
        auto& was = tables_.rfreq[before];
#pragma GCC unroll 10
        for (std::int32_t i = first; i < end; ++i) --was[mtf_[i]];
      }
      auto& freq = tables_.rfreq[best];
#pragma GCC unroll 10
      for (std::int32_t i = first; i < end; ++i) ++freq[mtf_[i]];
    }
    return selectors;
  }

  void sendMtfValues() {
    const int alphaSize = inUseCount_ + 2;
    for (auto& table : tables_.length) std::fill_n(table.begin(), alphaSize, kGreaterCost);
    int groups = 6;
    if (mtfCount_ < 200) {
      groups = 2;
    } else if (mtfCount_ < 600) {
      groups = 3;
    } else if (mtfCount_ < 1200) {
      groups = 4;
    } else if (mtfCount_ < 2400) {
      groups = 5;
    }
    initialTables(groups, alphaSize);

    int selectors = 0;
    for (int t = 0; t < groups; ++t) std::fill_n(tables_.rfreq[t].begin(), alphaSize, 0);
    for (int iteration = 0; iteration < kIterations; ++iteration) {
      selectors = chooseTables(groups, alphaSize, iteration > 0);
      for (int t = 0; t < groups; ++t) {
        makeCodeLengths(tables_.length[t].data(), tables_.rfreq[t].data(), alphaSize);
      }
    }

    std::array<std::uint8_t, kMaxGroups> position{};
    for (int t = 0; t < groups; ++t) position[t] = static_cast<std::uint8_t>(t);
    for (int i = 0; i < selectors; ++i) {
      const std::uint8_t wanted = tables_.selector[i];
      std::uint8_t carried = position[0];
      int j = 0;
      while (carried != wanted) {
        ++j;
        std::swap(carried, position[j]);
      }
      position[0] = carried;
      tables_.selectorMtf[i] = static_cast<std::uint8_t>(j);
    }
    for (int t = 0; t < groups; ++t) {
      assignCodes(tables_.code[t].data(), tables_.length[t].data(), alphaSize);
    }

    // The symbol map: which sixteens of byte values occur, then the bytes of each.
    std::array<bool, 16> sixteenUsed{};
    for (int i = 0; i < 256; ++i) sixteenUsed[i / 16] = sixteenUsed[i / 16] || inUse_[i];
    for (const bool used : sixteenUsed) bits_.put(1, used ? 1 : 0);
    for (int i = 0; i < 16; ++i) {
      if (!sixteenUsed[i]) continue;
      for (int j = 0; j < 16; ++j) bits_.put(1, inUse_[i * 16 + j] ? 1 : 0);
    }

    bits_.put(3, static_cast<std::uint32_t>(groups));
    bits_.put(15, static_cast<std::uint32_t>(selectors));
    for (int i = 0; i < selectors; ++i) {
      for (int j = 0; j < tables_.selectorMtf[i]; ++j) bits_.put(1, 1);
      bits_.put(1, 0);
    }

    for (int t = 0; t < groups; ++t) {
      int current = tables_.length[t][0];
      bits_.put(5, static_cast<std::uint32_t>(current));
      for (int v = 0; v < alphaSize; ++v) {
        for (; current < tables_.length[t][v]; ++current) bits_.put(2, 2);
        for (; current > tables_.length[t][v]; --current) bits_.put(2, 3);
        bits_.put(1, 0);
      }
    }

    int group = 0;
    for (std::int32_t first = 0; first < mtfCount_; first += kGroupSize, ++group) {
      const std::int32_t end = std::min(first + kGroupSize, mtfCount_);
      const auto& length = tables_.length[tables_.selector[group]];
      const auto& code = tables_.code[tables_.selector[group]];
      bits_.putCodes({mtf_ + first, static_cast<std::size_t>(end - first)}, length.data(),
                     code.data());
    }
  }

  BitWriter bits_;
  const std::int32_t blockMax_;
  std::uint8_t* block_;
  std::int32_t* sorted_;
  SortRoom room_;  // the block sort's own memory
  std::uint16_t* mtf_;
  CoderTables& tables_;
  std::int32_t blockLength_ = 0;
  std::uint32_t combinedCrc_ = 0;
  std::array<bool, 256> inUse_{};
  int inUseCount_ = 0;
  std::int32_t mtfCount_ = 0;
};

constexpr std::size_t kLibraryOvershoot = 34;  // entries the library adds to its arr2
constexpr std::size_t kTablesRoom = (sizeof(CoderTables) + 15) / 16 * 16;
// The tables and 3 bytes a block byte fit into the 4 bytes a block byte of the work block.
static_assert(kTablesRoom <= 100000);

}  // namespace

FastResult fastCompress(pool::Pool& pool, std::span<std::uint8_t> output,
                        std::span<const std::uint8_t> input, int blockSize100k,
                        std::size_t& length) {
  if (blockSize100k < 1 || blockSize100k > 9) return FastResult::kDeclined;
  // Two blocks of the sizes the library asks the pool for (its arr1 and arr2), so that a call
  // the library takes over after a decline reuses them: the sorted order, 4 bytes a block
  // byte; and the tables, the MTF values (at most one per block byte plus EOB) and the block
  // (at most blockMax + 4 bytes: a run of up to 5 joins a block one byte short of full; its
  // room, at least capacity + 136 bytes, also takes the run step's 4-byte stores).
  const std::size_t capacity = std::size_t{100000} * static_cast<std::size_t>(blockSize100k);
  const PoolBlock sorted(pool, capacity * sizeof(std::int32_t));
  const PoolBlock work(pool, (capacity + kLibraryOvershoot) * sizeof(std::int32_t));
  // The block sort's: its bucket counts, of the library's ftab size, and half a block for
  // its keys and ranks; its other half-block array, of stars, is the MTF values' room, free
  // while it sorts.
  const PoolBlock buckets(pool, kSortBuckets * sizeof(std::int32_t));
  const std::size_t rankEntries = sortLeanRankEntries(static_cast<std::int32_t>(capacity));
  const PoolBlock ranks(pool, rankEntries * sizeof(std::int32_t));
  if (sorted.get() == nullptr || work.get() == nullptr || buckets.get() == nullptr ||
      ranks.get() == nullptr) {
    return FastResult::kDeclined;
  }
  auto* const base = static_cast<std::uint8_t*>(work.get());
  CoderTables* const coder = std::construct_at(reinterpret_cast<CoderTables*>(base));
  auto* const mtf = reinterpret_cast<std::uint16_t*>(base + kTablesRoom);
  std::uint8_t* const block = base + kTablesRoom + capacity * sizeof(std::uint16_t);
  // The MTF values' room starts kTablesRoom bytes into a pool block, aligned as malloc's are.
  static_assert(kTablesRoom % alignof(std::int32_t) == 0);
  const SortRoom room{static_cast<std::int32_t*>(buckets.get()),
                      reinterpret_cast<std::int32_t*>(mtf), static_cast<std::int32_t*>(ranks.get()),
                      rankEntries};
  StreamEncoder encoder(output, blockSize100k, block, static_cast<std::int32_t*>(sorted.get()),
                        room, mtf, *coder);
  if (!encoder.encode(input)) return FastResult::kDeclined;
  const std::size_t written = encoder.finish();
  if (encoder.overflowed()) return FastResult::kDeclined;
  length = written;
  return FastResult::kDone;
}

FastResult fastCompress(std::span<std::uint8_t> output, std::span<const std::uint8_t> input,
                        int blockSize100k, std::size_t& length) {
  pool::Pool pool;
  return fastCompress(pool, output, input, blockSize100k, length);
}

}  // namespace bzip2
