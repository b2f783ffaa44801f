// Adapted from libbzip2 1.0.8 (decompress.c, huffman.c, bzlib.c); see LICENSES/libbzip2.txt.
#include "bzip2/decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "bzip2/format.h"
#include "pool/pool.h"

// Every check below mirrors one of libbzip2 1.0.8 (decompress.c, bzlib.c, huffman.c); where the
// library would read stale memory (a Huffman index past the alphabet) or take a branch we do
// not implement (randomised blocks), the stream is declined instead, so that whatever is
// accepted decodes to the library's bytes.
namespace bzip2 {
namespace {

constexpr int kMaxCodeLength = 20;
constexpr int kLookupBits = 10;  // codes up to this long decode with one table look-up
constexpr std::uint32_t kBlockUnit = 100000;
constexpr std::int32_t kMaxRunWeight = 2 * 1024 * 1024;

// ---------------------------------------------------------------------------------------------
// Bits most significant first. Past the input's end it delivers zero bits and keeps counting,
// so decoding never stops in the middle of a step; a stream that needed those bits is cut
// short, which overrun() tells once the step is done.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> input) : input_(input) {}

  // Afterwards at least 56 bits are available.
  void refill() {
    if (next_ + 8 <= input_.size()) {
      std::uint64_t v = 0;
      std::memcpy(&v, input_.data() + next_, 8);
      if constexpr (std::endian::native == std::endian::little) v = byteSwap(v);
      // Bits below the whole bytes taken are the next byte's own, so taking it again later ORs
      // the same bits.
      buffer_ |= v >> count_;
      next_ += (63 - count_) >> 3U;
      count_ |= 56U;
      return;
    }
    while (count_ <= 56) {
      const std::uint64_t b = next_ < input_.size() ? input_[next_] : 0;
      buffer_ |= b << (56 - count_);
      ++next_;
      count_ += 8;
    }
  }

  // n <= 56 after a refill().
  [[nodiscard]] std::uint32_t peek(unsigned n) const {
    return static_cast<std::uint32_t>(buffer_ >> (64 - n));
  }
  void consume(unsigned n) {
    buffer_ <<= n;
    count_ -= n;
  }
  std::uint32_t bits(unsigned n) {  // 1 <= n <= 32
    refill();
    const std::uint32_t v = peek(n);
    consume(n);
    return v;
  }
  [[nodiscard]] bool overrun() const { return next_ * 8 - count_ > input_.size() * 8; }

 private:
  static std::uint64_t byteSwap(std::uint64_t v) {
    v = ((v & 0x00FF00FF00FF00FFU) << 8U) | ((v >> 8U) & 0x00FF00FF00FF00FFU);
    v = ((v & 0x0000FFFF0000FFFFU) << 16U) | ((v >> 16U) & 0x0000FFFF0000FFFFU);
    return (v << 32U) | (v >> 32U);
  }

  std::span<const std::uint8_t> input_;
  std::uint64_t next_ = 0;    // next input byte to load (may run past the end)
  std::uint64_t buffer_ = 0;  // most significant `count_` bits are valid
  unsigned count_ = 0;
};

// ---------------------------------------------------------------------------------------------
// One coding group: the library's limit/base/perm tables, used as they are for long codes, and
// a look-up table on the next kLookupBits bits built to give the very same answers.
struct HuffmanGroup {
  std::int32_t limit[kMaxCodeLength + 3];
  std::int32_t base[kMaxCodeLength + 3];
  std::uint16_t perm[kMaxAlphabet];
  std::uint16_t lookup[1U << kLookupBits];  // symbol << 5 | length, or 0: take the slow path
  std::int32_t minLen;
  std::int32_t alphaSize;
};

struct Tables {
  HuffmanGroup groups[kMaxGroups];
  std::uint8_t selectors[kMaxSelectors];
};

void buildGroup(HuffmanGroup& g, const std::uint8_t* length, int alphaSize) {
  int minLen = 32;
  int maxLen = 0;
  for (int i = 0; i < alphaSize; ++i) {
    maxLen = std::max<int>(maxLen, length[i]);
    minLen = std::min<int>(minLen, length[i]);
  }
  // As BZ2_hbCreateDecodeTables; code lengths are 1..20 here.
  int pp = 0;
  for (int i = minLen; i <= maxLen; ++i) {
    for (int j = 0; j < alphaSize; ++j) {
      if (length[j] == i) g.perm[pp++] = static_cast<std::uint16_t>(j);
    }
  }
  std::fill(std::begin(g.base), std::end(g.base), 0);
  std::fill(std::begin(g.limit), std::end(g.limit), 0);
  for (int i = 0; i < alphaSize; ++i) ++g.base[length[i] + 1];
  for (int i = 1; i < kMaxCodeLength + 3; ++i) g.base[i] += g.base[i - 1];
  std::int32_t vec = 0;
  for (int i = minLen; i <= maxLen; ++i) {
    vec += g.base[i + 1] - g.base[i];
    g.limit[i] = vec - 1;
    vec <<= 1U;
  }
  for (int i = minLen + 1; i <= maxLen; ++i) g.base[i] = ((g.limit[i - 1] + 1) << 1U) - g.base[i];
  g.minLen = minLen;
  g.alphaSize = alphaSize;

  // The library reads minLen bits and then one more while the value exceeds limit[length];
  // whether it goes on past `length` depends only on the value's prefix, so the inputs that
  // stop at `length` form one range of table indices, above the ranges of shorter lengths.
  std::fill(std::begin(g.lookup), std::end(g.lookup), std::uint16_t{0});
  constexpr std::int64_t kEntries = std::int64_t{1} << kLookupBits;
  std::int64_t low = 0;
  for (int zn = minLen; zn <= kLookupBits; ++zn) {
    const std::int64_t high = std::min(
        kEntries, (std::int64_t{g.limit[zn]} + 1) * (std::int64_t{1} << (kLookupBits - zn)));
    for (std::int64_t v = low; v < high; ++v) {
      const std::int64_t index = (v >> (kLookupBits - zn)) - g.base[zn];
      if (index >= 0 && index < alphaSize) {
        g.lookup[v] = static_cast<std::uint16_t>((g.perm[index] << 5U) | static_cast<unsigned>(zn));
      }
    }
    low = std::max(low, high);
  }
}

// The library's decoding loop, bit by bit; -1 where it fails (or would read a stale entry).
int decodeSlow(const HuffmanGroup& g, BitReader& in) {
  constexpr unsigned kPeek = kMaxCodeLength + 1;
  const std::uint32_t v = in.peek(kPeek);
  int zn = g.minLen;
  auto zvec = static_cast<std::int32_t>(v >> (kPeek - static_cast<unsigned>(zn)));
  while (true) {
    if (zn > kMaxCodeLength) return -1;
    if (zvec <= g.limit[zn]) break;
    ++zn;
    zvec = static_cast<std::int32_t>((static_cast<std::uint32_t>(zvec) << 1U) |
                                     ((v >> (kPeek - static_cast<unsigned>(zn))) & 1U));
  }
  const std::int32_t index = zvec - g.base[zn];
  if (index < 0 || index >= g.alphaSize) return -1;
  in.consume(static_cast<unsigned>(zn));
  return g.perm[index];
}

// Moves list[nn] to the front and returns it; nn >= 1. Small indices, by far the most common,
// move within the first one or two words.
std::uint8_t moveToFront(std::uint8_t* list, unsigned nn) {
  if constexpr (std::endian::native == std::endian::little) {
    if (nn < 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, list, 8);
      const unsigned shift = nn * 8;
      const auto c = static_cast<std::uint8_t>(w >> shift);
      const std::uint64_t below = (std::uint64_t{1} << shift) - 1;
      const std::uint64_t above = ~((below << 8U) | 0xFFU);
      w = (w & above) | ((w & below) << 8U) | c;
      std::memcpy(list, &w, 8);
      return c;
    }
    if (nn < 16) {
      std::uint64_t w[2] = {};
      std::memcpy(w, list, 16);
      const unsigned shift = (nn - 8) * 8;
      const auto c = static_cast<std::uint8_t>(w[1] >> shift);
      const std::uint64_t below = (std::uint64_t{1} << shift) - 1;  // of the second word
      const std::uint64_t above = ~((below << 8U) | 0xFFU);
      w[1] = (w[1] & above) | ((w[1] & below) << 8U) | (w[0] >> 56U);
      w[0] = (w[0] << 8U) | c;
      std::memcpy(list, w, 16);
      return c;
    }
  }
  const std::uint8_t c = list[nn];
  std::memmove(list + 1, list, nn);
  list[0] = c;
  return c;
}

// ---------------------------------------------------------------------------------------------
// Undoes the initial run-length coding (four equal bytes and a count) into out[0..room); false
// where the library reports damage (a run without its count) or the room runs out.
bool undoRunLength(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t room,
                   std::size_t& written) {
  std::size_t i = 0;
  std::size_t o = 0;
  while (i < n) {
    if constexpr (std::endian::native == std::endian::little) {
      // No two neighbours equal among eight bytes: the first seven start no run.
      constexpr std::uint64_t kOnes = 0x0101010101010101U;
      constexpr std::uint64_t kTops = 0x0080808080808080U;  // bytes 0..6
      while (i + 8 <= n && room - o >= 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, in + i, 8);
        const std::uint64_t x = w ^ (w >> 8U);
        if (((x - kOnes) & ~x & kTops) != 0) break;
        std::memcpy(out + o, &w, 8);
        i += 7;
        o += 7;
      }
      if (i >= n) break;
    }
    const std::uint8_t c = in[i];
    std::size_t same = 1;
    while (same < 4 && i + same < n && in[i + same] == c) ++same;
    std::size_t emit = same;
    if (same == 4) {
      if (i + 4 >= n) return false;
      emit += in[i + 4];
      ++i;
    }
    if (room - o < emit) return false;
    std::memset(out + o, c, emit);
    o += emit;
    i += same;
  }
  written = o;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Working memory for one stream, from the pool: the tables, the block's bytes, then the
// backward mapping (4 bytes per block byte).
class Workspace {
 public:
  Workspace() = default;
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  ~Workspace() {
    if (pool_ != nullptr) pool::poolFree(*pool_, memory_);
  }

  // `room` is the output's: a block of n bytes gives at least 4n / 5 of them.
  bool allocate(pool::Pool& pool, std::uint32_t blockMax, std::size_t room,
                const HugePages& hugePages) {
    constexpr std::size_t kTablesBytes = (sizeof(Tables) + 63) / 64 * 64;
    const std::size_t blockBytes = (std::size_t{blockMax} + kSlack + 63) / 64 * 64;
    const std::size_t backwardBytes =
        (std::size_t{4} * blockMax + kSlack * sizeof(std::uint32_t) + 63) / 64 * 64;
    const std::size_t startBytes = (std::size_t{blockMax} / 64 + 1) * sizeof(std::uint64_t);
    const std::size_t bytes = kTablesBytes + blockBytes + backwardBytes + startBytes +
                              std::size_t{regionCount(blockMax)} * kRegionSize;
    // The walk through the backward mapping reads it at random. With many workers the address
    // cache misses cost nearly as much as the data: large blocks go on huge pages.
    const std::uint64_t reachable =
        std::min<std::uint64_t>(blockMax, std::uint64_t{room} + room / 4 + 16);
    const std::size_t page = hugePages.pageSize;
    const bool huge = page > 0 && 5 * reachable >= 2 * page;
    const std::size_t obtained = huge ? bytes + page : bytes;
    pool_ = &pool;
    memory_ = pool::poolAlloc(pool, static_cast<std::int32_t>(obtained));
    if (memory_ == nullptr) return false;
    auto* base = static_cast<std::uint8_t*>(memory_);
    if (huge) {
      const auto address = reinterpret_cast<std::uintptr_t>(base);  // NOLINT: aligning
      const std::size_t skip = (page - address % page) % page;
      base += skip;
      if (hugePages.advise != nullptr) hugePages.advise(base, (obtained - skip) / page * page);
    }
    tables = reinterpret_cast<Tables*>(base);  // NOLINT: carving typed arrays from raw memory
    block = base + kTablesBytes;
    backward = reinterpret_cast<std::uint32_t*>(block + blockBytes);  // NOLINT: as above
    starts = reinterpret_cast<std::uint64_t*>(block + blockBytes + backwardBytes);  // NOLINT
    regions = block + blockBytes + backwardBytes + startBytes;
    return true;
  }

  // The walk in segments writes each segment into regions of this many bytes; every segment
  // leaves at most one region part empty.
  static constexpr std::uint32_t kRegionSize = 1024;
  static constexpr std::uint32_t kSegments = 128;  // start rows of the segmented walk
  static constexpr std::uint32_t regionCount(std::uint32_t blockMax) {
    return blockMax / kRegionSize + kSegments + 2;
  }
  [[nodiscard]] bool ready() const { return memory_ != nullptr; }

  // Short runs are written a word at a time and may go up to this many entries past the block's
  // end, in the block and in the ranks kept in the backward mapping (the last array).
  static constexpr std::size_t kSlack = 16;

  Tables* tables = nullptr;
  std::uint8_t* block = nullptr;
  std::uint32_t* backward = nullptr;  // LF[i] << 8 | L[i]
  std::uint64_t* starts = nullptr;    // the segmented walk: a bit for each start row
  std::uint8_t* regions = nullptr;    // the segmented walk: regionCount regions

 private:
  pool::Pool* pool_ = nullptr;
  void* memory_ = nullptr;
};

// The backward mapping LF from L in work.block and each byte's rank among its equals (in
// work.backward): L position i holds the byte that F position LF(i) holds. With the ranks
// counted while decoding, no step waits for the one before, and the pass writes in order:
// the library's forward vector T = LF^-1 would cost a scattered write per byte, which is what
// limits many workers sharing the memory bus. Apart from the block reader, as is walkChain, so
// that the loop has the registers to itself.
[[gnu::noinline]] void buildVectors(const Workspace& work, const std::uint32_t (&counts)[256],
                                    std::uint32_t nblock) {
  std::uint32_t start[256];
  std::uint32_t sum = 0;
  for (int c = 0; c < 256; ++c) {
    start[c] = sum;
    sum += counts[c];
  }
  std::uint32_t* const backward = work.backward;
  const std::uint8_t* const block = work.block;
  for (std::uint32_t i = 0; i < nblock; ++i) {
    const std::uint32_t c = block[i];
    const std::uint32_t j = start[c] + backward[i];
    backward[i] = (j << 8U) | c;
  }
}

// The block's bytes from its end, one dependent load per byte through LF from origPtr.
[[gnu::noinline]] bool walkChain(const Workspace& work, std::uint32_t nblock,
                                 std::uint32_t origPtr) {
  const std::uint32_t* const backward = work.backward;
  std::uint8_t* const front = work.block;
  std::uint8_t* back = work.block + nblock;
  std::uint32_t pb = origPtr;
  while (back - front >= 4) {
    for (int u = 0; u < 4; ++u) {
      const std::uint32_t eb = backward[pb];
      back[-1 - u] = static_cast<std::uint8_t>(eb);
      pb = eb >> 8U;
    }
    back -= 4;
  }
  while (back != front) {
    const std::uint32_t eb = backward[pb];
    *--back = static_cast<std::uint8_t>(eb);
    pb = eb >> 8U;
  }
  // Back at origPtr only if its cycle divides nblock; otherwise the library's forward walk
  // gives other bytes.
  return pb == origPtr;
}

// The same bytes as walkChain, from several chains at once: one dependent load per byte
// leaves the core waiting on memory, while loads of independent chains overlap. The cycle
// through LF is cut at kSegments start rows, origPtr one of them; kLanes lanes walk
// segments side by side, each until it reaches the next start row, into regions of the
// workspace filled from their ends. The segments then follow each other from origPtr's on.
// false when LF is not one cycle through every start row (a periodic block, or damage):
// walkChain decides those.
constexpr int kLanes = 8;
constexpr std::uint32_t kSegmentedMinimum = 64 * 1024;  // below, one chain is as fast

struct Segment {
  std::uint32_t start = 0;        // its first row
  std::uint32_t end = 0;          // the start row it reached
  std::uint32_t firstRegion = 0;  // regions chain through regionNext
  std::uint32_t length = 0;
};

struct Lane {
  std::uint32_t row = 0;
  std::uint32_t segment = 0;
  std::uint32_t region = 0;
  std::uint8_t* out = nullptr;    // next byte goes below this
  std::uint8_t* floor = nullptr;  // the region's first byte
};

[[gnu::noinline]] bool walkSegments(const Workspace& work, std::uint32_t nblock,
                                    std::uint32_t origPtr) {
  constexpr std::uint32_t kSegments = Workspace::kSegments;
  constexpr std::uint32_t kRegionSize = Workspace::kRegionSize;
  constexpr std::uint32_t kNone = 0xFFFFFFFFU;
  const std::uint32_t* const backward = work.backward;
  std::uint64_t* const starts = work.starts;
  std::uint8_t* const regions = work.regions;
  const std::uint32_t regionLimit = Workspace::regionCount(nblock);

  // Start rows spread over the rows, origPtr among them in its place, in ascending order, so
  // that a reached row finds its segment.
  std::array<Segment, kSegments> segments{};
  std::uint32_t count = 0;
  std::uint32_t first = kSegments;  // origPtr's segment
  for (std::uint32_t k = 1; k <= kSegments; ++k) {
    const auto row = static_cast<std::uint32_t>(std::uint64_t{nblock} * k / kSegments);
    if (first == kSegments && origPtr <= row) {
      first = count;
      segments[count++].start = origPtr;
    }
    if (row != origPtr && k < kSegments) segments[count++].start = row;
  }
  std::fill_n(starts, nblock / 64 + 1, std::uint64_t{0});
  for (std::uint32_t k = 0; k < count; ++k) {
    starts[segments[k].start / 64] |= std::uint64_t{1} << (segments[k].start % 64);
  }

  constexpr std::uint32_t kMostRegions = Workspace::regionCount(9 * kBlockUnit);  // digit 9
  std::array<std::uint32_t, kMostRegions> regionNext{};
  std::array<std::uint32_t, kMostRegions> regionFill{};
  if (regionLimit > regionNext.size()) return false;
  std::uint32_t regionsUsed = 0;
  std::uint32_t nextSegment = 0;
  std::array<Lane, kLanes> lanes{};
  int active = 0;

  const auto openRegion = [&](Lane& lane) {
    lane.region = regionsUsed++;
    regionNext[lane.region] = kNone;
    lane.floor = regions + std::size_t{lane.region} * kRegionSize;
    lane.out = lane.floor + kRegionSize;
  };
  const auto take = [&](Lane& lane) {
    const std::uint32_t k = nextSegment++;
    lane.segment = k;
    lane.row = segments[k].start;
    openRegion(lane);
    segments[k].firstRegion = lane.region;
  };
  while (active < kLanes && nextSegment < count) take(lanes[active++]);

  while (active > 0) {
    for (int l = 0; l < active; ++l) {
      Lane& lane = lanes[l];
      const std::uint32_t eb = backward[lane.row];
      *--lane.out = static_cast<std::uint8_t>(eb);
      lane.row = eb >> 8U;
      const bool ended = ((starts[lane.row / 64] >> (lane.row % 64)) & 1U) != 0;
      if (!ended && lane.out != lane.floor) continue;
      regionFill[lane.region] = static_cast<std::uint32_t>(lane.floor + kRegionSize - lane.out);
      segments[lane.segment].length += regionFill[lane.region];
      if (!ended) {
        // A full region: the segment goes on in a new one. The regions suffice for every row
        // once, with a partly filled last region per segment; more means no single cycle.
        if (regionsUsed == regionLimit) return false;
        const std::uint32_t full = lane.region;
        openRegion(lane);
        regionNext[full] = lane.region;
        continue;
      }
      segments[lane.segment].end = lane.row;
      if (nextSegment < count && regionsUsed < regionLimit) {
        take(lane);
      } else {
        if (nextSegment < count) return false;
        lane = lanes[--active];
        --l;  // the lane moved here is stepped in this round
      }
    }
  }

  // From origPtr's segment on, each segment ends where the next starts; together they hold
  // nblock bytes and return to origPtr.
  std::uint8_t* const block = work.block;
  std::uint32_t emitted = 0;
  std::uint32_t k = first;
  for (std::uint32_t visited = 0; visited < count; ++visited) {
    const Segment& segment = segments[k];
    if (segment.length > nblock - emitted) return false;
    for (std::uint32_t r = segment.firstRegion; r != kNone; r = regionNext[r]) {
      const std::uint32_t fill = regionFill[r];
      emitted += fill;
      std::memcpy(block + nblock - emitted,
                  regions + std::size_t{r} * kRegionSize + kRegionSize - fill, fill);
    }
    const Segment* const found =
        std::lower_bound(segments.begin(), segments.begin() + count, segment.end,
                         [](const Segment& s, std::uint32_t row) { return s.start < row; });
    if (found == segments.begin() + count || found->start != segment.end) return false;
    k = static_cast<std::uint32_t>(found - segments.begin());
    if (k == first && visited + 1 != count) return false;
  }
  return k == first && emitted == nblock;
}

struct StreamState {
  pool::Pool& pool;
  BitReader in;
  Workspace work;
  std::uint32_t blockMax = 0;
  std::span<std::uint8_t> output;
  std::size_t produced = 0;
  std::uint32_t combinedCrc = 0;
  HugePages hugePages;
};

// Reads the Huffman and MTF stage of one block into work.block[0..nblock), each byte's rank
// among its equals into work.backward and the byte counts into `counts`; false on damage. Not
// inlined into the block reader, for the registers of its loop.
[[gnu::noinline]] bool readSymbols(StreamState& s, std::uint32_t& nblockOut,
                                   std::uint32_t (&counts)[256]) {
  BitReader& in = s.in;
  Tables& tables = *s.work.tables;

  std::uint8_t mtf[256] = {};
  int nInUse = 0;
  const std::uint32_t used16 = in.bits(16);
  for (unsigned i = 0; i < 16; ++i) {
    if ((used16 & (0x8000U >> i)) == 0) continue;
    const std::uint32_t used = in.bits(16);
    for (unsigned j = 0; j < 16; ++j) {
      if ((used & (0x8000U >> j)) != 0) mtf[nInUse++] = static_cast<std::uint8_t>(i * 16 + j);
    }
  }
  if (nInUse == 0) return false;
  const int alphaSize = nInUse + 2;

  const auto nGroups = static_cast<int>(in.bits(3));
  if (nGroups < 2 || nGroups > kMaxGroups) return false;
  auto nSelectors = static_cast<int>(in.bits(15));
  if (nSelectors < 1) return false;
  std::uint8_t order[kMaxGroups] = {0, 1, 2, 3, 4, 5};
  for (int i = 0; i < nSelectors; ++i) {
    int j = 0;
    while (in.bits(1) != 0) {
      if (++j >= nGroups) return false;
    }
    if (i < kMaxSelectors) {
      const std::uint8_t group = order[j];
      for (; j > 0; --j) order[j] = order[j - 1];
      order[0] = group;
      tables.selectors[i] = group;
    }
  }
  nSelectors = std::min(nSelectors, kMaxSelectors);

  for (int t = 0; t < nGroups; ++t) {
    std::uint8_t length[kMaxAlphabet];
    auto curr = static_cast<int>(in.bits(5));
    for (int i = 0; i < alphaSize; ++i) {
      while (true) {
        if (curr < 1 || curr > kMaxCodeLength) return false;
        if (in.bits(1) == 0) break;
        curr += in.bits(1) == 0 ? 1 : -1;
      }
      length[i] = static_cast<std::uint8_t>(curr);
    }
    buildGroup(tables.groups[t], length, alphaSize);
  }

  const int eob = nInUse + 1;
  const std::uint32_t nblockMax = s.blockMax;
  std::uint8_t* const block = s.work.block;
  std::uint32_t* const ranks = s.work.backward;  // earlier occurrences of the same byte
  std::uint32_t nblock = 0;
  int groupNo = -1;
  int groupLeft = 0;
  const HuffmanGroup* g = nullptr;
  auto next = [&]() -> int {
    if (groupLeft == 0) {
      if (++groupNo >= nSelectors) return -1;
      groupLeft = kGroupSize;
      g = &tables.groups[tables.selectors[groupNo]];
    }
    --groupLeft;
    in.refill();
    const std::uint16_t e = g->lookup[in.peek(kLookupBits)];
    if ((e & 31U) != 0) {
      in.consume(e & 31U);
      return e >> 5U;
    }
    return decodeSlow(*g, in);
  };

  int sym = next();
  while (true) {
    if (sym < 0) return false;
    if (sym == eob) break;
    if (sym <= 1) {  // RUNA / RUNB: a run of the front byte, its length in bijective base 2
      std::int32_t run = 0;
      std::int32_t weight = 1;
      do {
        if (weight >= kMaxRunWeight) return false;
        run += (sym + 1) * weight;
        weight *= 2;
        sym = next();
        if (sym < 0) return false;
      } while (sym <= 1);
      if (static_cast<std::uint32_t>(run) > nblockMax - nblock) return false;
      const std::uint8_t c = mtf[0];
      const std::uint32_t rank = counts[c];
      if (run <= static_cast<std::int32_t>(Workspace::kSlack)) {
        const std::uint64_t word = c * std::uint64_t{0x0101010101010101U};
        std::memcpy(block + nblock, &word, 8);
        std::memcpy(block + nblock + 8, &word, 8);
        for (std::uint32_t k = 0; k < Workspace::kSlack; ++k) ranks[nblock + k] = rank + k;
      } else {
        std::memset(block + nblock, c, static_cast<std::size_t>(run));
        for (std::uint32_t k = 0; k < static_cast<std::uint32_t>(run); ++k) {
          ranks[nblock + k] = rank + k;
        }
      }
      counts[c] += static_cast<std::uint32_t>(run);
      nblock += static_cast<std::uint32_t>(run);
      continue;
    }
    if (nblock >= nblockMax) return false;
    const std::uint8_t c = moveToFront(mtf, static_cast<unsigned>(sym - 1));
    block[nblock] = c;
    ranks[nblock++] = counts[c]++;
    sym = next();
  }
  nblockOut = nblock;
  return true;
}

bool readBlock(StreamState& s) {
  BitReader& in = s.in;
  const std::uint32_t storedCrc = in.bits(32);
  if (in.bits(1) != 0) return false;  // randomised: left to the library
  const std::uint32_t origPtr = in.bits(24);

  std::uint32_t counts[256] = {};
  std::uint32_t nblock = 0;
  if (!readSymbols(s, nblock, counts) || in.overrun()) return false;
  if (origPtr >= nblock) return false;

  buildVectors(s.work, counts, nblock);
  if ((nblock < kSegmentedMinimum || !walkSegments(s.work, nblock, origPtr)) &&
      !walkChain(s.work, nblock, origPtr)) {
    return false;
  }
  std::uint8_t* const block = s.work.block;

  std::size_t written = 0;
  const std::span<std::uint8_t> room = s.output.subspan(s.produced);
  if (!undoRunLength(block, nblock, room.data(), room.size(), written)) return false;
  const std::uint32_t crc = blockCrc(room.first(written));
  if (crc != storedCrc) return false;
  s.combinedCrc = combineCrc(s.combinedCrc, crc);
  s.produced += written;
  return true;
}

bool readStream(StreamState& s) {
  BitReader& in = s.in;
  if (in.bits(8) != 'B' || in.bits(8) != 'Z' || in.bits(8) != 'h') return false;
  const std::uint32_t digit = in.bits(8);
  if (digit < '1' || digit > '9') return false;
  s.blockMax = (digit - '0') * kBlockUnit;
  while (true) {
    const std::uint64_t magic = (std::uint64_t{in.bits(24)} << 24U) | in.bits(24);
    if (magic == kEndMagic) {
      const std::uint32_t storedCombined = in.bits(32);
      return !in.overrun() && storedCombined == s.combinedCrc;
    }
    if (magic != kBlockMagic || in.overrun()) return false;
    if (!s.work.ready() && !s.work.allocate(s.pool, s.blockMax, s.output.size(), s.hugePages)) {
      return false;
    }
    if (!readBlock(s)) return false;
  }
}

}  // namespace

DecodeResult fastExtract(pool::Pool& pool, std::span<std::uint8_t> output,
                         std::span<const std::uint8_t> input, std::size_t& length,
                         HugePages hugePages) {
  StreamState s{pool, BitReader(input), {}, 0, output, 0, 0, hugePages};
  if (!readStream(s)) return DecodeResult::kDeclined;
  length = s.produced;
  return DecodeResult::kDone;
}

DecodeResult fastExtract(std::span<std::uint8_t> output, std::span<const std::uint8_t> input,
                         std::size_t& length, HugePages hugePages) {
  pool::Pool pool;
  return fastExtract(pool, output, input, length, hugePages);
}

}  // namespace bzip2
