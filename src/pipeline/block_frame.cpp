#include "pipeline/block_frame.h"

#include <cstring>

#include "common/byte_order.h"
#include "settings/run_settings.h"
#include "trace/trace.h"

namespace pipeline {
namespace {

constexpr std::uint64_t kHeader64 = kPieceHeaderSize;

bool sameBlockNumber(const std::uint8_t* at, const std::uint8_t* first) {
  return std::memcmp(at, first + kBlockNumberOffset, 4) == 0;
}

}  // namespace

std::span<std::uint8_t> emitPiece(std::span<std::uint8_t> puff3, std::int32_t pieceSize,
                                  std::uint32_t blockNumber, PieceCursor& cursor,
                                  std::uint32_t& fill) {
  const std::uint32_t roomPerPiece = pieceSize > static_cast<std::int32_t>(kPieceHeaderSize)
                                         ? static_cast<std::uint32_t>(pieceSize) - kPieceHeaderSize
                                         : 1U;
  const std::uint32_t remaining = cursor.payloadLength - cursor.readOffset;
  const bool last = remaining <= roomPerPiece;
  const std::uint32_t carried = last ? remaining : roomPerPiece;
  const std::uint32_t start = cursor.readOffset;

  std::uint8_t* header = puff3.data() + start;
  common::storeBe32(header + kBlockNumberOffset, blockNumber);
  common::storeBe32(header + kBlockLengthOffset, cursor.payloadLength);
  common::storeBe32(header + kPieceLengthOffset, carried);
  common::storeBe32(header + kPieceEndOffset, start + carried);

  cursor.readOffset = start + carried;
  if (last) {
    cursor.payloadLength = 0;
    fill = 0;
  }
  return puff3.subspan(start, static_cast<std::size_t>(carried) + kPieceHeaderSize);
}

ResultCode joinPieces(const settings::RunSettings& settings, std::span<std::uint8_t> puff3,
                      std::uint32_t start, std::uint32_t& fill, std::uint32_t blockNumber,
                      bool final, std::uint32_t& blockSize, std::uint32_t* piecesJoined) {
  const std::uint64_t capacity = puff3.size();
  const std::uint64_t received = fill;
  if (received < kHeader64) {
    return final ? ResultCode::kInputTooShort : ResultCode::kOk;
  }
  std::uint8_t* const base = puff3.data() + start;
  const std::uint32_t number = common::loadBe32(base + kBlockNumberOffset);
  const std::uint64_t blockLength = common::loadBe32(base + kBlockLengthOffset);
  std::uint64_t joined = common::loadBe32(base + kPieceLengthOffset);

  if (blockLength + kHeader64 >= capacity) return ResultCode::kDataBlockInconsistent;
  if (final && number != blockNumber) return ResultCode::kBlockCounterWrong;
  if (joined + kHeader64 >= capacity) return ResultCode::kDataBlockInconsistent;

  const int traceLevel = settings.traceLevel;
  std::uint64_t write = kHeader64 + joined;  // where the next joined payload goes
  std::uint64_t read = write;                // where the next piece begins in the received bytes
  std::uint64_t removed = 0;                 // header and 0x15 bytes dropped so far
  ResultCode rc = ResultCode::kOk;
  // One pass: every joined piece's payload moves once, straight to its final place behind the
  // payload joined so far, and the bytes behind the last joined piece move once at the end.
  // Joining piece by piece with a move of everything behind it would move the tail again for
  // every piece, which is quadratic when many pieces are complete at once (after a block was
  // taken). The trace lines and the result are those of joining one piece at a time.
  while (read < received && received - read > kHeader64) {
    const std::uint8_t* next = base + read;
    const std::uint64_t skip =
        (next[0] == kToleratedByte && sameBlockNumber(next + 1, base)) ? 1 : 0;
    if (!sameBlockNumber(next + skip, base)) break;  // a piece of another block
    const std::uint64_t pieceLength = common::loadBe32(next + skip + kPieceLengthOffset);
    if (pieceLength + kHeader64 >= capacity) {
      if (traceLevel >= 1)
        trace::trace(settings, "Fehler Laengen %ld\n", static_cast<long>(number));
      rc = ResultCode::kDataBlockInconsistent;
      break;
    }
    const std::uint64_t payloadAt = read + skip + kHeader64;
    if (payloadAt + pieceLength > received) break;  // not complete yet

    std::memmove(base + write, base + payloadAt, static_cast<std::size_t>(pieceLength));
    removed += kHeader64 + skip;
    joined += pieceLength;
    if (piecesJoined != nullptr) ++*piecesJoined;
    common::storeBe32(base + kPieceLengthOffset, static_cast<std::uint32_t>(joined));
    if (traceLevel >= 1) {
      trace::trace(settings, "Teilblock raus %ld %ld %d\n", static_cast<long>(number),
                   static_cast<long>(received - removed), static_cast<int>(skip));
    }
    write += pieceLength;
    read = payloadAt + pieceLength;
    if (joined + kHeader64 >= capacity) {
      rc = ResultCode::kDataBlockInconsistent;
      break;
    }
  }
  if (removed > 0 && read < received) {
    std::memmove(base + write, base + read, static_cast<std::size_t>(received - read));
  }
  const std::uint64_t remaining = received - removed;
  fill = static_cast<std::uint32_t>(remaining);
  if (rc != ResultCode::kOk) return rc;

  if (!final) return ResultCode::kOk;
  // Enough bytes alone do not make a block: while fewer payload bytes than the block length are
  // joined, the bytes behind the joined ones still hold a piece header (a piece is missing or cut,
  // or junk stands between pieces), and they must not reach a stage as payload.
  if (remaining < blockLength + kHeader64 || joined < blockLength) {
    return ResultCode::kInputTooShort;
  }
  blockSize = static_cast<std::uint32_t>(blockLength + kHeader64);
  return ResultCode::kOk;
}

}  // namespace pipeline
