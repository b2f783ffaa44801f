// Adapted from libbzip2 1.0.8 (crctable.c, bzlib_private.h); see LICENSES/libbzip2.txt.
// What the bzip2 writer and reader share of the stream format: the limits of the Huffman
// stage, the block and end magics, and the CRCs, all as libbzip2 1.0.8 has them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/byte_order.h"

namespace bzip2 {

inline constexpr int kMaxGroups = 6;
inline constexpr int kMaxAlphabet = 258;  // 256 byte values, RUNA/RUNB in place of 0, EOB
inline constexpr int kGroupSize = 50;     // symbols coded with one table
inline constexpr int kMaxSelectors = 2 + 900000 / kGroupSize;
inline constexpr std::uint64_t kBlockMagic = 0x314159265359U;
inline constexpr std::uint64_t kEndMagic = 0x177245385090U;

namespace detail {

// Polynomial 0x04C11DB7, most significant bit first, eight bytes a step: table k gives the
// remainder of a byte followed by k zero bytes.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr CrcTables makeCrcTables() {
  CrcTables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i << 24U;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000U) != 0 ? (c << 1U) ^ 0x04C11DB7U : c << 1U;
    t[0][i] = c;
  }
  for (std::size_t s = 1; s < 8; ++s) {
    for (std::size_t i = 0; i < 256; ++i) t[s][i] = (t[s - 1][i] << 8U) ^ t[0][t[s - 1][i] >> 24U];
  }
  return t;
}

inline constexpr CrcTables kCrcTables = makeCrcTables();

}  // namespace detail

// The CRC of a block's original bytes, as stored in its header.
inline std::uint32_t blockCrc(std::span<const std::uint8_t> bytes) {
  const auto& t = detail::kCrcTables;
  std::uint32_t crc = 0xFFFFFFFFU;
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  for (; end - p >= 8; p += 8) {
    const std::uint32_t x = crc ^ common::loadBe32(p);
    crc = t[7][x >> 24U] ^ t[6][(x >> 16U) & 0xFFU] ^ t[5][(x >> 8U) & 0xFFU] ^ t[4][x & 0xFFU] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; p != end; ++p) crc = (crc << 8U) ^ t[0][(crc >> 24U) ^ *p];
  return ~crc;
}

// The stream CRC after one more block.
constexpr std::uint32_t combineCrc(std::uint32_t combined, std::uint32_t block) {
  return ((combined << 1U) | (combined >> 31U)) ^ block;
}

}  // namespace bzip2
