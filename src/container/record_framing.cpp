#include "container/record_framing.h"

#include <cstring>
#include <span>

#include "common/byte_order.h"
#include "container/container_state.h"
#include "pipeline/block_engine.h"
#include "settings/run_settings.h"
#include "trace/trace.h"

namespace container {
namespace {

using pipeline::kEndOfInput;
using pipeline::kOutputRequest;
using pipeline::kTakenMarker;

// Each record is preceded by its length plus these 4 bytes, big-endian: the prefix counts
// itself, so an empty record has the prefix 4 and a prefix below 4 can never occur.
constexpr std::uint32_t kPrefixSize = kRecordPrefixSize;

bool tracing(const pipeline::BlockEngine& engine) { return engine.settings().traceLevel >= 1; }

// Frames the offered record item in the record buffer and offers it to the engine. The
// caller's input counts as taken only when the engine took the framed copy.
ResultCode packRecord(pipeline::BlockEngine& engine, const std::uint8_t* input,
                      std::int32_t& inputLength, std::uint8_t*& output,
                      std::int32_t& outputLength) {
  auto& state = engine.container();
  const std::uint8_t* offer = input;
  std::int32_t offered = inputLength;
  if (inputLength >= 0) {
    // The engine takes at most recordBufferSize bytes per offer, its prefix included.
    const auto limit = static_cast<std::int64_t>(engine.settings().recordBufferSize);
    if (static_cast<std::int64_t>(inputLength) + kPrefixSize > limit) {
      (void)engine.releaseBuffers();
      return ResultCode::kInputTooLong;
    }
    offered = static_cast<std::int32_t>(static_cast<std::uint32_t>(inputLength) + kPrefixSize);
  }
  ResultCode rc = ResultCode::kOk;
  if (!tracing(engine)) {
    // The engine frames the record while it copies it into the block.
    rc = engine.blockEngineRecord(state.mode, input, offered, output, outputLength, state.key);
  } else {
    if (inputLength >= 0) {
      // A traced run dumps the framed offer, so it is framed here first.
      if (engine.engineBuffers().recordBuffer == nullptr &&
          engine.setupBuffers(0) != ResultCode::kOk) {
        (void)engine.releaseBuffers();
        return ResultCode::kBzMemError;
      }
      std::uint8_t* framed = engine.engineBuffers().recordBuffer;
      const auto n = static_cast<std::uint32_t>(inputLength);
      common::storeBe32(framed, n + kPrefixSize);
      if (n > 0) std::memcpy(framed + kPrefixSize, input, n);
      offer = framed;
    }
    rc = engine.blockEngine(state.direction, state.mode, offer, offered, output, outputLength,
                            state.key);
  }
  if (rc == ResultCode::kOk && offered == kTakenMarker && inputLength != kEndOfInput) {
    inputLength = kTakenMarker;
  }
  return rc;
}

// Hands out the records of each decompressed block one per call, in place in the engine's
// block buffer: the block stays unchanged while it is pending, because the engine is not
// called until its last record is out. Handing out in place also serves a record longer
// than this run's record buffer (a file packed with a larger size set).
ResultCode unpackRecords(pipeline::BlockEngine& engine, const std::uint8_t* input,
                         std::int32_t& inputLength, std::uint8_t*& output,
                         std::int32_t& outputLength) {
  auto& state = engine.container();
  if (inputLength == 0) return ResultCode::kInputTooShort;

  if (state.pendingLength == 0) {
    std::int32_t verdict = inputLength;
    std::uint8_t* block = nullptr;
    std::int32_t blockLength = kOutputRequest;
    if (const auto rc = engine.blockEngine(state.direction, state.mode, input, verdict, block,
                                           blockLength, state.key);
        rc != ResultCode::kOk) {
      return rc;
    }
    if (blockLength < 0) {  // more input needed, or the end of the data
      outputLength = blockLength;
      inputLength = verdict;
      return ResultCode::kOk;
    }
    const std::span<const std::uint8_t> whole{block, static_cast<std::size_t>(blockLength)};
    if (!recordChainIsWhole(whole)) return ResultCode::kDataBlockInconsistent;
    if (tracing(engine))
      trace::trace(engine.settings(), "bb_data blocklg=%ld\n", static_cast<long>(blockLength));
    state.pendingBlock = block;
    state.pendingLength = static_cast<std::uint32_t>(blockLength);
    state.pendingOffset = 0;
    state.pendingVerdict = verdict;
  }

  if (outputLength != kOutputRequest) return ResultCode::kOk;

  std::uint8_t* unit = state.pendingBlock + state.pendingOffset;
  const std::uint32_t prefix = common::loadBe32(unit);
  state.pendingOffset += prefix;
  if (state.pendingOffset == state.pendingLength) {
    if (inputLength != kEndOfInput) inputLength = state.pendingVerdict;
    state.pendingBlock = nullptr;
    state.pendingLength = 0;
    state.pendingOffset = 0;
    state.pendingVerdict = 0;
    if (tracing(engine)) trace::trace(engine.settings(), "bb_data       letzter ");
  } else if (tracing(engine)) {
    trace::trace(engine.settings(), "bb_data nicht letzter ");
  }
  output = unit + kPrefixSize;
  outputLength = static_cast<std::int32_t>(prefix - kPrefixSize);
  if (tracing(engine))
    trace::trace(engine.settings(), "retsatz=%ld\n", static_cast<long>(outputLength));
  return ResultCode::kOk;
}

ResultCode dispatch(pipeline::BlockEngine& engine, const std::uint8_t* input,
                    std::int32_t& inputLength, std::uint8_t*& output, std::int32_t& outputLength) {
  auto& state = engine.container();
  // Any Type other than 'B' is a record stream.
  // With block workers unpacking, the engine hands out whole blocks of output bytes itself.
  if (typeOf(static_cast<char>(state.headerCopy[kHeaderTypeOffset])) != Type::kBytes &&
      !(state.direction == EngineDirection::kUnpack && engine.handsOutFinishedBlocks())) {
    switch (state.direction) {
      case EngineDirection::kPack:
        return packRecord(engine, input, inputLength, output, outputLength);
      case EngineDirection::kUnpack:
        return unpackRecords(engine, input, inputLength, output, outputLength);
      default:
        break;  // the engine refuses the direction
    }
  }
  return engine.blockEngine(state.direction, state.mode, input, inputLength, output, outputLength,
                            state.key);
}

}  // namespace

bool recordChainIsWhole(std::span<const std::uint8_t> block) {
  if (block.empty()) return false;
  std::size_t offset = 0;
  while (offset < block.size()) {
    std::uint32_t prefix = 0;
    if (!recordFitsAt(block, offset, prefix)) return false;
    offset += prefix;
  }
  return true;
}

ResultCode bb_data(pipeline::BlockEngine& engine, const std::uint8_t* input,
                   std::int32_t& inputLength, std::uint8_t*& output, std::int32_t& outputLength) {
  if (tracing(engine)) {
    trace::trace(engine.settings(), "bb_data-anf einl=%ld ausl=%ld\n",
                 static_cast<long>(inputLength), static_cast<long>(outputLength));
  }
  const ResultCode rc = dispatch(engine, input, inputLength, output, outputLength);
  if (tracing(engine)) {
    trace::trace(engine.settings(), "bb_data-end einl=%ld ausl=%ld\n",
                 static_cast<long>(inputLength), static_cast<long>(outputLength));
  }
  return rc;
}

}  // namespace container
