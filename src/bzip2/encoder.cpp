// Adapted from libbzip2 1.0.8 (huffman.c, compress.c, bzlib.c); see LICENSES/libbzip2.txt.
#include "bzip2/encoder.h"

#include <divsufsort.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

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
// and too long a code halves the frequencies and starts over.
void makeCodeLengths(std::uint8_t* length, const std::int32_t* freq, int alphaSize) {
  std::array<std::int32_t, kMaxAlphabet + 2> heap{};
  std::array<std::int32_t, kMaxNodes> weight{};
  std::array<std::int32_t, kMaxNodes> parent{};
  for (int i = 0; i < alphaSize; ++i) weight[i + 1] = (freq[i] == 0 ? 1 : freq[i]) << 8;

  int heapSize = 0;
  const auto upHeap = [&](int z) {
    const std::int32_t node = heap[z];
    while (weight[node] < weight[heap[z >> 1]]) {
      heap[z] = heap[z >> 1];
      z >>= 1;
    }
    heap[z] = node;
  };
  const auto downHeap = [&](int z) {
    const std::int32_t node = heap[z];
    while (true) {
      int child = z << 1;
      if (child > heapSize) break;
      if (child < heapSize && weight[heap[child + 1]] < weight[heap[child]]) ++child;
      if (weight[node] < weight[heap[child]]) break;
      heap[z] = heap[child];
      z = child;
    }
    heap[z] = node;
  };
  const auto addWeights = [](std::int32_t a, std::int32_t b) {
    const std::int32_t depth = 1 + std::max(a & 0xFF, b & 0xFF);
    return ((a & ~0xFF) + (b & ~0xFF)) | depth;
  };

  while (true) {
    int nodes = alphaSize;
    heapSize = 0;
    heap[0] = 0;
    weight[0] = 0;
    parent[0] = -2;
    for (int i = 1; i <= alphaSize; ++i) {
      parent[i] = -1;
      heap[++heapSize] = i;
      upHeap(heapSize);
    }
    while (heapSize > 1) {
      const std::int32_t first = heap[1];
      heap[1] = heap[heapSize--];
      downHeap(1);
      const std::int32_t second = heap[1];
      heap[1] = heap[heapSize--];
      downHeap(1);
      ++nodes;
      parent[first] = parent[second] = nodes;
      weight[nodes] = addWeights(weight[first], weight[second]);
      parent[nodes] = -1;
      heap[++heapSize] = nodes;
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

// Index of the block's least rotation: the two-pointer minimum-rotation search (linear time),
// which only ever stops at the least byte value, where every least rotation starts, and
// compares long equal stretches eight bytes at a time.
std::size_t leastRotation(std::span<const std::uint8_t> s) {
  const std::size_t n = s.size();
  const std::uint8_t least = *std::min_element(s.begin(), s.end());
  const auto nextStart = [&](std::size_t from) {
    if (from >= n) return n;
    const void* const found = std::memchr(&s[from], least, n - from);
    return found == nullptr
               ? n
               : static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - s.data());
  };
  std::size_t i = nextStart(0);
  std::size_t j = nextStart(i + 1);
  std::size_t k = 0;
  while (i < n && j < n && k < n) {
    std::size_t a = i + k;
    std::size_t b = j + k;
    if (a >= n) a -= n;
    if (b >= n) b -= n;
    if constexpr (std::endian::native == std::endian::little) {
      if (a + 8 <= n && b + 8 <= n && k + 8 <= n) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, &s[a], 8);
        std::memcpy(&y, &s[b], 8);
        if (x == y) {
          k += 8;
          continue;
        }
        const auto same = static_cast<std::size_t>(std::countr_zero(x ^ y) / 8);
        k += same;
        a += same;
        b += same;
      }
    }
    if (s[a] == s[b]) {
      ++k;
      continue;
    }
    if (s[a] > s[b]) {
      i = nextStart(i + k + 1);
    } else {
      j = nextStart(j + k + 1);
    }
    if (i == j) j = nextStart(j + 1);
    k = 0;
  }
  return std::min(i, j);
}

// One stream: the library's block filling over the input, then each block sorted and coded.
class StreamEncoder {
 public:
  StreamEncoder(std::span<std::uint8_t> output, int blockSize100k, std::uint8_t* block,
                std::int32_t* sorted, std::uint16_t* mtf, CoderTables& tables)
      : bits_(output),
        blockMax_(100000 * blockSize100k - 19),
        block_(block),
        sorted_(sorted),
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
  static void addRun(std::uint8_t* block, std::int32_t& length, std::uint8_t byte, int run) {
    const int copies = std::min(run, 4);
    for (int i = 0; i < copies; ++i) block[length++] = byte;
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
    std::array<std::uint8_t, 256> present{};
    for (std::int32_t i = 0; i < blockLength_; ++i) present[block_[i]] = 1;
    for (int i = 0; i < 256; ++i) inUse_[i] = present[i] != 0;
    combinedCrc_ = combineCrc(combinedCrc_, crc);
    std::int32_t start = 0;
    if (!sortBlock(start)) return false;
    const std::int32_t origin = makeMtfValues(start);

    bits_.putMagic(kBlockMagic);
    bits_.putWord(crc);
    bits_.put(1, 0);  // not randomised
    bits_.put(24, static_cast<std::uint32_t>(origin));
    sendMtfValues();
    if (bits_.overflowed()) return false;

    blockLength_ = 0;
    return true;
  }

  // Sorts the rotations of the block into sorted_. The rotations of a Lyndon word sort as its
  // suffixes do, so the block is turned to its least rotation and suffix sorted; `start` is
  // where the unturned block begins in the turned one.
  bool sortBlock(std::int32_t& start) {
    const std::int32_t n = blockLength_;
    const std::span<std::uint8_t> block(block_, static_cast<std::size_t>(n));
    const auto turn = static_cast<std::int32_t>(leastRotation(block));
    std::rotate(block.begin(), block.begin() + turn, block.end());
    if (divsufsort(block_, sorted_, n) != 0) return false;
    // A Lyndon word is less than each of its proper suffixes. Any other least rotation is a
    // power u^m, whose least suffix is u: a periodic block, left to the library.
    if (sorted_[0] != 0) return false;
    start = turn == 0 ? 0 : n - turn;
    return true;
  }

  // MTF and zero-run coding of the last column, the byte in front of each sorted rotation;
  // returns the row of the rotation that begins at `start`.
  std::int32_t makeMtfValues(std::int32_t start) {
    std::array<std::uint8_t, 256> toSymbol{};
    inUseCount_ = 0;
    for (int i = 0; i < 256; ++i) {
      if (inUse_[i]) toSymbol[i] = static_cast<std::uint8_t>(inUseCount_++);
    }
    const int endOfBlock = inUseCount_ + 1;
    std::fill_n(tables_.mtfFreq.begin(), endOfBlock + 1, 0);

    std::array<std::uint8_t, 256> order{};
    for (int i = 0; i < inUseCount_; ++i) order[i] = static_cast<std::uint8_t>(i);
    const std::int32_t n = blockLength_;
    std::int32_t origin = 0;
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
    constexpr std::int32_t kAhead = 16;  // the column is read at random: fetch it early
    for (std::int32_t i = 0; i < n; ++i) {
      if (i + kAhead < n) __builtin_prefetch(block_ + sorted_[i + kAhead]);
      const std::int32_t suffix = sorted_[i];
      if (suffix == start) origin = i;
      const std::uint8_t symbol = toSymbol[block_[suffix == 0 ? n - 1 : suffix - 1]];
      if (order[0] == symbol) {
        ++zeros;
        continue;
      }
      if (zeros > 0) flushZeros();
      // Text finds most symbols near the front; binary data far back, where memchr is faster.
      int j = 1;
      while (j < 8 && order[j] != symbol) ++j;
      if (order[j] != symbol) {
        const void* const found = std::memchr(order.data() + 8, symbol, order.size() - 8);
        j = static_cast<int>(static_cast<const std::uint8_t*>(found) - order.data());
      }
      std::memmove(order.data() + 1, order.data(), static_cast<std::size_t>(j));
      order[0] = symbol;
      mtf_[written++] = static_cast<std::uint16_t>(j + 1);
      ++tables_.mtfFreq[j + 1];
    }
    if (zeros > 0) flushZeros();
    mtf_[written++] = static_cast<std::uint16_t>(endOfBlock);
    ++tables_.mtfFreq[endOfBlock];
    mtfCount_ = written;
    return origin;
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

  // Chooses each group's table and returns the number of groups; the costs of up to four
  // tables are summed at once in 16-bit lanes (a group costs at most 50 * 17 < 2^16).
  int chooseTables(int groups, int alphaSize) {
    std::array<std::array<std::uint64_t, 2>, kMaxAlphabet> packed{};
    for (int v = 0; v < alphaSize; ++v) {
      for (int t = 0; t < groups; ++t) {
        packed[v][t / 4] |= static_cast<std::uint64_t>(tables_.length[t][v]) << (16 * (t % 4));
      }
    }
    int selectors = 0;
    for (std::int32_t first = 0; first < mtfCount_; first += kGroupSize) {
      const std::int32_t end = std::min(first + kGroupSize, mtfCount_);
      std::uint64_t low = 0;
      std::uint64_t high = 0;
      for (std::int32_t i = first; i < end; ++i) {
        low += packed[mtf_[i]][0];
        high += packed[mtf_[i]][1];
      }
      int best = 0;
      std::uint32_t bestCost = 0xFFFFFFFFU;
      for (int t = 0; t < groups; ++t) {
        const std::uint64_t lanes = t < 4 ? low : high;
        const auto cost = static_cast<std::uint32_t>((lanes >> (16 * (t % 4))) & 0xFFFFU);
        if (cost < bestCost) {
          bestCost = cost;
          best = t;
        }
      }
      tables_.selector[selectors++] = static_cast<std::uint8_t>(best);
      auto& freq = tables_.rfreq[best];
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
    for (int iteration = 0; iteration < kIterations; ++iteration) {
      for (int t = 0; t < groups; ++t) std::fill_n(tables_.rfreq[t].begin(), alphaSize, 0);
      selectors = chooseTables(groups, alphaSize);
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
      for (std::int32_t i = first; i < end; ++i) bits_.put(length[mtf_[i]], code[mtf_[i]]);
    }
  }

  BitWriter bits_;
  const std::int32_t blockMax_;
  std::uint8_t* block_;
  std::int32_t* sorted_;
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
  // (at most blockMax + 4 bytes: a run of up to 5 joins a block one byte short of full).
  const std::size_t capacity = std::size_t{100000} * static_cast<std::size_t>(blockSize100k);
  const PoolBlock sorted(pool, capacity * sizeof(std::int32_t));
  const PoolBlock work(pool, (capacity + kLibraryOvershoot) * sizeof(std::int32_t));
  if (sorted.get() == nullptr || work.get() == nullptr) return FastResult::kDeclined;
  auto* const base = static_cast<std::uint8_t*>(work.get());
  CoderTables* const coder = std::construct_at(reinterpret_cast<CoderTables*>(base));
  auto* const mtf = reinterpret_cast<std::uint16_t*>(base + kTablesRoom);
  std::uint8_t* const block = base + kTablesRoom + capacity * sizeof(std::uint16_t);
  StreamEncoder encoder(output, blockSize100k, block, static_cast<std::int32_t*>(sorted.get()), mtf,
                        *coder);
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
