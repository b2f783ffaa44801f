// The block frame format of the packed data section: each block's packed payload is cut into
// pieces of at most the output piece size, every piece led by a 16-byte piece header, and the
// reader joins the pieces of the block at the front of its buffer again, whatever the
// boundaries at which the bytes reach it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "codes/code_tables.h"
#include "result/result_code.h"
#include "settings/run_settings.h"

namespace pipeline {

using result::ResultCode;

// Piece header: four unsigned 32-bit big-endian words, block number 4 + block length 4 +
// piece length 4 + piece end 4.
inline constexpr std::uint32_t kPieceHeaderSize = 16;
inline constexpr std::size_t kBlockNumberOffset = 0;  // 1 for the first block, then +1 each
inline constexpr std::size_t kBlockLengthOffset = 4;  // the block's whole packed payload
inline constexpr std::size_t kPieceLengthOffset = 8;  // payload bytes in this piece
inline constexpr std::size_t kPieceEndOffset = 12;    // payload offset just behind this piece

// EBCDIC new line: host transfers may put one in front of a piece; the reader drops it there.
inline constexpr std::uint8_t kToleratedByte = codes::kEbcdicNewLine;

// Packing state of the block whose pieces are being handed out.
struct PieceCursor {
  std::uint32_t readOffset = 0;     // payload bytes carried by the pieces already handed out
  std::uint32_t payloadLength = 0;  // length of the block's packed payload; 0 after its last piece
};

// Hands out the next piece of the block whose packed payload lies in `puff3` from offset 16 on.
// A piece carries pieceSize - 16 payload bytes while more than that remain; the last piece
// carries the rest. The piece is handed out in place: its header is written over the 16 bytes
// in front of its payload, which are the room kept free for the first piece and the last 16
// payload bytes of the previous, already handed-out piece otherwise. So the caller must be done
// with a piece before it asks for the next one. Advances cursor.readOffset; after the block's
// last piece cursor.payloadLength and `fill` are 0. The returned bytes lie inside `puff3`.
// Requires: pieceSize > 16 (a smaller size is treated as 17 so that every piece makes
// progress), cursor.readOffset <= cursor.payloadLength, 16 + payloadLength <= puff3.size().
std::span<std::uint8_t> emitPiece(std::span<std::uint8_t> puff3, std::int32_t pieceSize,
                                  std::uint32_t blockNumber, PieceCursor& cursor,
                                  std::uint32_t& fill);

// Joins, in place, the complete pieces of the block at the front of the received bytes, which
// begin `start` bytes into `puff3` (the bytes in front are blocks already taken; the capacity K
// is the size of the whole `puff3`). `fill` counts the received bytes from `start` on and
// shrinks by the headers (and tolerated 0x15 bytes) removed. Pieces of other blocks stay as
// they are. Called without `final` after each append; with `final` when the block is taken,
// which also checks that the block carries `blockNumber` and is complete and then stores its
// size (block length + 16, the bytes it occupies at `start`) in `blockSize`. When
// `piecesJoined` is given, the number of pieces joined to the first is added to it (a listing
// counts the pieces of every block).
// Returns kOk; kDataBlockInconsistent (18) when a block length, a piece length or the joined
// length plus 16 is not less than K; with `final` kBlockCounterWrong (15) for another block
// number and kInputTooShort (14) when the block is incomplete: fewer than block length + 16
// bytes received, or fewer than block length payload bytes joined.
// Requires: start + fill <= puff3.size().
ResultCode joinPieces(const settings::RunSettings& settings, std::span<std::uint8_t> puff3,
                      std::uint32_t start, std::uint32_t& fill, std::uint32_t blockNumber,
                      bool final, std::uint32_t& blockSize, std::uint32_t* piecesJoined = nullptr);

}  // namespace pipeline
