#include "pipeline/block_engine.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "cli/run_settings.h"
#include "cli/trace.h"
#include "container/container_state.h"
#include "pipeline/block_frame.h"
#include "pipeline/compression_stage.h"
#include "platform/platform.h"
#include "pool/pool.h"

namespace pipeline {
namespace {

// Bytes of puff3 kept free in front of a packed payload for the first piece header.
constexpr std::uint32_t kPayloadOffset = kPieceHeaderSize;
// bb_data builds a record prefix in front of each record, so its buffer has room beyond the
// longest offer.
constexpr std::uint32_t kRecordBufferSlack = 16;
// The pause after a wrong key, which makes guessing keys slow.
constexpr std::int32_t kWrongKeyPauseSeconds = 5;
// Longest single sleep of waitSeconds; it re-reads the clock after each.
constexpr std::int32_t kWaitStepMillis = 100;

struct EngineState {
  bool buffersReady = false;      // the buffer set exists
  bool endOfInput = false;        // the end-of-input marker has been offered
  std::int32_t fill1 = 0;         // bytes in puff1
  std::uint32_t fill3 = 0;        // bytes in puff3
  // Unpacking: where the received bytes begin in puff3. Taking a block moves this start past it
  // instead of moving the rest down; the rest is moved only when an append would not fit behind
  // it. Always 0 when packing.
  std::uint32_t start3 = 0;
  std::int32_t blockCounter = 0;  // packing: block being handed out; unpacking: last taken
  PieceCursor cursor;             // pieces of the packed block still to hand out
};

EngineState gEngine;
EngineBuffers gBuffers;

void clearPendingBlock() {
  auto& state = container::containerState();
  state.pendingBlock = nullptr;
  state.pendingLength = 0;
  state.pendingOffset = 0;
  state.pendingVerdict = 0;
}

// Hex dump that follows a trace line at trace level 2.
void dumpAtLevel2(const std::uint8_t* bytes, std::int64_t count) {
  if (cli::runSettings().traceLevel >= 2) {
    cli::hexTraceDump(bytes, static_cast<std::int32_t>(count));
  }
}

bool tracing() { return cli::runSettings().traceLevel >= 1; }

std::span<std::uint8_t> puff1Room() { return {gBuffers.puff1, cli::runSettings().blockBufferSize}; }
std::span<std::uint8_t> puff2Room() {
  return {gBuffers.puff2, cli::runSettings().packedBufferSize};
}
std::span<std::uint8_t> puff3Whole() {
  return {gBuffers.puff3, cli::runSettings().cryptBufferSize};
}
std::span<std::uint8_t> payloadRoom() { return puff3Whole().subspan(kPayloadOffset); }

// Runs the collected block through the stages of the Mode into puff3 behind the room for the
// first piece header, and starts handing out its pieces.
ResultCode packBlock(char mode, const crypto::NormalisedKey& key) {
  const std::span<const std::uint8_t> block{gBuffers.puff1,
                                            static_cast<std::size_t>(gEngine.fill1)};
  const long blockLength = static_cast<long>(block.size());
  std::int32_t payloadLength = 0;
  ResultCode rc = ResultCode::kOk;
  switch (mode) {
    case 'C':
      if (tracing()) {
        cli::trace("compress only Laenge=%ld\n", blockLength);
        dumpAtLevel2(block.data(), blockLength);
      }
      rc = compressStage(payloadRoom(), block, payloadLength);
      break;
    case 'E':
      if (tracing()) {
        cli::trace("encrypt only Laenge=%ld\n", blockLength);
        dumpAtLevel2(block.data(), blockLength);
      }
      rc = crypto::encryptStage(payloadRoom(), block, payloadLength, key);
      break;
    default: {
      if (tracing()) {
        cli::trace("compress both Laenge=%ld\n", blockLength);
        dumpAtLevel2(block.data(), blockLength);
      }
      std::int32_t streamLength = 0;
      rc = compressStage(puff2Room(), block, streamLength);
      if (rc != ResultCode::kOk) return rc;
      if (tracing()) {
        cli::trace("encrypt both Laenge=%ld\n", static_cast<long>(streamLength));
        dumpAtLevel2(gBuffers.puff2, streamLength);
      }
      const std::span<const std::uint8_t> stream{gBuffers.puff2,
                                                 static_cast<std::size_t>(streamLength)};
      rc = crypto::encryptStage(payloadRoom(), stream, payloadLength, key);
      break;
    }
  }
  if (rc != ResultCode::kOk) return rc;

  gEngine.cursor.payloadLength = static_cast<std::uint32_t>(payloadLength);
  gEngine.cursor.readOffset = 0;
  gEngine.blockCounter += 1;
  gEngine.fill1 = 0;
  gEngine.fill3 = static_cast<std::uint32_t>(payloadLength) + kPayloadOffset;
  return ResultCode::kOk;
}

// Runs the packed payload of the block at the front of puff3 (blockSize bytes with its piece
// header) backwards through the stages of the Mode into puff1.
ResultCode unpackBlock(char mode, std::uint32_t blockSize, const crypto::NormalisedKey& key,
                       std::int32_t& unpackedLength) {
  const std::span<const std::uint8_t> payload =
      puff3Whole().subspan(gEngine.start3 + kPayloadOffset, blockSize - kPayloadOffset);
  const long block = static_cast<long>(gEngine.blockCounter);
  const long payloadLength = static_cast<long>(payload.size());
  switch (mode) {
    case 'C':
      if (tracing()) {
        cli::trace("extract block=%ld Laenge=%ld\n", block, payloadLength);
        dumpAtLevel2(payload.data(), payloadLength);
      }
      return extractStage(puff1Room(), payload, unpackedLength);
    case 'E':
      if (tracing()) {
        cli::trace("decrypt block=%ld Laenge=%ld\n", block, payloadLength);
        dumpAtLevel2(payload.data(), payloadLength);
      }
      return crypto::decryptStage(puff1Room(), payload, unpackedLength, key);
    default: {
      if (tracing()) {
        cli::trace("decrypt block=%ld Laenge=%ld\n", block, payloadLength);
        dumpAtLevel2(payload.data(), payloadLength);
      }
      std::int32_t streamLength = 0;
      if (const auto rc = crypto::decryptStage(puff2Room(), payload, streamLength, key);
          rc != ResultCode::kOk) {
        return rc;
      }
      if (tracing()) {
        cli::trace("extract block=%ld Laenge=%ld\n", block, static_cast<long>(streamLength));
        dumpAtLevel2(gBuffers.puff2, streamLength);
      }
      const std::span<const std::uint8_t> stream{gBuffers.puff2,
                                                 static_cast<std::size_t>(streamLength)};
      return extractStage(puff1Room(), stream, unpackedLength);
    }
  }
}

// Removes the taken block from the front of the received bytes. What lies behind it stays in
// place: the start moves past the block, and appendToPuff3 moves the rest down once it needs the
// room. The trace still reports the rest as shifted to the front, which is where it logically is.
// A single 0x15 left behind the block (the end of a host transfer) is dropped.
void removeTakenBlock(char mode, std::uint32_t blockSize) {
  const std::uint32_t before = gEngine.fill3;
  std::uint32_t rest = 0;
  if (before > blockSize) {
    rest = before - blockSize;
    if (rest == 1 && gBuffers.puff3[gEngine.start3 + blockSize] == kToleratedByte) {
      rest = 0;
    } else {
      gEngine.start3 += blockSize;
      if (mode == 'C' && tracing()) {
        cli::trace("nach shift links puff3 alt=%ld neu=%ld\n", static_cast<long>(before),
                   static_cast<long>(rest));
      }
    }
  }
  gEngine.fill3 = rest;
  if (rest == 0) gEngine.start3 = 0;
}

bool fitsPuff3(std::int32_t length) {
  return static_cast<std::int64_t>(cli::runSettings().cryptBufferSize) - gEngine.fill3 > length;
}

// Appends an offer to the received bytes and joins what became complete of the front block.
// Requires fitsPuff3(length), so after moving the received bytes to the start it always fits.
ResultCode appendToPuff3(const std::uint8_t* input, std::int32_t length, const char* traceFormat) {
  if (tracing()) {
    cli::trace(traceFormat, static_cast<long>(gEngine.fill3), static_cast<long>(length));
    dumpAtLevel2(input, length);
  }
  const std::uint64_t end = static_cast<std::uint64_t>(gEngine.start3) + gEngine.fill3;
  if (end + static_cast<std::uint64_t>(length) > cli::runSettings().cryptBufferSize) {
    std::memmove(gBuffers.puff3, gBuffers.puff3 + gEngine.start3, gEngine.fill3);
    gEngine.start3 = 0;
  }
  std::memcpy(gBuffers.puff3 + gEngine.start3 + gEngine.fill3, input,
              static_cast<std::size_t>(length));
  gEngine.fill3 += static_cast<std::uint32_t>(length);
  std::uint32_t unusedBlockSize = 0;
  return joinPieces(puff3Whole(), gEngine.start3, gEngine.fill3,
                    static_cast<std::uint32_t>(gEngine.blockCounter), false, unusedBlockSize);
}

ResultCode packStep(char mode, const std::uint8_t* input, std::int32_t& inputLength,
                    std::uint8_t*& output, std::int32_t& outputLength,
                    const crypto::NormalisedKey& key, bool& endReported) {
  if (gEngine.fill3 == 0) {
    if (gEngine.endOfInput) {
      outputLength = kEndOfData;
      endReported = true;
      return ResultCode::kOk;
    }
    const std::int32_t n = inputLength;
    if (n > 0) {
      const std::int64_t room =
          static_cast<std::int64_t>(cli::runSettings().blockBufferSize) - gEngine.fill1;
      if (room > n) {
        if (tracing()) {
          cli::trace("puff1 neue daten vorn voll=%ld ein=%ld\n", static_cast<long>(gEngine.fill1),
                     static_cast<long>(n));
          dumpAtLevel2(input, n);
        }
        std::memcpy(gBuffers.puff1 + gEngine.fill1, input, static_cast<std::size_t>(n));
        gEngine.fill1 += n;
        inputLength = kTakenMarker;
        return ResultCode::kOk;
      }
      // The offer does not fit: the block is packed and the offer starts the next one.
    } else if (n == kEndOfInput) {
      gEngine.endOfInput = true;
    } else if (n == 0) {
      return ResultCode::kInputTooShort;
    } else {
      return ResultCode::kOk;
    }
    if (const auto rc = packBlock(mode, key); rc != ResultCode::kOk) return rc;
    if (n > 0) {
      std::memcpy(gBuffers.puff1, input, static_cast<std::size_t>(n));
      gEngine.fill1 = n;
      inputLength = kTakenMarker;
    }
  }
  if (outputLength == kOutputRequest) {
    const std::span<std::uint8_t> piece =
        emitPiece(puff3Whole(), container::containerState().outputPieceSize,
                  static_cast<std::uint32_t>(gEngine.blockCounter), gEngine.cursor, gEngine.fill3);
    output = piece.data();
    outputLength = static_cast<std::int32_t>(piece.size());
  }
  return ResultCode::kOk;
}

ResultCode unpackStep(char mode, const std::uint8_t* input, std::int32_t& inputLength,
                      std::uint8_t*& output, std::int32_t& outputLength,
                      const crypto::NormalisedKey& key, bool& endReported) {
  // Blocks that unpack to nothing are skipped within one call, so the loop runs until a block
  // with data is in puff1, the offer is taken or refused, or the data has ended.
  while (gEngine.fill1 == 0) {
    if (gEngine.endOfInput && gEngine.fill3 == 0) {
      outputLength = kEndOfData;
      endReported = true;
      return ResultCode::kOk;
    }
    const std::int32_t n = inputLength;
    if (n > 0) {
      if (fitsPuff3(n)) {
        if (const auto rc = appendToPuff3(input, n, "puff3 neue daten vorn voll=%ld ein=%ld\n");
            rc != ResultCode::kOk) {
          return rc;
        }
        inputLength = kTakenMarker;
        return ResultCode::kOk;
      }
      // The offer does not fit: the block at the front is taken first.
    } else if (n == kEndOfInput) {
      gEngine.endOfInput = true;
    } else if (n == 0) {
      return ResultCode::kInputTooShort;
    } else {
      return ResultCode::kOk;
    }

    gEngine.blockCounter += 1;
    std::uint32_t blockSize = 0;
    if (const auto rc =
            joinPieces(puff3Whole(), gEngine.start3, gEngine.fill3,
                       static_cast<std::uint32_t>(gEngine.blockCounter), true, blockSize);
        rc != ResultCode::kOk) {
      return rc;
    }
    std::int32_t unpacked = 0;
    if (const auto rc = unpackBlock(mode, blockSize, key, unpacked); rc != ResultCode::kOk) {
      return rc;
    }
    removeTakenBlock(mode, blockSize);
    if (n > 0 && fitsPuff3(n)) {
      if (const auto rc = appendToPuff3(input, n, "puff3 neue daten hint voll=%ld ein=%ld\n");
          rc != ResultCode::kOk) {
        return rc;
      }
      inputLength = kTakenMarker;
    }
    gEngine.fill1 = unpacked;
  }
  if (outputLength == kOutputRequest) {
    output = gBuffers.puff1;
    outputLength = gEngine.fill1;
    gEngine.fill1 = 0;
  }
  return ResultCode::kOk;
}

// Every failure leaves the engine without buffers and the key wiped; a wrong key first costs
// the pause.
ResultCode failWith(ResultCode rc) {
  if (rc == ResultCode::kKeyWrong) waitSeconds(kWrongKeyPauseSeconds);
  (void)releaseBuffers();
  return rc;
}

}  // namespace

const EngineBuffers& engineBuffers() { return gBuffers; }

ResultCode blockEngine(char direction, char mode, const std::uint8_t* input,
                       std::int32_t& inputLength, std::uint8_t*& output, std::int32_t& outputLength,
                       const crypto::NormalisedKey& key) {
  if (direction != '1' && direction != '2') return failWith(ResultCode::kWrongFunction);
  const auto& settings = cli::runSettings();
  if (static_cast<std::int64_t>(inputLength) > settings.recordBufferSize) {
    return failWith(ResultCode::kInputTooLong);
  }
  // An offer that cannot fit even an empty block would never be taken; only settings with a
  // record buffer as large as the block buffer allow it.
  if (direction == '1' && static_cast<std::int64_t>(inputLength) >= settings.blockBufferSize) {
    return failWith(ResultCode::kInputTooLong);
  }
  if (!gEngine.buffersReady && setupBuffers(0) != 0) return failWith(ResultCode::kBzMemError);

  std::int32_t in = inputLength;
  std::int32_t out = outputLength;
  std::uint8_t* handedOut = output;
  bool endReported = false;
  const ResultCode rc = direction == '1'
                            ? packStep(mode, input, in, handedOut, out, key, endReported)
                            : unpackStep(mode, input, in, handedOut, out, key, endReported);
  if (rc != ResultCode::kOk) return failWith(rc);

  inputLength = in;
  outputLength = out;
  output = handedOut;
  if (endReported) (void)releaseBuffers();
  return ResultCode::kOk;
}

int setupBuffers(std::int32_t headerLength) {
  gEngine.endOfInput = false;
  gEngine.fill1 = 0;
  gEngine.fill3 = 0;
  gEngine.start3 = 0;
  clearPendingBlock();
  if (gEngine.buffersReady) return 0;

  gBuffers = EngineBuffers{};
  gEngine.blockCounter = 0;
  const auto& settings = cli::runSettings();
  // The pool counts in signed 32-bit sizes; a larger buffer counts as an allocation failure.
  auto obtain = [](std::uint8_t*& buffer, std::uint64_t size) {
    if (size > static_cast<std::uint64_t>(INT32_MAX)) return false;
    buffer = static_cast<std::uint8_t*>(pool::poolAlloc(static_cast<std::int32_t>(size)));
    return buffer != nullptr;
  };
  if (!obtain(gBuffers.puff1, settings.blockBufferSize)) return 1;
  if (!obtain(gBuffers.puff2, settings.packedBufferSize)) return 1;
  if (!obtain(gBuffers.puff3, settings.cryptBufferSize)) return 1;
  if (!obtain(gBuffers.recordBuffer,
              static_cast<std::uint64_t>(settings.recordBufferSize) + kRecordBufferSlack)) {
    return 1;
  }
  if (headerLength >= 1) {
    if (!obtain(gBuffers.headerBuffer, static_cast<std::uint64_t>(headerLength))) return 1;
    gBuffers.headerLength = headerLength;
  }
  gEngine.buffersReady = true;
  return 0;
}

int releaseBuffers() {
  auto& key = container::containerState().key;
  std::fill_n(key.begin(), container::kMaxKeyLength, std::uint8_t{0});
  pool::poolFree(gBuffers.puff1);
  pool::poolFree(gBuffers.puff2);
  pool::poolFree(gBuffers.puff3);
  pool::poolFree(gBuffers.recordBuffer);
  pool::poolFree(gBuffers.headerBuffer);
  gBuffers = EngineBuffers{};
  clearPendingBlock();
  const bool endOfInput = gEngine.endOfInput;  // cleared by the next setupBuffers instead
  gEngine = EngineState{};
  gEngine.endOfInput = endOfInput;
  return 0;
}

void waitSeconds(std::int32_t seconds) {
  if (seconds <= 0) return;
  const auto& os = platform::current();
  std::int32_t nowSeconds = 0;
  std::int32_t nowMillis = 0;
  os.now(&nowSeconds, &nowMillis);
  const std::int64_t until = static_cast<std::int64_t>(nowSeconds) + seconds;
  while (nowSeconds < until) {
    const std::int64_t left = (until - nowSeconds) * 1000 - nowMillis;
    os.sleepMillis(static_cast<std::int32_t>(std::clamp<std::int64_t>(left, 1, kWaitStepMillis)));
    os.now(&nowSeconds, &nowMillis);
  }
}

void resetEngineForTests() {
  (void)releaseBuffers();
  gEngine = EngineState{};
}

}  // namespace pipeline
