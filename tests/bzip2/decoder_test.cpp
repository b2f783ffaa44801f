#include "bzip2/decoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/bzip2_streams.h"
#include "support/named_cases.h"

namespace {

using bzip2::DecodeResult;
using testsupport::Bytes;
using testsupport::bzip2Compress;
using testsupport::caseName;
using testsupport::libraryDecode;
using testsupport::periodic;
using testsupport::PrintTo;  // NOLINT(misc-unused-using-decls): gtest finds it by ADL

struct Decoded {
  DecodeResult result = DecodeResult::kDeclined;
  Bytes out;
};

// Huge pages as the compression stage asks for them, with the advice counted; a range that is
// not whole pages is counted apart.
constexpr std::size_t kHugePage = std::size_t{2} << 20U;
std::atomic<int> gAdvised{0};
std::atomic<int> gAdvisedBadly{0};

void countAdvice(void* address, std::size_t bytes) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  if (at % kHugePage == 0 && bytes % kHugePage == 0 && bytes > 0) {
    ++gAdvised;
  } else {
    ++gAdvisedBadly;
  }
}

// Decodes into exactly `room` bytes (a buffer of its own, so that the address sanitizer sees
// every write past it).
Decoded decode(const Bytes& stream, std::size_t room) {
  constexpr std::size_t kUntouched = 0xDEADBEEF;
  std::vector<std::uint8_t> out(room);
  std::uint8_t anchor = 0;
  std::size_t length = kUntouched;
  const std::span<std::uint8_t> output =
      room == 0 ? std::span<std::uint8_t>(&anchor, 0) : std::span<std::uint8_t>(out);
  const std::span<const std::uint8_t> input = stream.empty()
                                                  ? std::span<const std::uint8_t>(&anchor, 0)
                                                  : std::span<const std::uint8_t>(stream);
  Decoded d;
  d.result = bzip2::fastExtract(output, input, length, {countAdvice, kHugePage});
  if (d.result == DecodeResult::kDone) {
    EXPECT_LE(length, room);
    out.resize(length);
    d.out = out;
  } else {
    EXPECT_EQ(length, kUntouched) << "a declined stream set the length";
  }
  return d;
}

// The contract on any input: when the own decoder accepts, the library accepts with the same
// bytes. Returns whether it accepted.
bool expectAgreement(const Bytes& stream, std::size_t room, const std::string& what) {
  const Decoded own = decode(stream, room);
  if (own.result != DecodeResult::kDone) return false;
  const testsupport::LibraryResult library = libraryDecode(stream, room);
  EXPECT_EQ(library.rc, BZ_STREAM_END) << what << ": accepted what the library rejects";
  EXPECT_EQ(own.out, library.out) << what << ": bytes differ from the library's";
  return true;
}

Bytes text(std::size_t size) {
  static const std::string kWords[] = {"Kunde ", "4711;",     "Meier ",  "Hauptstrasse ",
                                       "12\r\n", "Rechnung ", "Betrag ", "EUR ",
                                       "\n",     "   "};
  std::mt19937 random(7);
  Bytes out;
  while (out.size() < size) {
    const std::string& w = kWords[random() % std::size(kWords)];
    out.insert(out.end(), w.begin(), w.end());
  }
  out.resize(size);
  return out;
}

Bytes noise(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out(size);
  for (std::uint8_t& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

// "ab", `length` times 'z', then "cd" unless the run ends the data: runs around the initial
// run-length coding's limits (4 equal bytes and a count of up to 251 more).
Bytes run(std::size_t length, bool atEnd) {
  Bytes out = {'a', 'b'};
  out.insert(out.end(), length, 'z');
  if (!atEnd) out.insert(out.end(), {'c', 'd'});
  return out;
}

Bytes allValues() {
  Bytes out;
  for (int i = 0; i < 256; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

Bytes mixed(std::size_t size) {
  Bytes out = text(size / 2);
  const Bytes rest = noise(size - out.size(), 3);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The data is made by the test that uses it: every test runs in a process of its own, and
// making all cases' megabytes at each start would cost seconds under the sanitizers.
struct StreamCase {
  std::string name;
  std::function<Bytes()> data;
  int blockSize;
};

std::vector<StreamCase> streamCases() {
  std::vector<StreamCase> cases = {
      {"Empty", [] { return Bytes{}; }, 9},
      {"OneByte", [] { return Bytes{'x'}; }, 9},
      {"AllByteValues", [] { return allValues(); }, 9},
      {"Run3", [] { return run(3, false); }, 9},
      {"Run4", [] { return run(4, false); }, 9},
      {"Run5", [] { return run(5, false); }, 9},
      {"Run255", [] { return run(255, false); }, 9},
      {"Run256", [] { return run(256, false); }, 9},
      {"Run300", [] { return run(300, false); }, 9},
      {"Run3AtEnd", [] { return run(3, true); }, 9},
      {"Run4AtEnd", [] { return run(4, true); }, 9},
      {"Run5AtEnd", [] { return run(5, true); }, 9},
      {"Run255AtEnd", [] { return run(255, true); }, 9},
      {"Run256AtEnd", [] { return run(256, true); }, 9},
      {"Run300AtEnd", [] { return run(300, true); }, 9},
      {"Text", [] { return text(200000); }, 9},
      {"Random", [] { return noise(150000, 1); }, 9},
      {"ZerosManyBlocks", [] { return Bytes(700000, 0); }, 1},  // long MTF runs, RLE1 runs of 255
      {"TextSeveralBlocks", [] { return text(450000); }, 1},
      {"RandomTwoBlocks", [] { return noise(130000, 2); }, 1},
      {"PeriodicBlock", [] { return periodic(300000); }, 9},  // LF falls into many short cycles
  };
  for (int digit = 1; digit <= 9; ++digit) {
    cases.push_back({"MixedBlockSize" + std::to_string(digit),
                     [digit] { return mixed(120000 * static_cast<std::size_t>(digit)); }, digit});
  }
  return cases;
}

class DecoderMatchesLibrary : public testing::TestWithParam<StreamCase> {};

// Streams made by libbzip2 decode to their data, into exact room and into more room.
TEST_P(DecoderMatchesLibrary, GivesTheData) {
  const StreamCase& c = GetParam();
  const Bytes data = c.data();
  const Bytes stream = bzip2Compress(data, c.blockSize);
  ASSERT_FALSE(stream.empty());
  for (const std::size_t room : {data.size(), data.size() + 1000}) {
    const Decoded d = decode(stream, room);
    ASSERT_EQ(d.result, DecodeResult::kDone) << "room " << room;
    EXPECT_EQ(d.out, data) << "room " << room;
  }
}

// Bytes behind the stream's end are not read: junk, or a second complete stream.
TEST_P(DecoderMatchesLibrary, IgnoresBytesAfterTheStream) {
  const StreamCase& c = GetParam();
  const Bytes data = c.data();
  Bytes stream = bzip2Compress(data, c.blockSize);
  const Bytes second = bzip2Compress({'q', 'q'}, 1);
  stream.insert(stream.end(), second.begin(), second.end());
  stream.insert(stream.end(), {0x42, 0x5A, 0xFF});
  const Decoded d = decode(stream, data.size() + 10);
  ASSERT_EQ(d.result, DecodeResult::kDone);
  EXPECT_EQ(d.out, data);
}

// One byte too little room, and (for data of several blocks) room that ends in the last one.
TEST_P(DecoderMatchesLibrary, DeclinesTooLittleRoom) {
  const StreamCase& c = GetParam();
  const Bytes data = c.data();
  if (data.empty()) GTEST_SKIP() << "any room fits";
  const Bytes stream = bzip2Compress(data, c.blockSize);
  EXPECT_EQ(decode(stream, data.size() - 1).result, DecodeResult::kDeclined);
  EXPECT_EQ(decode(stream, data.size() / 2).result, DecodeResult::kDeclined);
}

INSTANTIATE_TEST_SUITE_P(Streams, DecoderMatchesLibrary, testing::ValuesIn(streamCases()),
                         caseName<StreamCase>);

// A stream with no block, of each block size digit: accepted for 1..9 with the stream CRC 0;
// declined for other digits, other magic bytes or another stream CRC.
TEST(DecoderHeader, EmptyStreamsOfEveryDigit) {
  const Bytes empty = bzip2Compress({}, 9);
  ASSERT_EQ(empty.size(), 14U);
  for (int digit = 0; digit < 256; ++digit) {
    Bytes stream = empty;
    stream[3] = static_cast<std::uint8_t>(digit);
    const bool valid = digit >= '1' && digit <= '9';
    EXPECT_EQ(decode(stream, 0).result, valid ? DecodeResult::kDone : DecodeResult::kDeclined)
        << "digit " << digit;
  }
  for (std::size_t i = 0; i < empty.size(); ++i) {
    Bytes stream = empty;
    stream[i] ^= 0x80;
    EXPECT_EQ(decode(stream, 0).result, DecodeResult::kDeclined) << "byte " << i;
  }
}

// Every cut-short stream is declined: a prefix lacks at least the last bits of the stream CRC.
TEST(DecoderTruncation, DeclinesEveryPrefix) {
  for (const Bytes& data : {text(3000), run(300, true), Bytes{}}) {
    const Bytes stream = bzip2Compress(data, 1);
    for (std::size_t size = 0; size < stream.size(); ++size) {
      const Bytes prefix(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(size));
      EXPECT_EQ(decode(prefix, data.size()).result, DecodeResult::kDeclined) << "size " << size;
    }
  }
}

// The randomised bit set on a valid block, with both CRCs made right for the library's reading
// of it: the library accepts the stream, the own decoder declines it.
TEST(DecoderRandomised, DeclinesARandomisedBlockTheLibraryAccepts) {
  const Bytes data = text(5000);
  Bytes stream = bzip2Compress(data, 9);
  ASSERT_EQ(testsupport::getBits(stream, 112, 1), 0U);
  testsupport::setBits(stream, 112, 1, 1);
  ASSERT_TRUE(testsupport::repairSingleBlockCrcs(stream, data.size()));
  const testsupport::LibraryResult library = libraryDecode(stream, data.size());
  ASSERT_EQ(library.rc, BZ_STREAM_END);
  EXPECT_NE(library.out, data);  // derandomised
  EXPECT_EQ(decode(stream, data.size()).result, DecodeResult::kDeclined);
}

// Damaged streams: every single-bit flip of small streams, and random byte changes, each as it
// is and with its CRCs repaired (so that damaged tables, selectors, origPtr, runs and lengths
// reach the checks behind the CRCs). Whatever the own decoder accepts, the library accepts with
// the same bytes. The repaired flips also show that it accepts what it should: some flips keep
// a valid stream (in the CRCs after repair, in unused code lengths, in the padding).
TEST(DecoderDamage, AcceptsOnlyWhatTheLibraryAccepts) {
  struct Source {
    Bytes data;
    int blockSize;
  };
  // Mostly the smallest block size, and one other, whose digit flips differently: the library
  // takes memory for a whole block at every decode and CRC repair, and under the sanitizers a
  // block of size 9 cost more than decoding these few hundred bytes (the test took 26 s under
  // AddressSanitizer with size 9, 15 s with size 2).
  const std::vector<Source> sources = {
      {text(400), 1}, {run(300, false), 1}, {allValues(), 2}, {noise(300, 5), 1}};
  int accepted = 0;
  for (const Source& source : sources) {
    const Bytes stream = bzip2Compress(source.data, source.blockSize);
    const std::size_t room = source.data.size() + 600;
    for (std::size_t bit = 0; bit < stream.size() * 8; ++bit) {
      Bytes flipped = stream;
      flipped[bit / 8] ^= static_cast<std::uint8_t>(0x80U >> (bit % 8));
      const std::string what = "flip of bit " + std::to_string(bit);
      expectAgreement(flipped, room, what);
      if (testsupport::repairSingleBlockCrcs(flipped, room)) {
        accepted += expectAgreement(flipped, room, what + ", repaired") ? 1 : 0;
      }
    }
    std::mt19937 random(11);
    for (int i = 0; i < 3000; ++i) {
      Bytes mutated = stream;
      const std::uint32_t changes = 1 + random() % 4;
      for (std::uint32_t k = 0; k < changes; ++k) {
        mutated[random() % mutated.size()] = static_cast<std::uint8_t>(random());
      }
      const std::string what = "mutation " + std::to_string(i);
      expectAgreement(mutated, room, what);
      if (testsupport::repairSingleBlockCrcs(mutated, room)) {
        accepted += expectAgreement(mutated, room, what + ", repaired") ? 1 : 0;
      }
    }
  }
  EXPECT_GT(accepted, 0);
}

// Blocks written directly from their transformed bytes, so that the checks after the entropy
// coding are met head-on; both CRCs are repaired to what the library makes of each block in
// `room` bytes.
Bytes repairedBlock(const Bytes& last, std::uint32_t origPtr, int blockSize = 9,
                    std::size_t extraSelectors = 0, std::size_t room = 2100000) {
  Bytes stream = testsupport::blockStream(last, origPtr, blockSize, extraSelectors);
  static_cast<void>(testsupport::repairSingleBlockCrcs(stream, room));
  return stream;
}

Bytes bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The initial run-length coding at the block's end: a run of four needs its count.
TEST(DecoderBlocks, RunAtTheBlockEndNeedsItsCount) {
  struct Case {
    std::string block;  // the bytes before the transform
    std::string data;   // what they decode to, empty where the library reports damage
  };
  const Case cases[] = {
      {"abczzzz", ""},
      {"zzzz", ""},
      {"abczzzz" + std::string(1, '\0'), "abczzzz"},
      {"abczzz", "abczzz"},
      {"zzzz" + std::string(1, '\xFF'), std::string(259, 'z')},
      {"xyzzzz" + std::string(1, '\x02') + "zzzz", ""},
      {"xyzzzz" + std::string(1, '\x02') + "zzz", "xy" + std::string(9, 'z')},
  };
  for (const Case& c : cases) {
    const testsupport::Transformed t = testsupport::burrowsWheeler(bytes(c.block));
    const Bytes stream = repairedBlock(t.last, t.origPtr);
    const testsupport::LibraryResult library = libraryDecode(stream, 1000);
    const Decoded own = decode(stream, 1000);
    if (c.data.empty()) {
      EXPECT_EQ(library.rc, BZ_DATA_ERROR) << c.block;
      EXPECT_EQ(own.result, DecodeResult::kDeclined) << c.block;
    } else {
      ASSERT_EQ(library.rc, BZ_STREAM_END) << c.block;
      EXPECT_EQ(library.out, bytes(c.data)) << c.block;
      ASSERT_EQ(own.result, DecodeResult::kDone) << c.block;
      EXPECT_EQ(own.out, bytes(c.data)) << c.block;
    }
  }
}

// Arbitrary last columns: the library walks whatever cycles they form from origPtr. The own
// decoder must agree whenever it accepts, and accepts at least those that form one cycle.
// Blocks of at most 400 bytes: the smallest block size holds them, and 20000 bytes hold all
// they can give; more of either costs seconds under ThreadSanitizer and tests nothing more.
TEST(DecoderBlocks, ArbitraryLastColumnsAgreeWithTheLibrary) {
  constexpr std::size_t kRoom = 20000;
  std::mt19937 random(5);
  int accepted = 0;
  for (std::uint32_t n = 1; n <= 40; ++n) {
    for (int trial = 0; trial < 40; ++trial) {
      Bytes last(n);
      for (std::uint8_t& b : last) b = static_cast<std::uint8_t>('a' + random() % (1 + n % 4));
      const auto origPtr = static_cast<std::uint32_t>(random() % n);
      accepted += expectAgreement(repairedBlock(last, origPtr, 1, 0, kRoom), kRoom,
                                  "n " + std::to_string(n))
                      ? 1
                      : 0;
    }
    const testsupport::Transformed t = testsupport::burrowsWheeler(text(std::size_t{n} * 10));
    EXPECT_TRUE(expectAgreement(repairedBlock(t.last, t.origPtr, 1, 0, kRoom), kRoom, "transform"));
  }
  EXPECT_GT(accepted, 100);
}

// Large blocks are walked in segments that must join into one cycle; columns whose LF forms
// several cycles are left to the single walk, which agrees with the library as above.
TEST(DecoderBlocks, LargeColumnsOfSeveralCyclesAgreeWithTheLibrary) {
  std::mt19937 random(11);
  for (const std::uint32_t n : {70000U, 131072U, 400000U}) {
    for (const std::uint32_t symbols : {2U, 3U, 200U}) {
      Bytes last(n);
      for (std::uint8_t& b : last) b = static_cast<std::uint8_t>(random() % symbols);
      const auto origPtr = static_cast<std::uint32_t>(random() % n);
      static_cast<void>(
          expectAgreement(repairedBlock(last, origPtr), 2100000, "n " + std::to_string(n)));
    }
    // A column with two cycles of equal length: the first half of the rows only map among
    // themselves, so the walk from origPtr covers half the block twice, as the library's does.
    const testsupport::Transformed half = testsupport::burrowsWheeler(text(n / 2));
    Bytes doubled;
    for (const std::uint8_t b : half.last) doubled.insert(doubled.end(), {b, b});
    EXPECT_TRUE(expectAgreement(repairedBlock(doubled, 2 * half.origPtr), 2100000,
                                "two cycles, n " + std::to_string(n)));
  }
}

// The block size digit bounds a block's length; origPtr must lie inside the block.
TEST(DecoderBlocks, BlockLengthAndOrigPtrBounds) {
  const Bytes full(100000, 'a');  // one long run of the front byte, 2,020,000 bytes of output
  constexpr std::size_t kRoom = 2100000;
  EXPECT_TRUE(expectAgreement(repairedBlock(full, 5, 1), kRoom, "full block"));
  Bytes over = full;
  over.push_back('a');
  EXPECT_NE(libraryDecode(repairedBlock(over, 5, 1), kRoom).rc, BZ_STREAM_END);
  EXPECT_EQ(decode(repairedBlock(over, 5, 1), kRoom).result, DecodeResult::kDeclined);
  EXPECT_TRUE(expectAgreement(repairedBlock(over, 5, 2), kRoom, "larger block size"));
  EXPECT_TRUE(expectAgreement(repairedBlock(bytes("cab"), 2), 100, "origPtr last"));
  EXPECT_EQ(decode(repairedBlock(bytes("cab"), 3), 100).result, DecodeResult::kDeclined);
}

// Selectors beyond what the symbols use, up to the 15-bit count's limit: read and ignored, also
// past the library's 18002.
TEST(DecoderBlocks, UnusedSelectorsAreReadAndIgnored) {
  Bytes data;  // no four equal bytes in a row: the block's bytes are the data
  while (data.size() < 3000) data.insert(data.end(), {'K', 'u', 'n', 'd', 'e', ';', '4', '7', '1'});
  const testsupport::Transformed t = testsupport::burrowsWheeler(data);
  for (const std::size_t extra : {std::size_t{1}, std::size_t{18000}, std::size_t{32767 - 61}}) {
    const Bytes stream = repairedBlock(t.last, t.origPtr, 9, extra);
    ASSERT_EQ(libraryDecode(stream, data.size()).rc, BZ_STREAM_END) << extra;
    const Decoded own = decode(stream, data.size());
    ASSERT_EQ(own.result, DecodeResult::kDone) << extra;
    EXPECT_EQ(own.out, data) << extra;
  }
}

// Several threads decode at once (the block workers do): each gets its own stream's data.
TEST(DecoderThreads, DecodesOnSeveralThreadsAtOnce) {
  std::vector<Bytes> data;
  std::vector<Bytes> streams;
  for (std::uint32_t t = 0; t < 4; ++t) {
    data.push_back(t % 2 == 0 ? text(300000 + t) : noise(200000, t));
    streams.push_back(bzip2Compress(data.back(), 1 + static_cast<int>(t) * 2));
  }
  std::vector<Decoded> results(streams.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < streams.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int repeat = 0; repeat < 3; ++repeat) results[t] = decode(streams[t], data[t].size());
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < streams.size(); ++t) {
    ASSERT_EQ(results[t].result, DecodeResult::kDone) << "thread " << t;
    EXPECT_EQ(results[t].out, data[t]) << "thread " << t;
  }
}

// Working memory that spans a huge page asks for huge pages, on whole pages only; a small block
// does not, and neither does a decode without a page size. The output is the same either way.
TEST(DecoderMemory, AsksForHugePagesOnWholePagesForLargeBlocks) {
  const Bytes large = text(900000);
  const Bytes small = text(3000);
  const int before = gAdvised;
  ASSERT_EQ(decode(bzip2Compress(small, 9), small.size()).out, small);
  EXPECT_EQ(gAdvised, before);
  ASSERT_EQ(decode(bzip2Compress(large, 9), large.size()).out, large);
  EXPECT_EQ(gAdvised, before + 1);
  EXPECT_EQ(gAdvisedBadly, 0);

  const Bytes stream = bzip2Compress(large, 9);
  Bytes out(large.size());
  std::size_t length = 0;
  ASSERT_EQ(bzip2::fastExtract(out, stream, length, {countAdvice, 0}), DecodeResult::kDone);
  EXPECT_EQ(out, large);
  EXPECT_EQ(gAdvised, before + 1);
}

}  // namespace
