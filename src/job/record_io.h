// Record input and output at the file's edge: cutting a file into record items when packing,
// reading a packed file in chunks when unpacking, and writing unpacked record items back with
// their line ends. Input is read through a read-ahead buffer of our own, so cutting a large
// file into records costs a scan of memory rather than a library call per byte.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

#include "codes/code_pairs.h"
#include "codes/code_tables.h"
#include "pipeline/block_engine.h"
#include "pool/pool.h"
#include "result/result_code.h"
#include "settings/run_settings.h"

namespace job {

using result::ResultCode;

// A record item is one line-end byte followed by the record's data. Line-end byte values:
inline constexpr std::uint8_t kLineEndNone = 0;   // cut at the length limit or at end of input
inline constexpr std::uint8_t kLineEndCrLf = 1;   // CR LF
inline constexpr std::uint8_t kLineEndLf = 2;     // LF alone
inline constexpr std::uint8_t kLineEndCr = 3;     // CR alone (from other systems)
inline constexpr std::uint8_t kLineEndHostA = 6;  // EBCDIC new line 0x15 (from hosts)
inline constexpr std::uint8_t kLineEndHostB = 7;  // EBCDIC new line 0x15 (from hosts)

using codes::kEbcdicNewLine;

// Count returned when the input is exhausted: the end-of-input marker of the data protocol.
using pipeline::kEndOfInput;

// The driver's work buffers and the write-behind buffer hold recordBufferSize + this many bytes.
inline constexpr std::uint32_t kWorkBufferExtra = 200;

// A chunk of a packed file is at most this many bytes.
inline constexpr std::uint32_t kChunkSize = 256;

// Size of the read-ahead buffer: large enough that refills are rare, small next to a block.
inline constexpr std::int32_t kReadAheadSize = 64 * 1024;

// An input stream read through a read-ahead buffer taken from the pool. `atEnd` mirrors the
// end-of-file mark of a stream read byte by byte: it is set only once a read has found no
// more bytes, not when the underlying stream reached its end while filling the read-ahead.
struct InputReader {
  std::FILE* stream = nullptr;
  const settings::RunSettings* settings = nullptr;  // the job's, from openReader
  pool::Pool* pool = nullptr;                       // where the buffer comes from
  std::uint8_t* buffer = nullptr;                   // kReadAheadSize bytes from the pool
  std::uint32_t position = 0;                       // next unread byte in buffer
  std::uint32_t fill = 0;                           // bytes valid in buffer
  bool atEnd = false;                               // a read found no more bytes
  bool failed = false;                              // the stream reported a read error
  std::uint64_t delivered = 0;  // bytes the stream has delivered into buffer so far
  // While set, refills append behind what the buffer holds instead of replacing it, so every
  // byte since the start stays there for rewindReader; cleared once the buffer is full.
  bool keepStart = false;
};

// Bytes of the input handed on by the reader so far (delivered less what the read-ahead
// still holds): the progress of a run through its input.
inline std::uint64_t bytesConsumed(const InputReader& reader) {
  return reader.delivered - (reader.fill - reader.position);
}

// Attaches `stream` to `reader` and takes its read-ahead buffer from the pool.
// Returns kOk, or kBzMemError (-3) when the pool refuses the buffer.
ResultCode openReader(InputReader& reader, std::FILE* stream, const settings::RunSettings& settings,
                      pool::Pool& pool);

// Gives the read-ahead buffer back and forgets the stream (which it does not close).
// Safe on a reader that was never opened.
void closeReader(InputReader& reader);

// Hands the bytes read so far out again from the first, as a fresh reader of the same input
// would, without reading the stream again (a pipe or FIFO can be read only once). Returns
// false, and changes nothing, unless keepStart was set before the first read and is still
// set; it is cleared either way.
bool rewindReader(InputReader& reader);

// Reads up to out.size() bytes, as a block read of a stream would: fewer only at the end of
// the input (then `atEnd` is set) or on a read error (then `failed` is set). Returns the
// number of bytes stored.
std::uint32_t readBytes(InputReader& reader, std::span<std::uint8_t> out);

// Reads the next record item into `record` when packing. A line ends at LF (line-end byte 1
// when CR LF, 2 when LF alone; the CR of a CR LF is not stored); any other CR is data. A
// record is cut once its length, line-end byte included, has reached recordBufferSize - 8,
// with line-end byte 0; a CR held at the cut or at the end of the input is stored as data.
// The item is passed through codes::convertForPacking with `origin` and `requestedFormat`.
// Sets `count` to the item's length (>= 1), or to kEndOfInput when neither data nor a
// line end was left. Returns kOk or kReadError (7).
// Requires: record.size() >= recordBufferSize - 7.
ResultCode readRecord(InputReader& reader, std::span<std::uint8_t> record, char origin,
                      char requestedFormat, std::int32_t& count);

// Reads up to kChunkSize bytes of a packed file into `chunk`. Sets `count` to the number read,
// or to kEndOfInput when nothing was left. Returns kOk or kReadError (7).
// Requires: chunk.size() >= kChunkSize.
ResultCode readChunk(InputReader& reader, std::span<std::uint8_t> chunk, std::int32_t& count);

// Unpacked records written through a write-behind buffer taken from the pool: unpacking a text
// of short lines then costs a memory copy per record instead of two library calls. Bytes reach
// the stream when the buffer cannot take the next bytes and at flushWriter; bytes at least as
// long as the buffer go to the stream directly. A failed write is remembered in `failed`, and
// every later write and the flush report it.
struct OutputWriter {
  std::FILE* stream = nullptr;
  pool::Pool* pool = nullptr;      // where the buffer comes from, from openWriter
  std::uint8_t* buffer = nullptr;  // `capacity` bytes from the pool
  std::uint32_t capacity = 0;      // recordBufferSize + kWorkBufferExtra
  std::uint32_t fill = 0;          // bytes waiting in buffer
  bool failed = false;             // a write to the stream failed, or the stream is in error
};

// Attaches `stream` to `writer` and takes its buffer from the pool.
// Returns kOk, or kBzMemError (-3) when the pool refuses the buffer.
ResultCode openWriter(OutputWriter& writer, std::FILE* stream,
                      const settings::RunSettings& settings, pool::Pool& pool);

// Writes the waiting bytes to the stream. Returns kOk, or kWriteError (8) when this or an
// earlier write failed or the stream is in error.
ResultCode flushWriter(OutputWriter& writer);

// Gives the buffer back without writing what it holds and forgets the stream (which it does
// not close). Safe on a writer that was never opened.
void closeWriter(OutputWriter& writer);

// Writes `bytes` unchanged and at once. Returns kOk or kWriteError (8).
ResultCode writePlain(std::FILE* stream, std::span<const std::uint8_t> bytes);

// Writes an unpacked record item: its data converted in place with the code pair's table,
// then its line end under the pair's line-end mode: mode 2 writes the record's own line end
// (line-end byte 0 none, 1 CR LF, 2 LF, 3 CR, 6 and 7 the byte 0x15, any other value none),
// mode 1 writes CR LF for every line-end byte but 0, any other mode and a null pair write
// none. An empty item writes nothing. Returns kOk or kWriteError (8).
ResultCode writeRecord(OutputWriter& writer, std::span<std::uint8_t> item,
                       const codes::CodePair* pair);

// Turns an unpacked block (a chain of framed records) in place into the bytes that writeRecord
// would write for its records one by one, and stores their count in `length`. `pair` is the
// run's code pair (a const codes::CodePair*). Returns kOk, or kDataBlockInconsistent (18) when
// the block is not a whole chain of records. Safe on a block worker's thread.
ResultCode finishRecordBlock(std::span<std::uint8_t> block, std::uint32_t& length,
                             const void* pair);

}  // namespace job
