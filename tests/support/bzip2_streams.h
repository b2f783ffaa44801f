// bzip2 streams for the decoder's tests and fuzz harness: made and decoded by libbzip2 as the
// compression stage calls it, and changed at bit level, including a repair of the block and
// stream CRCs so that damaged structure gets past the CRC checks to the checks behind them.
#pragma once

#include <bzlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

// "abc" over and over: every rotation equals every third one, a block that the writer leaves
// to the library and whose backward mapping falls into many short cycles.
inline Bytes periodic(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>("abc"[i % 3]);
  return out;
}

// One stream of `data` at block size `blockSize`, by BZ2_bzBuffToBuffCompress.
inline Bytes bzip2Compress(const Bytes& data, int blockSize) {
  Bytes stream(data.size() + data.size() / 100 + 601);
  auto length = static_cast<unsigned int>(stream.size());
  Bytes copy = data;  // the library's source pointer is neither const nor may it be null
  copy.push_back(0);
  const int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(stream.data()), &length,
                                          reinterpret_cast<char*>(copy.data()),
                                          static_cast<unsigned int>(data.size()), blockSize, 0, 0);
  stream.resize(rc == BZ_OK ? length : 0);
  return stream;
}

struct LibraryResult {
  int rc = 0;  // BZ2_bzDecompress's code: BZ_STREAM_END is success
  Bytes out;   // everything it wrote, also when it failed afterwards
};

// One BZ2_bzDecompress call over the whole input into `room` bytes, as the stage makes it.
inline LibraryResult libraryDecode(const Bytes& stream, std::size_t room) {
  LibraryResult result;
  result.out.resize(room + 1);  // never empty, so that next_out is a valid pointer
  bz_stream s{};
  Bytes copy = stream;
  copy.push_back(0);  // as above, for next_in; not counted in avail_in
  s.next_in = reinterpret_cast<char*>(copy.data());
  s.avail_in = static_cast<unsigned int>(stream.size());
  s.next_out = reinterpret_cast<char*>(result.out.data());
  s.avail_out = static_cast<unsigned int>(room);
  result.rc = BZ2_bzDecompressInit(&s, 0, 0);
  if (result.rc == BZ_OK) {
    result.rc = BZ2_bzDecompress(&s);
    result.out.resize(room - s.avail_out);
    static_cast<void>(BZ2_bzDecompressEnd(&s));
  } else {
    result.out.clear();
  }
  return result;
}

// CRC-32 as bzip2 computes it, bit by bit (independent of any table).
inline std::uint32_t bzip2Crc(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFU;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= std::uint32_t{data[i]} << 24U;
    for (int k = 0; k < 8; ++k)
      crc = (crc & 0x80000000U) != 0 ? (crc << 1U) ^ 0x04C11DB7U : crc << 1U;
  }
  return ~crc;
}

// Bits most significant first, at bit offset `at`.
inline std::uint64_t getBits(const Bytes& s, std::size_t at, unsigned n) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i, ++at) v = (v << 1U) | ((s[at / 8] >> (7 - at % 8)) & 1U);
  return v;
}

inline void setBits(Bytes& s, std::size_t at, std::uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i, ++at) {
    const auto mask = static_cast<std::uint8_t>(0x80U >> (at % 8));
    const bool one = ((v >> (n - 1 - i)) & 1U) != 0;
    s[at / 8] = static_cast<std::uint8_t>(one ? (s[at / 8] | mask) : (s[at / 8] & ~mask));
  }
}

// Bit offset of the stream's end marker: the last place within the final 32 bytes from which
// 48 bits read as its magic with 32 bits behind them, if any.
inline std::optional<std::size_t> endMarker(const Bytes& s) {
  constexpr std::uint64_t kEndMagic = 0x177245385090U;
  if (s.size() < 14) return std::nullopt;
  constexpr std::size_t kReach = std::size_t{8} * 32;  // bits: the last 32 bytes
  const std::size_t last = s.size() * 8 - 80;
  const std::size_t first = last > 32 + kReach ? last - kReach : 32;
  for (std::size_t at = last + 1; at-- > first;) {
    if (getBits(s, at, 48) == kEndMagic) return at;
  }
  return std::nullopt;
}

// For a stream of one block: rewrites the block CRC (bytes 10..13) and the stream CRC behind
// the end marker to the CRC of what the library decoded into `room` bytes, whatever it made of
// the block. True if the library got as far as giving output and the marker was found.
inline bool repairSingleBlockCrcs(Bytes& s, std::size_t room) {
  if (s.size() < 14 || getBits(s, 32, 48) != 0x314159265359U) return false;
  const std::optional<std::size_t> end = endMarker(s);
  if (!end) return false;
  const LibraryResult decoded = libraryDecode(s, room);
  if (decoded.out.empty()) return false;
  const std::uint32_t crc = bzip2Crc(decoded.out.data(), decoded.out.size());
  setBits(s, 80, crc, 32);
  setBits(s, *end + 48, crc, 32);
  return true;
}

// The Burrows-Wheeler transform of `s` (at most a few thousand bytes): the last column L and
// the row of `s` itself among its sorted rotations, as a bzip2 block carries them.
struct Transformed {
  Bytes last;
  std::uint32_t origPtr = 0;
};

inline Transformed burrowsWheeler(const Bytes& s) {
  const std::size_t n = s.size();
  std::vector<std::size_t> rows(n);
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  std::sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint8_t x = s[(a + k) % n];
      const std::uint8_t y = s[(b + k) % n];
      if (x != y) return x < y;
    }
    return false;
  });
  Transformed t;
  for (std::size_t r = 0; r < n; ++r) {
    t.last.push_back(s[(rows[r] + n - 1) % n]);
    if (rows[r] == 0) t.origPtr = static_cast<std::uint32_t>(r);
  }
  return t;
}

// A stream of one block that carries `last` (any bytes, not necessarily a transform's output)
// and `origPtr` as they are, in plain codes: two coding groups of equal-length codes. Both CRCs
// are 0; repairSingleBlockCrcs sets them to what the library makes of the block.
// `extraSelectors` more selectors than the symbols need are written (the library reads and
// ignores those beyond its 18002).
inline Bytes blockStream(const Bytes& last, std::uint32_t origPtr, int blockSize = 9,
                         std::size_t extraSelectors = 0) {
  Bytes s = {'B', 'Z', 'h', static_cast<std::uint8_t>('0' + blockSize)};
  std::size_t at = 32;
  auto put = [&](std::uint64_t v, unsigned n) {
    s.resize((at + n + 7) / 8, 0);
    setBits(s, at, v, n);
    at += n;
  };
  put(0x314159265359U, 48);
  put(0, 32);  // block CRC
  put(0, 1);   // not randomised
  put(origPtr, 24);
  bool used[256] = {};
  for (const std::uint8_t b : last) used[b] = true;
  std::uint32_t groups = 0;
  for (unsigned g = 0; g < 16; ++g) {
    for (unsigned j = 0; j < 16; ++j) groups |= used[g * 16 + j] ? 0x8000U >> g : 0;
  }
  put(groups, 16);
  std::vector<std::uint8_t> seq;  // index in the used bytes
  std::uint8_t index[256] = {};
  for (unsigned g = 0; g < 16; ++g) {
    if ((groups & (0x8000U >> g)) == 0) continue;
    for (unsigned j = 0; j < 16; ++j) {
      put(used[g * 16 + j] ? 1 : 0, 1);
      if (used[g * 16 + j]) {
        index[g * 16 + j] = static_cast<std::uint8_t>(seq.size());
        seq.push_back(static_cast<std::uint8_t>(g * 16 + j));
      }
    }
  }
  // MTF with zero runs in RUNA/RUNB, as the library's encoder makes them.
  std::vector<unsigned> symbols;
  std::vector<std::uint8_t> order(seq.size());
  std::iota(order.begin(), order.end(), std::uint8_t{0});
  std::size_t zeros = 0;
  auto flush = [&] {
    if (zeros == 0) return;
    --zeros;
    while (true) {
      symbols.push_back((zeros & 1U) != 0 ? 1 : 0);
      if (zeros < 2) break;
      zeros = (zeros - 2) / 2;
    }
    zeros = 0;
  };
  for (const std::uint8_t b : last) {
    const auto pos =
        static_cast<std::size_t>(std::find(order.begin(), order.end(), index[b]) - order.begin());
    if (pos == 0) {
      ++zeros;
      continue;
    }
    flush();
    symbols.push_back(static_cast<unsigned>(pos) + 1);
    std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(pos),
                order.begin() + static_cast<std::ptrdiff_t>(pos) + 1);
  }
  flush();
  const auto alphabet = static_cast<unsigned>(seq.size() + 2);
  symbols.push_back(alphabet - 1);  // end of block
  unsigned length = 1;
  while ((1U << length) < alphabet) ++length;
  put(2, 3);  // groups
  const std::size_t selectors = (symbols.size() + 49) / 50 + extraSelectors;
  put(selectors, 15);
  for (std::size_t i = 0; i < selectors; ++i) put(0, 1);  // all group 0
  for (int t = 0; t < 2; ++t) {
    put(length, 5);
    for (unsigned i = 0; i < alphabet; ++i) put(0, 1);  // no change of length
  }
  for (const unsigned symbol : symbols) put(symbol, length);  // canonical: code = symbol
  put(0x177245385090U, 48);
  put(0, 32);  // stream CRC
  return s;
}

}  // namespace testsupport
