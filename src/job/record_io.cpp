#include "job/record_io.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/byte_order.h"
#include "container/record_framing.h"
#include "platform/platform.h"
#include "pool/pool.h"
#include "settings/run_settings.h"
#include "trace/trace.h"

namespace job {
namespace {

constexpr std::uint8_t kCr = 13;
constexpr std::uint8_t kLf = 10;

// Refills an exhausted read-ahead buffer. Returns false when no byte came: at the end of the
// input (atEnd) or on a read error (failed).
bool refill(InputReader& reader) {
  const platform::Platform& os = platform::current();
  if (reader.fill == static_cast<std::uint32_t>(kReadAheadSize)) reader.keepStart = false;
  const std::uint32_t from = reader.keepStart ? reader.fill : 0;
  const auto got = static_cast<std::uint32_t>(os.read(
      reader.buffer + from, static_cast<std::size_t>(kReadAheadSize) - from, reader.stream));
  reader.position = from;
  reader.fill = from + got;
  reader.delivered += got;
  if (got > 0) return true;
  if (os.error(reader.stream)) {
    reader.failed = true;
  } else {
    reader.atEnd = true;
  }
  return false;
}

// Copies the run of bytes at `from` that are neither CR nor LF (at most `limit` of them) to
// `to` and returns its length. Lines are short, so one pass that copies while it looks beats
// a scan for each line end and a copy after them. The vector steps store whole 16-byte
// chunks, also past the run's end, but never past `limit`.
std::uint32_t copyOrdinaryRun(std::uint8_t* to, const std::uint8_t* from, std::uint32_t limit) {
  std::uint32_t done = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8(static_cast<char>(kLf));
  const __m128i cr = _mm_set1_epi8(static_cast<char>(kCr));
  while (limit - done >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + done), chunk);
    const auto ends = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, lf), _mm_cmpeq_epi8(chunk, cr))));
    if (ends != 0) return done + static_cast<std::uint32_t>(std::countr_zero(ends));
    done += 16;
  }
#endif
  while (done < limit && from[done] != kLf && from[done] != kCr) {
    to[done] = from[done];
    ++done;
  }
  return done;
}

bool writeAll(std::FILE* stream, const void* bytes, std::size_t length) {
  const platform::Platform& os = platform::current();
  return os.write(bytes, length, stream) == length;
}

}  // namespace

ResultCode openReader(InputReader& reader, std::FILE* stream, const settings::RunSettings& settings,
                      pool::Pool& pool) {
  closeReader(reader);
  reader.settings = &settings;
  reader.pool = &pool;
  reader.buffer = static_cast<std::uint8_t*>(pool::poolAlloc(pool, kReadAheadSize));
  if (reader.buffer == nullptr) return ResultCode::kBzMemError;
  reader.stream = stream;
  return ResultCode::kOk;
}

void closeReader(InputReader& reader) {
  if (reader.pool != nullptr) pool::poolFree(*reader.pool, reader.buffer);
  reader = InputReader{};
}

bool rewindReader(InputReader& reader) {
  const bool whole = reader.keepStart && !reader.failed && reader.delivered == reader.fill;
  reader.keepStart = false;
  if (!whole) return false;
  reader.position = 0;
  reader.atEnd = false;
  return true;
}

std::uint32_t readBytes(InputReader& reader, std::span<std::uint8_t> out) {
  std::uint32_t stored = 0;
  const auto wanted = static_cast<std::uint32_t>(out.size());
  while (stored < wanted) {
    if (reader.position == reader.fill && !refill(reader)) break;
    const std::uint32_t take = std::min(wanted - stored, reader.fill - reader.position);
    std::memcpy(out.data() + stored, reader.buffer + reader.position, take);
    reader.position += take;
    stored += take;
  }
  return stored;
}

// Cuts one record item exactly as a byte-by-byte reader with one held carriage return would:
// a CR is held until the next byte shows whether it belongs to a CR LF line end; a CR that is
// followed by anything else, or that is held at the cut or at the end of the input, is data.
// Runs of bytes that are neither CR nor LF are copied in bulk.
ResultCode readRecord(InputReader& reader, std::span<std::uint8_t> record, char origin,
                      char requestedFormat, std::int32_t& count) {
  const std::uint32_t limit = reader.settings->recordBufferSize - 8;
  assert(limit >= 2 && record.size() >= limit + 1);
  std::uint8_t* const item = record.data();
  std::uint8_t lineEnd = kLineEndNone;
  std::uint32_t length = 1;  // the line-end byte counts
  bool heldCr = false;

  for (;;) {
    if (reader.position == reader.fill && !refill(reader)) {
      if (reader.failed) return ResultCode::kReadError;
      if (heldCr) item[length++] = kCr;
      break;
    }
    if (!heldCr) {
      const std::uint32_t run =
          copyOrdinaryRun(item + length, reader.buffer + reader.position,
                          std::min(reader.fill - reader.position, limit - length));
      reader.position += run;
      length += run;
      if (length >= limit) break;
      if (reader.position == reader.fill) continue;
    }
    const std::uint8_t c = reader.buffer[reader.position++];
    if (c == kLf) {
      lineEnd = heldCr ? kLineEndCrLf : kLineEndLf;
      break;
    }
    if (c == kCr) {
      if (!heldCr) {
        heldCr = true;
        continue;
      }
      item[length++] = kCr;  // the earlier CR is data, the new one stays held
    } else {
      if (heldCr) item[length++] = kCr;
      heldCr = false;
      item[length++] = c;
    }
    if (length >= limit) {
      if (heldCr) item[length++] = kCr;
      break;
    }
  }

  if (reader.atEnd && length < 2) {
    count = kEndOfInput;
    return ResultCode::kOk;
  }
  item[0] = lineEnd;
  count = static_cast<std::int32_t>(length);
  codes::convertForPacking(origin, record.first(length), requestedFormat);
  return ResultCode::kOk;
}

ResultCode readChunk(InputReader& reader, std::span<std::uint8_t> chunk, std::int32_t& count) {
  assert(chunk.size() >= kChunkSize);
  const std::uint32_t got = readBytes(reader, chunk.first(kChunkSize));
  if (reader.failed) return ResultCode::kReadError;
  const settings::RunSettings& settings = *reader.settings;
  if (settings.traceLevel >= 1) {
    trace::trace(settings, "fread binaer laenge=%ld\n", static_cast<long>(got));
    if (settings.traceLevel >= 2) {
      trace::hexTraceDump(settings, chunk.data(), static_cast<std::int32_t>(got));
    }
  }
  count = got == 0 ? kEndOfInput : static_cast<std::int32_t>(got);
  return ResultCode::kOk;
}

ResultCode openWriter(OutputWriter& writer, std::FILE* stream,
                      const settings::RunSettings& settings, pool::Pool& pool) {
  closeWriter(writer);
  writer.pool = &pool;
  const std::uint32_t capacity = settings.recordBufferSize + kWorkBufferExtra;
  writer.buffer =
      static_cast<std::uint8_t*>(pool::poolAlloc(pool, static_cast<std::int32_t>(capacity)));
  if (writer.buffer == nullptr) return ResultCode::kBzMemError;
  writer.capacity = capacity;
  writer.stream = stream;
  return ResultCode::kOk;
}

void closeWriter(OutputWriter& writer) {
  if (writer.pool != nullptr) pool::poolFree(*writer.pool, writer.buffer);
  writer = OutputWriter{};
}

namespace {

void writeThrough(OutputWriter& writer, const std::uint8_t* bytes, std::size_t length) {
  if (!writeAll(writer.stream, bytes, length) || platform::current().error(writer.stream)) {
    writer.failed = true;
  }
}

// Empties the buffer into the stream; after a failure the waiting bytes are dropped, since
// the run ends with 8 anyway.
void drain(OutputWriter& writer) {
  if (writer.fill > 0 && !writer.failed) writeThrough(writer, writer.buffer, writer.fill);
  writer.fill = 0;
}

void put(OutputWriter& writer, std::span<const std::uint8_t> bytes) {
  if (writer.failed || bytes.empty()) return;
  if (bytes.size() > writer.capacity - writer.fill) drain(writer);
  if (bytes.size() >= writer.capacity) {
    if (!writer.failed) writeThrough(writer, bytes.data(), bytes.size());
    return;
  }
  std::memcpy(writer.buffer + writer.fill, bytes.data(), bytes.size());
  writer.fill += static_cast<std::uint32_t>(bytes.size());
}

// The bytes of the line end that `lineEnd` names under the pair's line-end mode; none without a
// pair.
std::span<const std::uint8_t> lineEndBytes(std::uint8_t lineEnd, const codes::CodePair* pair) {
  if (pair == nullptr) return {};
  static constexpr std::uint8_t kCrLf[2] = {kCr, kLf};
  static constexpr std::uint8_t kLfOnly[1] = {kLf};
  static constexpr std::uint8_t kCrOnly[1] = {kCr};
  static constexpr std::uint8_t kHostNewLine[1] = {kEbcdicNewLine};
  if (pair->lineEndMode == 2) {
    switch (lineEnd) {
      case kLineEndCrLf:
        return kCrLf;
      case kLineEndLf:
        return kLfOnly;
      case kLineEndCr:
        return kCrOnly;
      case kLineEndHostA:
      case kLineEndHostB:
        return kHostNewLine;
      default:
        return {};
    }
  }
  if (pair->lineEndMode == 1 && lineEnd != kLineEndNone) return kCrLf;
  return {};
}

}  // namespace

ResultCode flushWriter(OutputWriter& writer) {
  drain(writer);
  return writer.failed ? ResultCode::kWriteError : ResultCode::kOk;
}

ResultCode writePlain(std::FILE* stream, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return ResultCode::kOk;
  if (!writeAll(stream, bytes.data(), bytes.size()) || platform::current().error(stream)) {
    return ResultCode::kWriteError;
  }
  return ResultCode::kOk;
}

ResultCode writeRecord(OutputWriter& writer, std::span<std::uint8_t> item,
                       const codes::CodePair* pair) {
  if (item.empty()) return ResultCode::kOk;
  const std::span<std::uint8_t> data = item.subspan(1);
  codes::convertForUnpacking(data, pair);
  const std::span<const std::uint8_t> lineEnd = lineEndBytes(item[0], pair);
  // The common case, a record that fits the buffer's room, is two plain copies.
  if (!writer.failed && data.size() + lineEnd.size() <= writer.capacity - writer.fill) {
    std::memcpy(writer.buffer + writer.fill, data.data(), data.size());
    writer.fill += static_cast<std::uint32_t>(data.size());
    for (const std::uint8_t byte : lineEnd) writer.buffer[writer.fill++] = byte;
    return ResultCode::kOk;
  }
  put(writer, data);
  put(writer, lineEnd);
  return writer.failed ? ResultCode::kWriteError : ResultCode::kOk;
}

namespace {

// Moves `length` bytes from `from` down to `to` (to <= from), with `readable` bytes readable
// at `from`. Records are short: once `to` trails by 16 bytes or more, whole 16-byte chunks move
// without overlap, the last one ending inside bytes already read; a call per record to
// memmove would cost more than the bytes.
void moveDown(std::uint8_t* to, const std::uint8_t* from, std::size_t length,
              std::size_t readable) {
  constexpr std::size_t kChunk = 16;
  if (from - to < static_cast<std::ptrdiff_t>(kChunk) || readable < length + kChunk) {
    std::memmove(to, from, length);
    return;
  }
  for (std::size_t done = 0; done < length; done += kChunk) {
    std::memcpy(to + done, from + done, kChunk);
  }
}

}  // namespace

ResultCode finishRecordBlock(std::span<std::uint8_t> block, std::uint32_t& length,
                             const void* pair) {
  const auto* codePair = static_cast<const codes::CodePair*>(pair);
  if (block.empty()) return ResultCode::kDataBlockInconsistent;
  // The chain is checked in the same pass that writes the output: a broken block is dropped
  // whole, so what was already written over it does not matter. Each record's output (its data
  // and at most two line-end bytes) is shorter than its framed form (prefix, line-end byte,
  // data), so the output is written over what was read already.
  std::uint32_t out = 0;
  std::size_t offset = 0;
  while (offset < block.size()) {
    std::uint32_t prefix = 0;
    if (!container::recordFitsAt(block, offset, prefix)) return ResultCode::kDataBlockInconsistent;
    if (prefix > container::kRecordPrefixSize) {
      std::uint8_t* const item = block.data() + offset + container::kRecordPrefixSize;
      const std::span<std::uint8_t> data(item + 1, prefix - container::kRecordPrefixSize - 1);
      codes::convertForUnpacking(data, codePair);
      const std::span<const std::uint8_t> lineEnd = lineEndBytes(item[0], codePair);
      // The line end is chosen before the move, which may overwrite the line-end byte.
      moveDown(block.data() + out, data.data(), data.size(),
               block.size() - static_cast<std::size_t>(data.data() - block.data()));
      out += static_cast<std::uint32_t>(data.size());
      for (const std::uint8_t byte : lineEnd) block[out++] = byte;
    }
    offset += prefix;
  }
  length = out;
  return ResultCode::kOk;
}

}  // namespace job
