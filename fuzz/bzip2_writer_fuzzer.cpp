// The own bzip2 writer against libbzip2: for the same input and block size, the writer either
// declines or writes exactly the bytes of BZ2_bzBuffToBuffCompress with work factor 30. It may
// decline only a stream with a periodic block (after the run-length step) or too little room;
// a decline of anything else would hide the stream from this comparison, and is a finding too.
// Output buffers are sized exactly, so that the address sanitizer sees any write past them.
//
// Parameter byte [0]: bits 0-3 the block size (1 + value % 9); bit 4 gives the writer exactly
// the room of the library's stream, bit 5 one byte less (it must decline), else the library's
// bound; bit 7 reads the rest as a program of generators, else as the input itself. The
// generators reach the writer's hard cases with a few bytes each: runs of every length, runs
// that cross the block-filling limit, near-periodic data, alphabets of 1 to 256 symbols, blocks
// around the MTF counts where the number of tables changes, more than one block, equal bytes.
// The block-sized ones (filling to the limit, more than one block) work only with bit 6: such
// inputs take a second or so under the sanitizers, the others a few milliseconds.
#include <bzlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "bzip2/encoder.h"
#include "fuzz_support.h"
#include "pool/pool.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Without the large bit a program builds at most this much, fast enough for many runs a
// second; with it, up to two blocks and a little more.
constexpr std::size_t kMaxSmall = 65536;
constexpr std::size_t kMaxLarge = 2100000;
constexpr int kMaxRun = 255;  // the run-length step's longest run

std::size_t blockLimit(int blockSize) { return std::size_t{100000} * blockSize - 19; }

// The blocks the library cuts `input` into, each as the run-length step leaves it: runs of
// 4 to 255 equal bytes become four bytes and a count. A block is closed once it holds the
// limit and another byte follows; a run that is still open then goes to the next block.
class BlockFill {
 public:
  explicit BlockFill(int blockSize) : limit_(blockLimit(blockSize)) {}

  void push(std::uint8_t byte) {
    if (block_.size() >= limit_) {
      closed_.push_back(std::move(block_));
      block_.clear();
    }
    if (byte != runByte_ && runLength_ == 1) {
      block_.push_back(static_cast<std::uint8_t>(runByte_));
      runByte_ = byte;
    } else if (byte != runByte_ || runLength_ == kMaxRun) {
      endRun();
      runByte_ = byte;
      runLength_ = 1;
    } else {
      ++runLength_;
    }
  }

  // The open block's length without the run still open.
  [[nodiscard]] std::size_t openLength() const { return block_.size(); }
  [[nodiscard]] std::size_t closedCount() const { return closed_.size(); }

  std::vector<Bytes> finish() {
    endRun();
    if (!block_.empty()) closed_.push_back(std::move(block_));
    return std::move(closed_);
  }

 private:
  void endRun() {
    if (runByte_ > 255) return;
    block_.insert(block_.end(), static_cast<std::size_t>(std::min(runLength_, 4)),
                  static_cast<std::uint8_t>(runByte_));
    if (runLength_ >= 4) block_.push_back(static_cast<std::uint8_t>(runLength_ - 4));
    runByte_ = 256;
  }

  std::size_t limit_;
  Bytes block_;
  std::vector<Bytes> closed_;
  unsigned runByte_ = 256;  // none
  int runLength_ = 0;
};

std::vector<Bytes> cutBlocks(const Bytes& input, int blockSize) {
  BlockFill fill(blockSize);
  for (const std::uint8_t b : input) fill.push(b);
  return fill.finish();
}

// A proper power u^m (m >= 2), whose rotations are not all distinct.
bool isPeriodic(const Bytes& s) {
  const std::size_t n = s.size();
  if (n < 2) return false;
  std::vector<std::size_t> border(n, 0);  // longest proper border of s[0..i]
  for (std::size_t i = 1; i < n; ++i) {
    std::size_t k = border[i - 1];
    while (k > 0 && s[i] != s[k]) k = border[k - 1];
    if (s[i] == s[k]) ++k;
    border[i] = k;
  }
  const std::size_t period = n - border[n - 1];
  return period < n && n % period == 0;
}

struct Random {
  std::uint32_t state;
  std::uint32_t next() {
    state ^= state << 13U;
    state ^= state >> 17U;
    state ^= state << 5U;
    return state;
  }
};

// Builds the writer's input from the program in `in`.
class Builder {
 public:
  Builder(fuzzsupport::ByteReader& in, int blockSize, bool large)
      : in_(in),
        blockSize_(blockSize),
        large_(large),
        cap_(large ? std::min(kMaxLarge, 2 * blockLimit(blockSize) + kMaxSmall) : kMaxSmall),
        fill_(blockSize) {}

  Bytes build() {
    while (in_.size > 0 && out_.size() < cap_) {
      switch (in_.take() % 8) {
        case 0:  // raw bytes
          for (int n = in_.take() + 1; n > 0 && in_.size > 0; --n) put(in_.take());
          break;
        case 1:  // a run of 1 to 255, or a longer one of up to 4351
          run(in_.take());
          break;
        case 2:  // bytes without runs up to k below the block's limit, where a run crosses it
          fillToLimit();
          break;
        case 3:
          nearPeriodic();
          break;
        case 4:
          alphabet();
          break;
        case 5:
          aroundTableThreshold();
          break;
        case 6:  // equal bytes, up to two large blocks
          equalBytes();
          break;
        default:
          longerThanABlock();
          break;
      }
    }
    return std::move(out_);
  }

 private:
  void put(std::uint8_t b) {
    if (out_.size() >= cap_) return;
    out_.push_back(b);
    fill_.push(b);
  }
  void putRun(std::uint8_t b, std::size_t n) {
    for (; n > 0 && out_.size() < cap_; --n) put(b);
  }
  // Parameters are taken in the order they are named: each take() is a statement of its own.
  std::size_t word() {
    const std::size_t high = in_.take();
    return high << 8U | in_.take();
  }
  Random random() { return Random{0x9E3779B9U ^ static_cast<std::uint32_t>(word() + 1)}; }

  // A byte unlike the last one built, so that it starts no run.
  std::uint8_t unlikeLast(std::uint8_t b) const {
    return !out_.empty() && out_.back() == b ? static_cast<std::uint8_t>(b + 1) : b;
  }

  void equalBytes() {
    const std::uint8_t byte = in_.take();
    putRun(byte, 1 + word() * (large_ ? 32 : 1));
  }

  void run(std::uint8_t code) {
    const std::uint8_t byte = in_.take();
    const std::size_t length = code < 255 ? std::size_t{code} + 1 : 256 + word() / 16;
    putRun(byte, length);
  }

  void fillToLimit() {
    const std::size_t below = in_.take();
    Random r = random();
    const std::size_t limit = blockLimit(blockSize_);
    const std::size_t blocks = fill_.closedCount();
    if (!large_) return;
    while (out_.size() < cap_ && fill_.closedCount() == blocks &&
           fill_.openLength() + below < limit) {
      put(unlikeLast(static_cast<std::uint8_t>(r.next() >> 24U)));
    }
  }

  // A seed of 1 to 64 bytes repeated, with one byte changed or none.
  void nearPeriodic() {
    const std::size_t length = 1 + in_.take() % 64;
    Bytes seed(length);
    for (std::uint8_t& b : seed) b = in_.take();
    const std::size_t total = length * (2 + std::size_t{in_.take()} * 4);
    const std::uint8_t change = in_.take();
    const std::size_t at = word() % total;
    for (std::size_t i = 0; i < total; ++i) {
      std::uint8_t b = seed[i % length];
      if ((change & 1U) != 0 && i == at) b = static_cast<std::uint8_t>(b + 1 + change / 2 % 255);
      put(b);
    }
  }

  // Up to 65,536 bytes drawn from `symbols` consecutive byte values.
  void alphabet() {
    const unsigned symbols = 1U + in_.take();
    const std::uint8_t first = in_.take();
    const std::size_t total = word() + 1;
    Random r = random();
    for (std::size_t i = 0; i < total; ++i) {
      put(static_cast<std::uint8_t>(first + (r.next() >> 8U) % symbols));
    }
  }

  // Bytes without runs from all 256 values give about one MTF symbol each: a block of the
  // threshold's size and up to 40 more or fewer lies on both sides of it.
  void aroundTableThreshold() {
    static constexpr std::array<int, 4> kThresholds = {200, 600, 1200, 2400};
    const int threshold = kThresholds[in_.take() % 4];
    const int offset = static_cast<int>(in_.take() % 81) - 40;
    Random r = random();
    for (int i = 0; i < threshold + offset; ++i) {
      put(unlikeLast(static_cast<std::uint8_t>(r.next() >> 24U)));
    }
  }

  // Words of a small vocabulary, with runs now and then: past the limit of one block by up to
  // 262,140 bytes.
  void longerThanABlock() {
    static constexpr std::array<const char*, 8> kWords = {"Kunde ", "4711;", "Meier\n",   "EUR ",
                                                          "   ",    "0000",  "Rechnung ", "\r\n"};
    const std::size_t total = blockLimit(blockSize_) + 1 + word() * 4;
    Random r = random();
    if (!large_) return;
    const std::size_t end = std::min(cap_, out_.size() + total);
    while (out_.size() < end) {
      for (const char* c = kWords[r.next() % kWords.size()]; *c != 0; ++c) {
        put(static_cast<std::uint8_t>(*c));
      }
    }
  }

  fuzzsupport::ByteReader& in_;
  int blockSize_;
  bool large_;  // block-sized generators at work
  std::size_t cap_;
  BlockFill fill_;
  Bytes out_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kMaxInput = std::size_t{64} * 1024;
  if (size > kMaxInput) return 0;
  fuzzsupport::ByteReader in{data, size};
  const std::uint8_t setup = in.take();
  const int blockSize = 1 + static_cast<int>((setup & 0x0FU) % 9);
  // The writer gives all its blocks back; kept listed, they serve the next input of the same
  // block size without a new allocation of up to 7 MB.
  if (pool::poolListedCount(testsupport::pool()) > pool::kSlotCount / 2)
    pool::poolReset(testsupport::pool());

  const Bytes input = (setup & 0x80U) != 0 ? Builder(in, blockSize, (setup & 0x40U) != 0).build()
                                           : Bytes(in.data, in.data + in.size);

  // The library's bound on a stream: 1 % and 600 bytes over the input.
  Bytes expected(input.size() + input.size() / 100 + 601);
  auto expectedLength = static_cast<unsigned int>(expected.size());
  Bytes source = input;
  source.push_back(0);  // the library's source may be neither const nor null
  const int rc =
      BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(expected.data()), &expectedLength,
                               reinterpret_cast<char*>(source.data()),
                               static_cast<unsigned int>(input.size()), blockSize, 0, 30);
  fuzzsupport::check(rc == BZ_OK, "the library failed", rc);
  expected.resize(expectedLength);

  std::size_t room = input.size() + input.size() / 100 + 601;
  if ((setup & 0x20U) != 0) {
    room = expected.size() - 1;
  } else if ((setup & 0x10U) != 0) {
    room = expected.size();
  }
  Bytes output(room);
  constexpr std::size_t kUntouched = 0xDEADBEEF;
  std::size_t length = kUntouched;
  const bzip2::FastResult result =
      bzip2::fastCompress(output, std::span<const std::uint8_t>(input), blockSize, length);

  if (result == bzip2::FastResult::kDeclined) {
    fuzzsupport::check(length == kUntouched, "a decline set the length");
    const std::vector<Bytes> blocks = cutBlocks(input, blockSize);
    const bool periodic = std::any_of(blocks.begin(), blocks.end(), isPeriodic);
    fuzzsupport::check(periodic || room < expected.size(),
                       "declined a stream without a periodic block",
                       static_cast<long>(blocks.size()));
    return 0;
  }
  fuzzsupport::check(room >= expected.size(), "wrote a stream into less room than it needs",
                     static_cast<long>(room));
  fuzzsupport::check(length == expected.size(), "length differs from the library's",
                     static_cast<long>(length));
  fuzzsupport::check(std::equal(expected.begin(), expected.end(), output.begin()),
                     "bytes differ from the library's");
  return 0;
}
