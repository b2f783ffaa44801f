#include "bzip2/encoder.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/bzip2_streams.h"
#include "support/named_cases.h"

namespace {

using testsupport::caseName;
using testsupport::periodic;
using testsupport::PrintTo;  // NOLINT(misc-unused-using-decls): gtest finds it by ADL

using Bytes = std::vector<std::uint8_t>;
using bzip2::FastResult;

std::size_t roomFor(std::size_t size) { return size + size / 100 + 601; }

// The reference: the library's one-call interface with the default work factor.
Bytes libraryStream(const Bytes& input, int blockSize) {
  Bytes out(roomFor(input.size()));
  auto length = static_cast<unsigned int>(out.size());
  char anchor = 0;
  char* const source =
      input.empty() ? &anchor : const_cast<char*>(reinterpret_cast<const char*>(input.data()));
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length, source,
                                     static_cast<unsigned int>(input.size()), blockSize, 0, 30),
            BZ_OK);
  out.resize(length);
  return out;
}

FastResult fastStream(const Bytes& input, int blockSize, Bytes& stream) {
  stream.assign(roomFor(input.size()), 0);
  std::size_t length = 0;
  const FastResult result = bzip2::fastCompress(stream, input, blockSize, length);
  if (result == FastResult::kDone) stream.resize(length);
  return result;
}

Bytes randomBytes(std::size_t size, std::uint32_t seed, int alphabet = 256) {
  std::mt19937 random(seed);
  Bytes data(size);
  for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(random() % alphabet);
  return data;
}

// Random bytes from `count` values spread over the byte range, 0 among them, none equal to
// its neighbour (so no run adds a count byte): the MTF list's entries then differ from their
// symbol numbers, and at 8, 9, 16 and 17 values it ends at either side of the 8-byte words it
// is searched and moved in.
Bytes spreadBytes(std::size_t size, std::uint32_t seed, int count) {
  Bytes data = randomBytes(size, seed, count);
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == data[i - 1]) data[i] = static_cast<std::uint8_t>((data[i] + 1) % count);
  }
  for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(b * 37);
  return data;
}

// Words drawn from a small vocabulary, with line ends: sorts like real text, with long
// repeated contexts.
Bytes text(std::size_t size, std::uint32_t seed = 7) {
  static constexpr const char* kWords[] = {"the ",  "block ", "sort ",   "of ",  "a ",
                                           "file ", "packs ", "record ", "and ", "line\n",
                                           "4711 ", "Meier ", "bzip2 ",  "end. "};
  std::mt19937 random(seed);
  Bytes data;
  while (data.size() < size) {
    const std::string word = kWords[random() % std::size(kWords)];
    data.insert(data.end(), word.begin(), word.end());
  }
  data.resize(size);
  return data;
}

// Bytes that never repeat their neighbour, so that the run-length step leaves them alone.
Bytes noRuns(std::size_t size, std::uint32_t seed) {
  Bytes data = randomBytes(size, seed, 255);
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == data[i - 1]) data[i] = static_cast<std::uint8_t>(data[i] + 1);
  }
  return data;
}

// Bytes whose frequencies fall by a factor of 3 from one symbol to the next: a full block of
// them needs codes longer than 17 bits, which the library's length builder scales away.
Bytes skewed(std::size_t size) {
  std::vector<double> weights;
  weights.reserve(20);
  for (int i = 0; i < 20; ++i) weights.push_back(1.0 / std::pow(3.0, i));
  std::discrete_distribution<int> pick(weights.begin(), weights.end());
  std::mt19937 random(5);
  Bytes data(size);
  for (std::uint8_t& b : data) b = static_cast<std::uint8_t>('A' + pick(random));
  return data;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes run(std::size_t length, std::uint8_t byte = 'r') { return Bytes(length, byte); }

// blockSize 1 closes a block once it holds 99,981 bytes; a run that is pending then goes
// into the next block whole.
constexpr std::size_t kSmallBlock = 100000 - 19;

struct SameBytesCase {
  const char* name;
  Bytes (*make)();
  int blockSize;
};

const SameBytesCase kSameBytes[] = {
    {"Empty", [] { return Bytes{}; }, 9},
    {"OneByte", [] { return Bytes{'x'}; }, 9},
    {"AllByteValues",
     [] {
       Bytes data(256);
       for (int i = 0; i < 256; ++i) data[i] = static_cast<std::uint8_t>(255 - i);
       return data;
     },
     9},
    {"RunOf3", [] { return concat(concat(Bytes{'<'}, run(3)), Bytes{'>'}); }, 9},
    {"RunOf4", [] { return concat(concat(Bytes{'<'}, run(4)), Bytes{'>'}); }, 9},
    {"RunOf5", [] { return concat(concat(Bytes{'<'}, run(5)), Bytes{'>'}); }, 9},
    {"RunOf255", [] { return concat(concat(Bytes{'<'}, run(255)), Bytes{'>'}); }, 9},
    {"RunOf256", [] { return concat(concat(Bytes{'<'}, run(256)), Bytes{'>'}); }, 9},
    {"RunOf300AtTheEnd", [] { return concat(Bytes{'<'}, run(300)); }, 9},
    {"EveryRunLengthUpTo300",
     [] {
       Bytes data;
       for (std::size_t n = 1; n <= 300; ++n) data = concat(concat(data, run(n, 'a')), {'b'});
       return data;
     },
     1},
    {"RunPendingAtABlockEnd",
     [] { return concat(concat(noRuns(kSmallBlock - 3, 1), run(300)), noRuns(5000, 2)); }, 1},
    {"RunFillsABlockToItsLimit",
     [] { return concat(concat(noRuns(kSmallBlock - 1, 3), run(256)), noRuns(5000, 4)); }, 1},
    {"InputEndsWithAFullBlock", [] { return concat(noRuns(kSmallBlock - 2, 5), run(4)); }, 1},
    {"Text", [] { return text(700000); }, 9},
    {"RandomBytes", [] { return randomBytes(300000, 11); }, 9},
    {"LowEntropy", [] { return randomBytes(300000, 12, 3); }, 9},
    {"EightSpreadValues", [] { return spreadBytes(200000, 21, 8); }, 9},
    {"NineSpreadValues", [] { return spreadBytes(200000, 22, 9); }, 9},
    {"SixteenSpreadValues", [] { return spreadBytes(200000, 23, 16); }, 9},
    {"SeventeenSpreadValues", [] { return spreadBytes(200000, 24, 17); }, 9},
    {"CodesTooLongForTheLimit", [] { return skewed(900000); }, 9},
    {"SeveralBlocks", [] { return text(450000, 13); }, 1},
    // A period repeated with one byte changed: every rotation is distinct, but counting the
    // origin's row by comparing rotations meets repeats as long as the block, so the writer
    // sorts by suffixes and gathers the column; once at the start and once after a turn.
    {"NearlyPeriodicChangedAtTheEnd",
     [] {
       Bytes data;
       for (int i = 0; i < 80; ++i) data = concat(data, noRuns(1000, 31));
       data.back() = static_cast<std::uint8_t>(data.back() ^ 0x80U);
       return data;
     },
     9},
    {"NearlyPeriodicChangedInTheMiddle",
     [] {
       Bytes data;
       for (int i = 0; i < 80; ++i) data = concat(data, noRuns(1000, 32));
       data[40500] = static_cast<std::uint8_t>(data[40500] ^ 0x80U);
       return data;
     },
     9},
    // The same with a period of four bytes: the first byte is a quarter of the block, so the
    // row is counted by comparing every rotation's first eight bytes, and the repeats behind
    // them are as long.
    {"NearlyPeriodicShortPeriod",
     [] {
       Bytes data;
       for (int i = 0; i < 20000; ++i) data = concat(data, Bytes{'k', 'r', 'v', 'c'});
       data[41003] = '!';
       return data;
     },
     9},
};

class FastCompressSameBytes : public testing::TestWithParam<SameBytesCase> {};

TEST_P(FastCompressSameBytes, AsTheLibrary) {
  const SameBytesCase& c = GetParam();
  const Bytes input = c.make();
  Bytes stream;
  ASSERT_EQ(fastStream(input, c.blockSize, stream), FastResult::kDone);
  EXPECT_TRUE(stream == libraryStream(input, c.blockSize));
}

INSTANTIATE_TEST_SUITE_P(Cases, FastCompressSameBytes, testing::ValuesIn(kSameBytes),
                         caseName<SameBytesCase>);

// Small blocks around the MTF counts at which the number of coding tables changes, and the
// tiniest blocks; each size is a different random block.
TEST(FastCompress, SameBytesAroundTableCountThresholdsAndForTinyBlocks) {
  struct Draw {
    std::size_t size;
    int alphabet;
    std::uint32_t seed;
  };
  std::vector<Draw> draws;
  for (std::size_t n = 1; n <= 40; ++n) {
    draws.push_back({n, 256, 1});
    draws.push_back({n, 40, 1});
  }
  // Random bytes give about one MTF value a byte; several draws a size make sure that every
  // count next to a threshold occurs.
  for (const std::size_t threshold : {200U, 600U, 1200U, 2400U}) {
    for (std::size_t n = threshold - 16; n <= threshold + 16; ++n) {
      for (std::uint32_t seed = 1; seed <= 4; ++seed) draws.push_back({n, 256, seed});
    }
  }
  int declined = 0;
  for (const Draw& d : draws) {
    const Bytes input = randomBytes(
        d.size, static_cast<std::uint32_t>(d.size * 7 + d.alphabet) * d.seed, d.alphabet);
    Bytes stream;
    if (fastStream(input, 9, stream) == FastResult::kDeclined) {
      ++declined;  // a periodic draw among the shortest sizes
      continue;
    }
    EXPECT_TRUE(stream == libraryStream(input, 9)) << d.size << " bytes of " << d.alphabet;
  }
  EXPECT_LT(declined, 4);
}

TEST(FastCompress, SameBytesForEveryBlockSize) {
  const Bytes input = concat(text(500000, 21), randomBytes(200000, 22));
  for (int blockSize = 1; blockSize <= 9; ++blockSize) {
    Bytes stream;
    ASSERT_EQ(fastStream(input, blockSize, stream), FastResult::kDone) << blockSize;
    EXPECT_TRUE(stream == libraryStream(input, blockSize)) << blockSize;
  }
}

TEST(FastCompress, DeclinesWhatItCannotWrite) {
  Bytes stream;
  EXPECT_EQ(fastStream(periodic(3000), 9, stream), FastResult::kDeclined);
  EXPECT_EQ(fastStream(Bytes{'q', 'q'}, 9, stream), FastResult::kDeclined);  // "qq" is periodic
  // The second block alone is periodic.
  EXPECT_EQ(fastStream(concat(text(kSmallBlock, 23), periodic(15000)), 1, stream),
            FastResult::kDeclined);
  EXPECT_EQ(fastStream(text(1000), 0, stream), FastResult::kDeclined);
  EXPECT_EQ(fastStream(text(1000), 10, stream), FastResult::kDeclined);
}

TEST(FastCompress, DeclinesTooLittleRoomAndWritesNothingBeyondIt) {
  const Bytes input = text(200000, 31);
  const Bytes expected = libraryStream(input, 9);
  constexpr std::uint8_t kGuard = 0xA5;
  for (const std::size_t room :
       {std::size_t{0}, std::size_t{3}, expected.size() / 2, expected.size() - 1}) {
    Bytes out(room + 64, kGuard);
    std::size_t length = 12345;
    EXPECT_EQ(bzip2::fastCompress(std::span<std::uint8_t>(out.data(), room), input, 9, length),
              FastResult::kDeclined)
        << room;
    EXPECT_EQ(length, 12345U);
    for (std::size_t i = room; i < out.size(); ++i) ASSERT_EQ(out[i], kGuard) << room;
  }
  Bytes exact(expected.size());
  std::size_t length = 0;
  ASSERT_EQ(bzip2::fastCompress(exact, input, 9, length), FastResult::kDone);
  EXPECT_EQ(length, expected.size());
  EXPECT_TRUE(exact == expected);
}

}  // namespace
