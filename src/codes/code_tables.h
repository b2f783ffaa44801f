// The seven 256-byte code tables: Latin-1 and DOS code page 850 against EBCDIC in an
// international and a German variant, and the key normalisation table.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace codes {

using CodeTable = std::array<std::uint8_t, 256>;

// EBCDIC's new-line character: the line end of host records, and the byte a host transfer may
// put behind the header and between pieces.
inline constexpr std::uint8_t kEbcdicNewLine = 0x15;

// The code tables by their numbers, the numbers that code pairs store.
enum class TableNumber : std::uint8_t {
  kNone = 0,  // no conversion (code pairs only; there is no table 0)
  kLatin1ToEbcdic = 1,
  kEbcdicToLatin1 = 2,
  kLatin1ToGermanEbcdic = 3,
  kGermanEbcdicToLatin1 = 4,
  kGermanEbcdicToCp850 = 5,
  kEbcdicToCp850 = 6,
  kKeyNormalisation = 7,
};

// Requires: n is not kNone.
const CodeTable& codeTable(TableNumber n);

// Replaces every byte b of `buffer` by table[b], in place.
void translateBuffer(std::span<std::uint8_t> buffer, const CodeTable& table);

}  // namespace codes
