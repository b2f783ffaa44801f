#include "bzip2/block_sort.h"

#include <divsufsort.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/named_cases.h"

namespace {

using testsupport::caseName;
using testsupport::PrintTo;  // NOLINT(misc-unused-using-decls): gtest finds it by ADL

using Bytes = std::vector<std::uint8_t>;

Bytes randomBytes(std::size_t size, int alphabet, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(random() % static_cast<unsigned>(alphabet));
  return out;
}

Bytes repeated(const Bytes& unit, std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = unit[i % unit.size()];
  return out;
}

Bytes fibonacciWord(std::size_t size) {
  std::string a = "b";
  std::string b = "a";
  while (b.size() < size) {
    std::string next = b + a;
    a = std::move(b);
    b = std::move(next);
  }
  return {b.begin(), b.begin() + static_cast<std::ptrdiff_t>(size)};
}

// Words of a small vocabulary with a paragraph that comes back whole, as text blocks have.
Bytes textLike(std::size_t size) {
  static const char* const kWords[] = {"the ",  "of ", "and ", "a ",   "to ", "in ",  "is ",
                                       "that ", "it ", "was ", "for ", "on ", "are ", "with "};
  std::mt19937 random(7);
  std::string text;
  while (text.size() < size / 2) text += kWords[random() % std::size(kWords)];
  const std::string paragraph = text.substr(text.size() / 3, 5000);
  while (text.size() < size) text += (random() % 4 == 0 ? paragraph : kWords[random() % 14]);
  return {text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size)};
}

// Rises of 16 bytes from a 0, each back to 0: long S* substrings, a few to a first-two-byte
// bucket, that share their first 12 bytes and differ after, so that keys from the first
// eight bytes tie and only the bytes past them order the bucket.
Bytes longRises() {
  std::mt19937 random(12);
  Bytes out;
  for (int record = 0; record < 400; ++record) {
    const auto family = static_cast<int>(random() % 60);
    out.push_back(0);
    int v = 1 + family;
    for (int i = 0; i < 16; ++i) {
      out.push_back(static_cast<std::uint8_t>(v));
      v += i < 11 ? 10 : 1 + static_cast<int>(random() % 5);
    }
    out.push_back(static_cast<std::uint8_t>(v - 7));
  }
  return out;
}

// An S* suffix at every other byte (a low byte, then a high one), with few distinct S*
// substrings, whose reduced string again has an S* suffix at every other name and nearly
// all its substrings distinct: the second level, sorted by doubling, takes nearly all the
// space the sort has. The text's
// first `repeat` bytes come again at its end; with none, seed 13 makes the second level's
// substrings all distinct, which ends the recursion there.
Bytes starsEveryOtherByte(std::size_t size, std::size_t repeat, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out;
  for (std::size_t i = 0; out.size() < size; ++i) {
    out.push_back(static_cast<std::uint8_t>((i % 2 == 0 ? 1 : 21) + random() % 20));
    out.push_back(static_cast<std::uint8_t>(200 + random() % 56));
  }
  out.insert(out.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(repeat));
  return out;
}

Bytes byteRange() {
  Bytes out;
  for (int round = 0; round < 40; ++round) {
    for (int b = 0; b < 256; ++b)
      out.push_back(static_cast<std::uint8_t>(round % 2 != 0 ? b : 255 - b));
  }
  return out;
}

struct SortCase {
  const char* name;
  Bytes text;
};

class BlockSortTest : public testing::TestWithParam<SortCase> {};

// Both functions against the library on one text: the last column, its row, and the suffix
// array.
void expectLibraryOutput(const Bytes& text) {
  const auto n = static_cast<std::int32_t>(text.size());
  Bytes theirs = text;
  Bytes ours = text;
  theirs.reserve(text.size() + 1);  // the library takes no null pointer, even for n = 0
  ours.reserve(text.size() + 1);
  std::vector<std::int32_t> theirWork(text.size() + 1);
  std::vector<std::int32_t> ourWork(text.size() + 1);
  const std::int32_t theirRow = divbwt(theirs.data(), theirs.data(), theirWork.data(), n);
  const std::int32_t ourRow = bzip2::sortedColumn(ours.data(), ourWork.data(), n);
  EXPECT_EQ(ourRow, theirRow);
  EXPECT_TRUE(ours == theirs) << "last column differs";

  Bytes source = text;
  source.reserve(text.size() + 1);
  EXPECT_EQ(bzip2::suffixOrder(source.data(), ourWork.data(), n),
            divsufsort(source.data(), theirWork.data(), n));
  EXPECT_TRUE(std::equal(theirWork.begin(), theirWork.begin() + n, ourWork.begin()))
      << "suffix array differs";
}

TEST_P(BlockSortTest, MatchesLibrary) { expectLibraryOutput(GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Inputs, BlockSortTest,
    testing::Values(SortCase{"empty", {}}, SortCase{"oneByte", {'x'}}, SortCase{"two", {'b', 'a'}},
                    SortCase{"three", {'a', 'b', 'a'}}, SortCase{"allOneByte", Bytes(100000, 'a')},
                    SortCase{"alternating", repeated({'a', 'b'}, 100001)},
                    SortCase{"period3", repeated({'a', 'b', 'c'}, 99999)},
                    SortCase{"period7", repeated(randomBytes(7, 4, 1), 100000)},
                    SortCase{"period1000", repeated(randomBytes(1000, 256, 2), 200000)},
                    SortCase{"repeated20k", repeated(randomBytes(20000, 256, 3), 150000)},
                    SortCase{"fibonacci", fibonacciWord(100000)},
                    SortCase{"random1", randomBytes(30000, 1, 4)},
                    SortCase{"random2", randomBytes(30000, 2, 5)},
                    SortCase{"random4", randomBytes(30000, 4, 6)},
                    SortCase{"random16", randomBytes(30000, 16, 7)},
                    SortCase{"random256", randomBytes(30000, 256, 8)},
                    SortCase{"text", textLike(200000)}, SortCase{"byteRange", byteRange()},
                    SortCase{"longRises", longRises()},
                    SortCase{"starsEveryOtherByte", starsEveryOtherByte(800000, 1000, 12)},
                    SortCase{"starsEveryOtherByteOnce", starsEveryOtherByte(800000, 0, 13)},
                    SortCase{"longest", randomBytes(bzip2::kMaxSortLength, 256, 9)}),
    caseName<SortCase>);

// The writer's room: three arrays apart, sized for its largest block, with the lean ranks.
struct LeanRoom {
  explicit LeanRoom(std::size_t largest)
      : buckets(bzip2::kSortBuckets),
        stars(bzip2::sortHalfEntries(static_cast<std::int32_t>(largest))),
        ranks(bzip2::sortLeanRankEntries(static_cast<std::int32_t>(largest))) {}
  [[nodiscard]] bzip2::SortRoom room() {
    return {buckets.data(), stars.data(), ranks.data(), ranks.size()};
  }
  void fill(std::int32_t value) {
    for (auto* v : {&buckets, &stars, &ranks}) std::fill(v->begin(), v->end(), value);
  }
  std::vector<std::int32_t> buckets;
  std::vector<std::int32_t> stars;
  std::vector<std::int32_t> ranks;
};

// The writer hands every block the same work and room: what an earlier block, or anything,
// left there must not change a later one's result. Each fill is a value an entry may hold
// (suffix 0's ~0, suffix 1, a finished row's mark). starsEveryOtherByte has more leftmost-S
// suffixes than the lean room has keys for all at once, spread over many first two bytes.
TEST(BlockSortReuseTest, LeftoversInTheBuffersDoNotMatter) {
  const std::vector<Bytes> texts = {
      textLike(60000),  randomBytes(40000, 4, 12),        byteRange(),
      Bytes(5000, 'a'), repeated({'a', 'b', 'c'}, 30001), starsEveryOtherByte(50000, 1000, 12)};
  std::size_t largest = 0;
  for (const Bytes& text : texts) largest = std::max(largest, text.size());
  std::vector<std::int32_t> work(largest);
  LeanRoom lean(largest);
  std::vector<std::int32_t> theirWork(largest + 1);
  for (const std::int32_t fill : {~0, 1, (std::int32_t{1} << 30) | 'a'}) {
    std::fill(work.begin(), work.end(), fill);
    lean.fill(fill);
    for (const Bytes& text : texts) {
      SCOPED_TRACE(testing::Message() << "fill " << fill << ", text of " << text.size());
      const auto n = static_cast<std::int32_t>(text.size());
      Bytes theirs = text;
      Bytes ours = text;
      const std::int32_t theirRow = divbwt(theirs.data(), theirs.data(), theirWork.data(), n);
      EXPECT_EQ(bzip2::sortedColumn(ours.data(), work.data(), n, lean.room()), theirRow);
      EXPECT_TRUE(ours == theirs) << "last column differs";
      ASSERT_EQ(divsufsort(text.data(), theirWork.data(), n), 0);
      ASSERT_EQ(bzip2::suffixOrder(text.data(), work.data(), n, lean.room()), 0);
      EXPECT_TRUE(std::equal(theirWork.begin(), theirWork.begin() + n, work.begin()))
          << "suffix array differs";
    }
  }
}

// More leftmost-S suffixes under one first two bytes ("ab") than the lean room has keys for
// (with a byte changed here and there, so that it is no power of a word): that bucket reads
// its keys from the text, with the same result.
TEST(BlockSortLeanRoomTest, SortsABucketTooBigForTheKeys) {
  Bytes text = repeated({'a', 'b'}, 40000);
  std::mt19937 random(5);
  for (int i = 0; i < 200; ++i) text[random() % text.size()] = 'c';
  const auto n = static_cast<std::int32_t>(text.size());
  std::vector<std::int32_t> work(text.size());
  LeanRoom lean(text.size());
  Bytes ours = text;
  Bytes theirs = text;
  std::vector<std::int32_t> theirWork(text.size() + 1);
  const std::int32_t theirRow = divbwt(theirs.data(), theirs.data(), theirWork.data(), n);
  EXPECT_EQ(bzip2::sortedColumn(ours.data(), work.data(), n, lean.room()), theirRow);
  EXPECT_TRUE(ours == theirs);
  ASSERT_EQ(divsufsort(text.data(), theirWork.data(), n), 0);
  ASSERT_EQ(bzip2::suffixOrder(text.data(), work.data(), n, lean.room()), 0);
  EXPECT_TRUE(std::equal(theirWork.begin(), theirWork.begin() + n, work.begin()));
}

// One byte past the longest text the entries' fields hold: refused, the text untouched.
TEST(BlockSortLimitTest, RefusesTextsAboveTheLongest) {
  const Bytes text = randomBytes(bzip2::kMaxSortLength + 1, 256, 10);
  Bytes block = text;
  std::vector<std::int32_t> work(text.size());
  const auto n = static_cast<std::int32_t>(text.size());
  EXPECT_EQ(bzip2::sortedColumn(block.data(), work.data(), n), -1);
  EXPECT_TRUE(block == text);
  EXPECT_EQ(bzip2::suffixOrder(block.data(), work.data(), n), -1);
}

// Every short text over small alphabets: the end of the text meets the comparison's 8-byte
// loads, the S* substrings and the induction's first entries in every way there. The sizes
// past 40 put the classification's 64-position words against the end of the text, one, two
// and three of them.
TEST(BlockSortShortTest, MatchesLibraryOnShortTexts) {
  std::vector<std::size_t> sizes;
  for (std::size_t size = 0; size <= 40; ++size) sizes.push_back(size);
  for (const std::size_t words : {64, 128, 192}) {
    for (std::size_t size = words - 1; size <= words + 2; ++size) sizes.push_back(size);
  }
  std::mt19937 random(11);
  for (const std::size_t size : sizes) {
    for (const int alphabet : {2, 3, 256}) {
      for (int round = 0; round < 30; ++round) {
        Bytes text(size);
        for (auto& b : text) b = static_cast<std::uint8_t>('a' + random() % alphabet);
        SCOPED_TRACE(std::string(text.begin(), text.end()));
        expectLibraryOutput(text);
        if (HasFailure()) return;
      }
    }
  }
}

}  // namespace
