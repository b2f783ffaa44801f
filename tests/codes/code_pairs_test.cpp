/*
 * Tests how origin, stored format, local system and local format select a CodePair row, and how
 * bytes are then translated. Single lookups cover aliases and misses, and a nested loop walks the
 * grid of main letters to show that each combination has a row of its own. The unpacking test
 * passes rows from findCodePair on to the conversion, while packing takes the origin and format
 * letters directly and needs no row.
 */
#include "codes/code_pairs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/named_cases.h"

namespace {

using testsupport::caseName;
using testsupport::PrintTo;  // NOLINT(misc-unused-using-decls): gtest finds it by ADL

using codes::CodePair;
using codes::findCodePair;

// One lookup and its expected row. When found is false the test returns after checking for null,
// so row, tableNumber and lineEndMode are then ignored.
struct LookupCase {
  const char* name;
  char origin;
  char storedFormat;
  char localSystem;
  char localFormat;
  bool found;
  const char* row;  // the four letters of the row found
  int tableNumber;
  int lineEndMode;
};

constexpr LookupCase kLookups[] = {
    {"OwnTextBlankFormat", 'W', 'T', 'W', ' ', true, "WTWT", 0, 2},
    {"OwnTextAsText", 'W', 'T', 'W', 'T', true, "WTWT", 0, 2},
    {"AsciiSystemU", 'U', 'T', 'W', 'T', true, "WTWT", 0, 2},
    {"AsciiSystemM", 'M', 'B', 'W', 'R', true, "WBWR", 0, 1},
    {"HostIReadAsS", 'I', 'T', 'W', 'T', true, "STWT", 0, 1},
    {"HostOReadAsP", 'O', 'T', 'W', 'B', true, "PTWB", 1, 2},
    {"HostBinaryAsText", 'S', 'B', 'W', 'T', true, "SBWT", 2, 1},
    {"HostRecordsAsGerman", 'S', 'R', 'W', 'D', true, "SRWD", 4, 1},
    {"LocalSystemMapped", 'W', 'D', 'I', 'D', true, "WDSD", 3, 0},
    {"HostToHost", 'P', 'T', 'P', 'D', true, "PTPD", 3, 1},
    {"DosFormatM", 'W', 'T', 'W', 'M', false, "", 0, 0},
    {"DosFormatO", 'W', 'T', 'W', 'O', false, "", 0, 0},
    {"NoGermanFromP", 'P', 'D', 'W', 'T', false, "", 0, 0},
    {"UnknownOrigin", 'X', 'T', 'W', 'T', false, "", 0, 0},
    {"UnknownFormat", 'W', 'X', 'W', 'T', false, "", 0, 0},
    {"EndRowNeverMatches", '0', 0, 0, 0, false, "", 0, 0},
};

class CodePairLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(CodePairLookup, FindsTheRowOrNone) {
  const auto& c = GetParam();
  const CodePair* pair = findCodePair(c.origin, c.storedFormat, c.localSystem, c.localFormat);
  if (!c.found) {
    EXPECT_EQ(pair, nullptr);
    return;
  }
  // Has to be an assertion, since the next lines dereference the pointer.
  ASSERT_NE(pair, nullptr);
  // The row's fields are single characters without a terminator, so the string is built from a
  // list of four.
  EXPECT_EQ(std::string({pair->origin, pair->storedFormat, pair->localSystem, pair->localFormat}),
            c.row);
  EXPECT_EQ(static_cast<int>(pair->tableNumber), c.tableNumber);
  EXPECT_EQ(pair->lineEndMode, c.lineEndMode);
}

INSTANTIATE_TEST_SUITE_P(CodePairs, CodePairLookup, testing::ValuesIn(kLookups),
                         caseName<LookupCase>);

TEST(CodePairs, EveryListedCombinationHasItsOwnRow) {
  const std::string systems = "SPW";
  const std::string formats = "TDBR";
  std::vector<const CodePair*> seen;
  for (const char origin : systems) {
    for (const char stored : formats) {
      for (const char local : systems) {
        for (const char format : std::string("TBRD")) {
          const CodePair* pair = findCodePair(origin, stored, local, format);
          // The one gap in the grid: origin P with stored format D has no row for whichever local
          // system and format, which leaves out 3 * 4 = 12 combinations.
          if (origin == 'P' && stored == 'D') {
            EXPECT_EQ(pair, nullptr);
            continue;
          }
          ASSERT_NE(pair, nullptr) << origin << stored << local << format;
          EXPECT_EQ(
              std::string({pair->origin, pair->storedFormat, pair->localSystem, pair->localFormat}),
              std::string({origin, stored, local, format}));
          // Comparing addresses shows that no two combinations share a row, which comparing the
          // letters alone would not prove for the pointer returned.
          for (const CodePair* other : seen) EXPECT_NE(pair, other);
          seen.push_back(pair);
        }
      }
    }
  }
  // 3 * 4 * 3 * 4 = 144 combinations, less the 12 without a row.
  EXPECT_EQ(seen.size(), 132U);
}

TEST(CodePairs, ConvertForUnpackingUsesThePairsTable) {
  // EBCDIC for A, [, | and blank. The middle two tell the tables apart: 0xBB becomes [ through
  // table 2 but 0xC4 through table 4, and 0x4F becomes | or 0xF6.
  const std::vector<std::uint8_t> ebcdic = {0xC1, 0xBB, 0x4F, 0x40};
  struct Case {
    const CodePair* pair;
    std::vector<std::uint8_t> expected;
  };
  // A row with table 0 and a null pair must both leave the data as it is, so a caller may pass on
  // the result of a failed lookup.
  const Case kCases[] = {
      {findCodePair('S', 'B', 'W', 'T'), {'A', '[', '|', ' '}},    // table 2
      {findCodePair('S', 'B', 'W', 'D'), {'A', 0xC4, 0xF6, ' '}},  // table 4
      {findCodePair('W', 'T', 'W', 'T'), ebcdic},                  // table 0
      {nullptr, ebcdic},
  };
  for (const auto& c : kCases) {
    auto data = ebcdic;
    codes::convertForUnpacking(data, c.pair);
    EXPECT_EQ(data, c.expected);
  }
  // Table 3 maps both 0xC4 and [ to 0xBB, so this direction loses the difference between them.
  auto latin1 = std::vector<std::uint8_t>{'A', 0xC4, '['};
  codes::convertForUnpacking(latin1, findCodePair('W', 'D', 'S', 'D'));  // table 3
  EXPECT_EQ(latin1, (std::vector<std::uint8_t>{0xC1, 0xBB, 0xBB}));
}

TEST(CodePairs, ConvertForPackingOnlyOnAHost) {
  // A record item: line-end byte 2, then EBCDIC data.
  const std::vector<std::uint8_t> record = {2, 0xC1, 0x4F, 0xBB};
  struct Case {
    char origin;
    char format;
    std::vector<std::uint8_t> expected;
  };
  // Conversion needs both a host origin (S, I, P or O here) and a text format. B and R leave even
  // host data alone, and with W or U as origin the record stays unchanged whatever the format. In
  // every converted case the leading 2 survives.
  const Case kCases[] = {
      {'S', 'T', {2, 'A', '|', '['}},    // table 2
      {'I', 'D', {2, 'A', 0xF6, 0xC4}},  // table 4
      {'P', 'O', {2, 'A', 0x94, 0x8E}},  // table 5
      {'O', 'M', {2, 'A', '|', '['}},    // table 6
      {'S', 'B', record},
      {'S', 'R', record},
      {'W', 'T', record},
      {'W', 'D', record},
      {'U', 'M', record},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.origin << c.format);
    auto data = record;
    codes::convertForPacking(c.origin, data, c.format);
    EXPECT_EQ(data, c.expected);
  }
}

// All four bytes sit in one buffer, so positions after the first are covered too: the tables
// themselves must map 0 to 3 to the same values, and it is not enough to skip the first byte.
TEST(CodePairs, ConvertForPackingKeepsLineEndBytes) {
  for (const char format : std::string("TDOM")) {
    std::vector<std::uint8_t> ends = {0, 1, 2, 3};
    codes::convertForPacking('S', ends, format);
    EXPECT_EQ(ends, (std::vector<std::uint8_t>{0, 1, 2, 3})) << format;
  }
}

}  // namespace
