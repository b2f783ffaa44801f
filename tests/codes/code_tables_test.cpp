/*
 * Checks the translation tables that codeTable returns, indexed by byte value, and
 * translateBuffer, which applies one to a buffer in place. Some codes are pinned to known values;
 * the other tests hold the tables against each other: forward against backward, German against
 * international, and code page 850 against Latin-1. An edit to one table therefore usually has to
 * be matched in its partners.
 */
#include "codes/code_tables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "container/container_state.h"

namespace {

using codes::codeTable;
using codes::TableNumber;
using codes::translateBuffer;

std::vector<std::uint8_t> allByteValues() {
  std::vector<std::uint8_t> bytes(256);
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and never end the loop.
  for (int i = 0; i < 256; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  return bytes;
}

TEST(CodeTables, EbcdicRoundTripGivesBackEveryByte) {
  auto bytes = allByteValues();
  translateBuffer(bytes, codeTable(TableNumber::kLatin1ToEbcdic));
  // Without this check two tables that change nothing would pass the round trip as well. Getting
  // all 256 values back also means that no two bytes share an EBCDIC code.
  EXPECT_NE(bytes, allByteValues());
  translateBuffer(bytes, codeTable(TableNumber::kEbcdicToLatin1));
  EXPECT_EQ(bytes, allByteValues());
}

TEST(CodeTables, KnownEbcdicCodes) {
  // Landmarks of the international EBCDIC variant, checked against table 1 and back.
  struct Case {
    std::uint8_t latin1;
    std::uint8_t ebcdic;
  };
  constexpr Case kCases[] = {
      {' ', 0x40}, {'A', 0xC1}, {'J', 0xD1},  {'S', 0xE2}, {'a', 0x81},  {'z', 0xA9},
      {'0', 0xF0}, {'9', 0xF9}, {'\n', 0x15}, {'[', 0xBB}, {'\\', 0xBC}, {']', 0xBD},
      {'{', 0xFB}, {'|', 0x4F}, {'}', 0xFD},  {'~', 0xFF}, {0xE4, 0x43}, {0xFF, 0xDF},
  };
  // Each pair is looked up in both directions: A gives 0xC1 in one table, and 0xC1 must give A in
  // the other.
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "latin1 0x" << std::hex << int{c.latin1});
    EXPECT_EQ(codeTable(TableNumber::kLatin1ToEbcdic)[c.latin1], c.ebcdic);
    EXPECT_EQ(codeTable(TableNumber::kEbcdicToLatin1)[c.ebcdic], c.latin1);
  }
}

TEST(CodeTables, GermanVariantSharesTheBracketCodes) {
  struct Case {
    std::uint8_t bracket;  // international character
    std::uint8_t letter;   // German Latin-1 letter with the same EBCDIC code
    std::uint8_t ebcdic;
    std::uint8_t cp850;  // the letter in code page 850
  };
  // Going to German EBCDIC, letter and bracket fall on one code; coming back, only the letter
  // returns. So [ becomes 0xBB and then 0xC4, and the German pair, unlike the international one,
  // is no exact round trip for these seven characters.
  constexpr Case kCases[] = {
      {'[', 0xC4, 0xBB, 0x8E}, {'\\', 0xD6, 0xBC, 0x99}, {']', 0xDC, 0xBD, 0x9A},
      {'{', 0xE4, 0xFB, 0x84}, {'|', 0xF6, 0x4F, 0x94},  {'}', 0xFC, 0xFD, 0x81},
      {'~', 0xDF, 0xFF, 0xE1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "EBCDIC 0x" << std::hex << int{c.ebcdic});
    EXPECT_EQ(codeTable(TableNumber::kLatin1ToGermanEbcdic)[c.letter], c.ebcdic);
    EXPECT_EQ(codeTable(TableNumber::kLatin1ToGermanEbcdic)[c.bracket], c.ebcdic);
    EXPECT_EQ(codeTable(TableNumber::kGermanEbcdicToLatin1)[c.ebcdic], c.letter);
    EXPECT_EQ(codeTable(TableNumber::kEbcdicToLatin1)[c.ebcdic], c.bracket);
    EXPECT_EQ(codeTable(TableNumber::kGermanEbcdicToCp850)[c.ebcdic], c.cp850);
    EXPECT_EQ(codeTable(TableNumber::kEbcdicToCp850)[c.ebcdic],
              c.bracket);  // code page 850 keeps ASCII
  }
}

TEST(CodeTables, GermanTablesDifferFromTheirBaseOnlyInSevenPlaces) {
  struct Case {
    TableNumber derived;
    TableNumber base;
  };
  // Each German table is paired with the international one for the same direction. The seven
  // differences lie at the letters' Latin-1 positions in the first pair and at the shared EBCDIC
  // codes in the other two, matching the seven rows of the test above.
  constexpr Case kCases[] = {{TableNumber::kLatin1ToGermanEbcdic, TableNumber::kLatin1ToEbcdic},
                             {TableNumber::kGermanEbcdicToLatin1, TableNumber::kEbcdicToLatin1},
                             {TableNumber::kGermanEbcdicToCp850, TableNumber::kEbcdicToCp850}};
  for (const auto& c : kCases) {
    int differences = 0;
    for (int i = 0; i < 256; ++i)
      differences += codeTable(c.derived)[i] != codeTable(c.base)[i] ? 1 : 0;
    EXPECT_EQ(differences, 7) << "table " << static_cast<int>(c.derived) << " against table "
                              << static_cast<int>(c.base);
  }
}

TEST(CodeTables, CodePage850TableAgreesWithTable2OnAscii) {
  // Code page 850 and Latin-1 share the ASCII half, so EBCDIC codes of ASCII characters must
  // come back the same through table 6 as through table 2.
  for (int c = 0; c < 0x80; ++c) {
    const auto ebcdic = codeTable(TableNumber::kLatin1ToEbcdic)[static_cast<std::size_t>(c)];
    EXPECT_EQ(codeTable(TableNumber::kEbcdicToCp850)[ebcdic], c) << "ASCII 0x" << std::hex << c;
  }
}

TEST(CodeTables, KeyNormalisationKeepsOnlyZeroAndPrintableAscii) {
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    // Zero and 0x20 to 0x7E map to themselves and the rest to 0xFF: 0x1F and 0x7F, just outside
    // the range, both become 0xFF.
    const bool keeps = b == 0 || (b >= 0x20 && b <= 0x7E);
    EXPECT_EQ(codeTable(TableNumber::kKeyNormalisation)[byte], keeps ? byte : 0xFF)
        << "byte 0x" << std::hex << b;
    // The container code has its own function for this mapping, and it must agree with the table
    // for all 256 bytes.
    EXPECT_EQ(container::normaliseKeyByte(byte), codeTable(TableNumber::kKeyNormalisation)[byte]);
  }
}

TEST(CodeTables, TranslateBufferLeavesAnEmptyBufferAndTouchesOnlyItsBytes) {
  std::vector<std::uint8_t> bytes = {'A', 'B', 'C', 'D'};
  // The span covers only B and C, so A and D on either side show whether the loop runs past its
  // bounds.
  translateBuffer(std::span<std::uint8_t>(bytes).subspan(1, 2),
                  codeTable(TableNumber::kLatin1ToEbcdic));
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{'A', 0xC2, 0xC3, 'D'}));
  // An empty span at the start of the buffer: one step too many would turn A into 0xC1.
  translateBuffer(std::span<std::uint8_t>(bytes).first(0), codeTable(TableNumber::kLatin1ToEbcdic));
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{'A', 0xC2, 0xC3, 'D'}));
}

}  // namespace
