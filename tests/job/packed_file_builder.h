// Builds packed files byte by byte from the format, including variants this system never
// writes (host origins and formats, an EBCDIC header, 0x15 bytes between pieces, Type 'B',
// Mode 'E', older versions). Payloads come from the project's own compression stage and
// encryption layer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "codes/code_tables.h"
#include "common/byte_order.h"
#include "container/container_state.h"
#include "crypto/encryption_layer.h"
#include "pipeline/compression_stage.h"
#include "support/program_state.h"

namespace jobtest {

struct Record {
  std::uint8_t lineEnd;
  std::string data;
};

// A Type 'R' block: every record item (line-end byte and data) behind its big-endian length
// prefix, which counts the item plus its own 4 bytes.
inline std::string frameRecords(const std::vector<Record>& records) {
  std::string block;
  for (const Record& r : records) {
    std::uint8_t prefix[4];
    common::storeBe32(prefix, static_cast<std::uint32_t>(r.data.size() + 1 + 4));
    block.append(reinterpret_cast<const char*>(prefix), 4);
    block += static_cast<char>(r.lineEnd);
    block += r.data;
  }
  return block;
}

struct PackedFileLayout {
  char type = 'R';
  char mode = 'C';
  char origin = 'W';
  char format = 'T';
  std::string version = "1.0.4";  // also the version the payloads are encrypted for
  std::string name = "x.txt";
  std::string userData;
  bool ebcdicHeader = false;          // fixed part, name and user data in EBCDIC
  bool newLineAfterHeader = false;    // one 0x15 byte behind the header
  bool newLineBetweenPieces = false;  // one 0x15 byte in front of every later piece of a block
  std::uint32_t pieceSize = 2028;
  std::string key;                  // Mode 'E' and 'B'
  std::vector<std::string> blocks;  // each block's data before compression and encryption
};

// A layout of the four tag letters and the blocks, everything else at its default.
inline PackedFileLayout layoutOf(char type, char mode, char origin, char format,
                                 std::vector<std::string> blocks) {
  PackedFileLayout layout;
  layout.type = type;
  layout.mode = mode;
  layout.origin = origin;
  layout.format = format;
  layout.blocks = std::move(blocks);
  return layout;
}

// The header: fixed part of 76 bytes, the name with its zero byte, the user data.
inline std::string buildHeader(const PackedFileLayout& layout) {
  std::string fixed(76, '\0');
  const char magic[] = "KRV_BRAXEL_PACKER_CRYPT_DATA_";
  std::memcpy(fixed.data(), magic, sizeof magic - 1);
  std::memcpy(fixed.data() + 32, layout.version.data(),
              std::min<std::size_t>(15, layout.version.size()));
  const std::size_t nameField = layout.name.size() + 1;
  const std::string total = std::to_string(76 + nameField + layout.userData.size());
  std::memcpy(fixed.data() + 48, total.data(), total.size());
  std::memcpy(fixed.data() + 56, "76", 2);
  fixed[60] = layout.type;
  fixed[61] = layout.mode;
  fixed[62] = layout.origin;
  fixed[63] = layout.format;
  const std::string n = std::to_string(nameField);
  std::memcpy(fixed.data() + 64, n.data(), n.size());
  const std::string u = std::to_string(layout.userData.size());
  std::memcpy(fixed.data() + 68, u.data(), u.size());
  std::string header = fixed + layout.name + std::string(1, '\0') + layout.userData;
  if (layout.ebcdicHeader) {
    for (char& c : header) {
      c = static_cast<char>(
          codes::codeTable(codes::TableNumber::kLatin1ToEbcdic)[static_cast<std::uint8_t>(c)]);
    }
  }
  return header;
}

// One block's packed payload by the Mode: bzip2 stream ('C'), encrypted payload ('E') or the
// encrypted payload of the bzip2 stream (any other letter).
inline std::string packPayload(const PackedFileLayout& layout, const std::string& block) {
  auto bytes = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  std::string data = block;
  if (layout.mode != 'E') {
    std::vector<std::uint8_t> out(data.size() + data.size() / 50 + 1024);
    std::int32_t length = 0;
    EXPECT_EQ(pipeline::compressStage(testsupport::settings(), testsupport::pool(), out,
                                      bytes(data), length),
              result::ResultCode::kOk);
    data.assign(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(length));
  }
  if (layout.mode != 'C') {
    crypto::NormalisedKey key{};
    for (std::size_t i = 0; i < layout.key.size() && i < container::kMaxKeyLength; ++i) {
      key[i] = container::normaliseKeyByte(static_cast<std::uint8_t>(layout.key[i]));
    }
    auto& state = testsupport::containerState();
    const container::FormatVersion saved = state.writtenVersion;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    EXPECT_EQ(std::sscanf(layout.version.c_str(), "%u.%u.%u", &major, &minor, &patch), 3);
    state.writtenVersion =
        container::makeVersion(static_cast<std::uint8_t>(major), static_cast<std::uint8_t>(minor),
                               static_cast<std::uint8_t>(patch));
    std::vector<std::uint8_t> out(2 * data.size() + 4096);
    std::uint32_t length = 0;
    EXPECT_EQ(crypto::cryptBuffer(testsupport::settings(), testsupport::containerState(), out,
                                  bytes(data), length, crypto::StageDirection::kEncrypt, key),
              result::ResultCode::kOk);
    state.writtenVersion = saved;
    data.assign(reinterpret_cast<const char*>(out.data()), length);
  }
  return data;
}

// Cuts a payload into pieces: a 16-byte header (block number, block length, piece length,
// piece end, each big-endian) in front of at most pieceSize - 16 payload bytes.
inline std::string cutPieces(const PackedFileLayout& layout, std::uint32_t blockNumber,
                             const std::string& payload) {
  std::string out;
  const std::size_t room = layout.pieceSize - 16;
  std::size_t offset = 0;
  do {
    const std::size_t n = std::min(room, payload.size() - offset);
    if (offset > 0 && layout.newLineBetweenPieces) out += '\x15';
    std::uint8_t head[16];
    common::storeBe32(head, blockNumber);
    common::storeBe32(head + 4, static_cast<std::uint32_t>(payload.size()));
    common::storeBe32(head + 8, static_cast<std::uint32_t>(n));
    common::storeBe32(head + 12, static_cast<std::uint32_t>(offset + n));
    out.append(reinterpret_cast<const char*>(head), 16);
    out.append(payload, offset, n);
    offset += n;
  } while (offset < payload.size());
  return out;
}

inline std::string buildPackedFile(const PackedFileLayout& layout) {
  std::string file = buildHeader(layout);
  if (layout.newLineAfterHeader) file += '\x15';
  std::uint32_t number = 0;
  for (const std::string& block : layout.blocks) {
    file += cutPieces(layout, ++number, packPayload(layout, block));
  }
  return file;
}

}  // namespace jobtest
