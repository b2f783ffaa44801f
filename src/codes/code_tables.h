// The seven 256-byte code tables: Latin-1 and DOS code page 850 against EBCDIC in an
// international and a German variant, and the key normalisation table.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace codes {

using CodeTable = std::array<std::uint8_t, 256>;

// Table n (1..7): 1 Latin-1 -> EBCDIC, 2 EBCDIC -> Latin-1, 3 Latin-1 -> German EBCDIC,
// 4 German EBCDIC -> Latin-1, 5 German EBCDIC -> CP850, 6 EBCDIC -> CP850, 7 key normalisation.
// Requires: 1 <= n <= 7.
const CodeTable& codeTable(int n);

// Replaces every byte b of `buffer` by table[b], in place.
void translateBuffer(std::span<std::uint8_t> buffer, const CodeTable& table);

}  // namespace codes
