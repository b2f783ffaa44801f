// The packed file's header: a 76-byte fixed part (magic, version, lengths, FormatTag), the
// stored name and optional user data.
#pragma once

#include <cstdint>
#include <span>

#include "container/container_state.h"
#include "pipeline/block_engine.h"
#include "result/result_code.h"

namespace container {

using result::ResultCode;

inline constexpr std::size_t kNameBufferSize = 257;  // 256 characters and the zero byte
// The fixed length field has four digits; a reader that sizes its buffer by a claimed length
// counts it as at most this.
inline constexpr std::uint32_t kMaxFixedLength = 9999;

// The tag record exchanged with the job driver: the four FormatTag letters in stored order,
// the version to write and room for the version read.
struct TagRecord {
  Type type = Type::kRecords;
  Mode mode = Mode::kCompress;
  char origin = 'W';
  char format = 'T';
  FormatVersion version;          // version to write (packing)
  FormatVersion readVersion;      // version read (unpacking)
  bool ebcdicHeader = false;      // read: the fixed part, name and user data were in EBCDIC
  std::int32_t headerLength = 0;  // read: bytes of fixed part, name field and user data
};

// Builds the header in the engine's header buffer (created here through setupBuffers).
// `key` may be null. On success `headerBytes`/`headerLength` describe the header.
// Codes: 17 bad arguments, 19 key missing, 20 key length, -3 no memory.
ResultCode writeHeader(pipeline::BlockEngine& engine, const char* key, const char* name,
                       const std::uint8_t* userData, std::int32_t userLength,
                       std::int32_t pieceSize, TagRecord& tag, const std::uint8_t*& headerBytes,
                       std::int32_t& headerLength);

// The length that the header starting with the kFixedHeaderSize bytes of `fixed` claims: its
// fixed length (at most kMaxFixedLength), name length and user data length fields, read in
// EBCDIC when they are not ASCII digits. It only tells a reader how much to read; readHeader
// checks every field itself.
std::uint32_t claimedHeaderLength(std::span<const std::uint8_t, kFixedHeaderSize> fixed);

// Examines the first `count` bytes of `input`. On success fills name (buffer of at least
// kNameBufferSize bytes), user data (capacity `userCapacity`) and its length, the tag letters
// and the read version, moves the data behind the header to the start of `input` and sets
// `count` to its length. Codes: 24 fewer than 76 bytes, 16 not a header or malformed,
// 14 header longer than the bytes given, 17 user data above capacity, 19/20 key verdicts
// (only when everything else is sound), -3 no memory.
ResultCode readHeader(pipeline::BlockEngine& engine, const char* key, std::uint8_t* input,
                      std::int32_t& count, char* name, std::uint8_t* userData,
                      std::int32_t userCapacity, std::int32_t& userLength, TagRecord& tag);

// Gives a header that readHeader has just read without a key (it returned 19) the key after
// all: checks it as readHeader would have and keeps it for the layers below.
// Codes: 19 null key, 20 length outside 4..56.
ResultCode acceptKey(pipeline::BlockEngine& engine, const char* key);

}  // namespace container
