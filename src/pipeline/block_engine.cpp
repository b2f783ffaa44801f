#include "pipeline/block_engine.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/byte_order.h"
#include "container/container_state.h"
#include "container/record_framing.h"
#include "pipeline/block_frame.h"
#include "pipeline/block_workers.h"
#include "pipeline/compression_stage.h"
#include "platform/platform.h"
#include "pool/pool.h"
#include "settings/run_settings.h"
#include "trace/trace.h"

namespace pipeline {

using container::EngineDirection;
using container::Mode;
using container::modeOf;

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

}  // namespace

struct EngineState {
  bool buffersReady = false;  // the buffer set exists
  bool endOfInput = false;    // the end-of-input marker has been offered
  std::int32_t fill1 = 0;     // bytes in puff1
  std::uint32_t fill3 = 0;    // bytes in puff3
  // Unpacking: where the received bytes begin in puff3. Taking a block moves this start past it
  // instead of moving the rest down; the rest is moved only when an append would not fit behind
  // it. Always 0 when packing.
  std::uint32_t start3 = 0;
  std::int32_t blockCounter = 0;  // packing: block being handed out; unpacking: last taken
  PieceCursor cursor;             // pieces of the packed block still to hand out
};

struct BlockEngine::Impl {
  Impl(const settings::RunSettings& runSettings, pool::Pool& pool, container::ContainerState& state)
      : settings(runSettings), memory(pool), container(state), blockWorkers_(runSettings, pool) {}
  ~Impl() { reset(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  Impl(Impl&&) = delete;
  Impl& operator=(Impl&&) = delete;

  // The entry points of the worker threads and the writer thread.
  static void runBlockJob(BlockSlot& slot, WorkerScratch& scratch, const void* context) {
    static_cast<const Impl*>(context)->runBlock(slot, scratch);
  }
  static void* writerMain(void* self) {
    static_cast<Impl*>(self)->writeBlocks();
    return nullptr;
  }

  void clearPendingBlock() {
    auto& state = container;
    state.pendingBlock = nullptr;
    state.pendingLength = 0;
    state.pendingOffset = 0;
    state.pendingVerdict = 0;
  }

  // Hex dump that follows a trace line at trace level 2.
  void dumpAtLevel2(const std::uint8_t* bytes, std::int64_t count) const {
    if (settings.traceLevel >= 2) {
      trace::hexTraceDump(settings, bytes, static_cast<std::int32_t>(count));
    }
  }

  // A listing's walk counts here, and traces none of the receiving.
  [[nodiscard]] bool tracing() const { return counting_ == nullptr && settings.traceLevel >= 1; }
  [[nodiscard]] std::uint32_t* piecesJoined() const {
    return counting_ != nullptr ? &counting_->frontPieces : nullptr;
  }

  [[nodiscard]] std::span<std::uint8_t> puff1Room() const {
    return {buffers_.puff1, settings.blockBufferSize};
  }
  [[nodiscard]] std::span<std::uint8_t> puff2Room() const {
    return {buffers_.puff2, settings.packedBufferSize};
  }
  [[nodiscard]] std::span<std::uint8_t> puff3Whole() const {
    return {buffers_.puff3, settings.cryptBufferSize};
  }
  [[nodiscard]] std::span<std::uint8_t> payloadRoom() const {
    return puff3Whole().subspan(kPayloadOffset);
  }

  // Runs `block` through the packing stages of the Mode into `payload`; Mode B puts the bzip2
  // stream into `stream` between the two stages. Without a time stamp encryption reads the clock.
  ResultCode packStages(Mode mode, std::span<const std::uint8_t> block,
                        std::span<std::uint8_t> stream, std::span<std::uint8_t> payload,
                        const crypto::NormalisedKey& key, const crypto::BlockTime* time,
                        std::int32_t& payloadLength) const {
    const long blockLength = static_cast<long>(block.size());
    const auto encrypt = [&](std::span<const std::uint8_t> data) {
      return time != nullptr
                 ? crypto::encryptStageAt(settings, container, payload, data, payloadLength, key,
                                          *time)
                 : crypto::encryptStage(settings, container, payload, data, payloadLength, key);
    };
    switch (mode) {
      case Mode::kCompress:
        if (tracing()) {
          trace::trace(settings, "compress only Laenge=%ld\n", blockLength);
          dumpAtLevel2(block.data(), blockLength);
        }
        return compressStage(settings, memory, payload, block, payloadLength);
      case Mode::kEncrypt:
        if (tracing()) {
          trace::trace(settings, "encrypt only Laenge=%ld\n", blockLength);
          dumpAtLevel2(block.data(), blockLength);
        }
        return encrypt(block);
      default: {
        if (tracing()) {
          trace::trace(settings, "compress both Laenge=%ld\n", blockLength);
          dumpAtLevel2(block.data(), blockLength);
        }
        std::int32_t streamLength = 0;
        if (const auto rc = compressStage(settings, memory, stream, block, streamLength);
            rc != ResultCode::kOk) {
          return rc;
        }
        if (tracing()) {
          trace::trace(settings, "encrypt both Laenge=%ld\n", static_cast<long>(streamLength));
          dumpAtLevel2(stream.data(), streamLength);
        }
        return encrypt(stream.first(static_cast<std::size_t>(streamLength)));
      }
    }
  }

  // Runs the collected block through the stages of the Mode into puff3 behind the room for the
  // first piece header, and starts handing out its pieces.
  ResultCode packBlock(Mode mode, const crypto::NormalisedKey& key) {
    const std::span<const std::uint8_t> block{buffers_.puff1,
                                              static_cast<std::size_t>(state_.fill1)};
    std::int32_t payloadLength = 0;
    if (const auto rc =
            packStages(mode, block, puff2Room(), payloadRoom(), key, nullptr, payloadLength);
        rc != ResultCode::kOk) {
      return rc;
    }
    state_.cursor.payloadLength = static_cast<std::uint32_t>(payloadLength);
    state_.cursor.readOffset = 0;
    state_.blockCounter += 1;
    state_.fill1 = 0;
    state_.fill3 = static_cast<std::uint32_t>(payloadLength) + kPayloadOffset;
    return ResultCode::kOk;
  }

  // Runs the packed payload of block `blockNumber` backwards through the stages of the Mode into
  // `out`; Mode B puts the bzip2 stream into `stream` between the two stages.
  ResultCode unpackStages(Mode mode, std::int32_t blockNumber,
                          std::span<const std::uint8_t> payload, std::span<std::uint8_t> stream,
                          std::span<std::uint8_t> out, const crypto::NormalisedKey& key,
                          std::int32_t& unpackedLength) const {
    const long block = static_cast<long>(blockNumber);
    const long payloadLength = static_cast<long>(payload.size());
    switch (mode) {
      case Mode::kCompress:
        if (tracing()) {
          trace::trace(settings, "extract block=%ld Laenge=%ld\n", block, payloadLength);
          dumpAtLevel2(payload.data(), payloadLength);
        }
        return extractStage(settings, memory, out, payload, unpackedLength);
      case Mode::kEncrypt:
        if (tracing()) {
          trace::trace(settings, "decrypt block=%ld Laenge=%ld\n", block, payloadLength);
          dumpAtLevel2(payload.data(), payloadLength);
        }
        return crypto::decryptStage(settings, container, out, payload, unpackedLength, key);
      default: {
        if (tracing()) {
          trace::trace(settings, "decrypt block=%ld Laenge=%ld\n", block, payloadLength);
          dumpAtLevel2(payload.data(), payloadLength);
        }
        std::int32_t streamLength = 0;
        if (const auto rc =
                crypto::decryptStage(settings, container, stream, payload, streamLength, key);
            rc != ResultCode::kOk) {
          return rc;
        }
        if (tracing()) {
          trace::trace(settings, "extract block=%ld Laenge=%ld\n", block,
                       static_cast<long>(streamLength));
          dumpAtLevel2(stream.data(), streamLength);
        }
        return extractStage(settings, memory, out,
                            stream.first(static_cast<std::size_t>(streamLength)), unpackedLength);
      }
    }
  }

  // Runs the packed payload of the block at the front of puff3 (blockSize bytes with its piece
  // header) backwards through the stages of the Mode into puff1.
  ResultCode unpackBlock(Mode mode, std::uint32_t blockSize, const crypto::NormalisedKey& key,
                         std::int32_t& unpackedLength) const {
    const std::span<const std::uint8_t> payload =
        puff3Whole().subspan(state_.start3 + kPayloadOffset, blockSize - kPayloadOffset);
    return unpackStages(mode, state_.blockCounter, payload, puff2Room(), puff1Room(), key,
                        unpackedLength);
  }

  // Removes the taken block from the front of the received bytes. What lies behind it stays in
  // place: the start moves past the block, and appendToPuff3 moves the rest down once it needs the
  // room. The trace still reports the rest as shifted to the front, which is where it logically is.
  // A single 0x15 left behind the block (the end of a host transfer) is dropped.
  void removeTakenBlock(Mode mode, std::uint32_t blockSize) {
    const std::uint32_t before = state_.fill3;
    std::uint32_t rest = 0;
    if (before > blockSize) {
      rest = before - blockSize;
      if (rest == 1 && buffers_.puff3[state_.start3 + blockSize] == kToleratedByte) {
        rest = 0;
      } else {
        state_.start3 += blockSize;
        if (mode == Mode::kCompress && tracing()) {
          trace::trace(settings, "nach shift links puff3 alt=%ld neu=%ld\n",
                       static_cast<long>(before), static_cast<long>(rest));
        }
      }
    }
    state_.fill3 = rest;
    if (rest == 0) state_.start3 = 0;
  }

  // An offer to pack: a record's 4-byte length prefix (when `framed`) followed by `body`, as if
  // both stood in one buffer; a plain offer is `body` alone. Framing while copying into the
  // block saves copying every record once more. Traces dump plain offers only.
  struct Offer {
    const std::uint8_t* body = nullptr;
    bool framed = false;
  };

  static void copyOffer(std::uint8_t* to, const Offer& offer, std::int32_t length) {
    auto n = static_cast<std::size_t>(length);
    if (offer.framed) {
      common::storeBe32(to, static_cast<std::uint32_t>(length));
      to += container::kRecordPrefixSize;
      n -= container::kRecordPrefixSize;
    }
    if (n > 0) std::memcpy(to, offer.body, n);  // an empty record may come without a body
  }

  [[nodiscard]] bool fitsPuff3(std::int32_t length) const {
    return static_cast<std::int64_t>(settings.cryptBufferSize) - state_.fill3 > length;
  }

  // Appends an offer to the received bytes and joins what became complete of the front block.
  // Requires fitsPuff3(length), so after moving the received bytes to the start it always fits.
  ResultCode appendToPuff3(const std::uint8_t* input, std::int32_t length,
                           const char* traceFormat) {
    if (tracing()) {
      trace::trace(settings, traceFormat, static_cast<long>(state_.fill3),
                   static_cast<long>(length));
      dumpAtLevel2(input, length);
    }
    const std::uint64_t end = static_cast<std::uint64_t>(state_.start3) + state_.fill3;
    if (end + static_cast<std::uint64_t>(length) > settings.cryptBufferSize) {
      std::memmove(buffers_.puff3, buffers_.puff3 + state_.start3, state_.fill3);
      state_.start3 = 0;
    }
    std::memcpy(buffers_.puff3 + state_.start3 + state_.fill3, input,
                static_cast<std::size_t>(length));
    state_.fill3 += static_cast<std::uint32_t>(length);
    std::uint32_t unusedBlockSize = 0;
    return joinPieces(settings, puff3Whole(), state_.start3, state_.fill3,
                      static_cast<std::uint32_t>(state_.blockCounter), false, unusedBlockSize,
                      piecesJoined());
  }

  // What an offered input length asks of the engine: bytes to take, the end of the input (which
  // is noted), or nothing this time. An offer of 0 bytes is refused with 14.
  enum class OfferKind { kBytes, kEnd, kNone };

  ResultCode classifyOffer(std::int32_t n, OfferKind& kind) {
    if (n > 0) {
      kind = OfferKind::kBytes;
    } else if (n == kEndOfInput) {
      state_.endOfInput = true;
      kind = OfferKind::kEnd;
    } else if (n == 0) {
      return ResultCode::kInputTooShort;
    } else {
      kind = OfferKind::kNone;
    }
    return ResultCode::kOk;
  }

  ResultCode packStep(Mode mode, const Offer& input, std::int32_t& inputLength,
                      std::uint8_t*& output, std::int32_t& outputLength,
                      const crypto::NormalisedKey& key, bool& endReported) {
    if (state_.fill3 == 0) {
      if (state_.endOfInput) {
        outputLength = kEndOfData;
        endReported = true;
        return ResultCode::kOk;
      }
      const std::int32_t n = inputLength;
      OfferKind kind = OfferKind::kNone;
      if (const auto rc = classifyOffer(n, kind); rc != ResultCode::kOk) return rc;
      if (kind == OfferKind::kNone) return ResultCode::kOk;
      if (kind == OfferKind::kBytes) {
        const std::int64_t room =
            static_cast<std::int64_t>(settings.blockBufferSize) - state_.fill1;
        if (room > n) {
          if (tracing()) {
            trace::trace(settings, "puff1 neue daten vorn voll=%ld ein=%ld\n",
                         static_cast<long>(state_.fill1), static_cast<long>(n));
            dumpAtLevel2(input.body, n);
          }
          copyOffer(buffers_.puff1 + state_.fill1, input, n);
          state_.fill1 += n;
          inputLength = kTakenMarker;
          return ResultCode::kOk;
        }
        // The offer does not fit: the block is packed and the offer starts the next one.
      }
      if (const auto rc = packBlock(mode, key); rc != ResultCode::kOk) return rc;
      if (n > 0) {
        copyOffer(buffers_.puff1, input, n);
        state_.fill1 = n;
        inputLength = kTakenMarker;
      }
    }
    if (outputLength == kOutputRequest) {
      const std::span<std::uint8_t> piece =
          emitPiece(puff3Whole(), container.outputPieceSize,
                    static_cast<std::uint32_t>(state_.blockCounter), state_.cursor, state_.fill3);
      output = piece.data();
      outputLength = static_cast<std::int32_t>(piece.size());
    }
    return ResultCode::kOk;
  }

  // The input side of one unpacking pass: the offer is appended when it fits; otherwise, and at
  // the end of the input, the block at the front is taken: checked, handed to `runTaken` (which
  // gets its size), removed, and the offer appended behind the rest if it fits now.
  [[nodiscard]] bool takesBlock(std::int32_t n) const {
    return (n > 0 && !fitsPuff3(n)) || n == kEndOfInput;
  }

  template <typename RunTaken>
  ResultCode offerOrTake(Mode mode, const std::uint8_t* input, std::int32_t& inputLength,
                         bool& took, RunTaken&& runTaken) {
    took = false;
    const std::int32_t n = inputLength;
    OfferKind kind = OfferKind::kNone;
    if (const auto rc = classifyOffer(n, kind); rc != ResultCode::kOk) return rc;
    if (kind == OfferKind::kNone) return ResultCode::kOk;
    if (kind == OfferKind::kBytes && fitsPuff3(n)) {
      if (const auto rc = appendToPuff3(input, n, "puff3 neue daten vorn voll=%ld ein=%ld\n");
          rc != ResultCode::kOk) {
        return rc;
      }
      inputLength = kTakenMarker;
      return ResultCode::kOk;
    }
    // An offer that does not fit, or the end of the input: the block at the front is taken.

    state_.blockCounter += 1;
    std::uint32_t blockSize = 0;
    if (const auto rc = joinPieces(settings, puff3Whole(), state_.start3, state_.fill3,
                                   static_cast<std::uint32_t>(state_.blockCounter), true, blockSize,
                                   piecesJoined());
        rc != ResultCode::kOk) {
      return rc;
    }
    if (const auto rc = runTaken(blockSize); rc != ResultCode::kOk) return rc;
    removeTakenBlock(mode, blockSize);
    took = true;
    if (n > 0 && fitsPuff3(n)) {
      if (const auto rc = appendToPuff3(input, n, "puff3 neue daten hint voll=%ld ein=%ld\n");
          rc != ResultCode::kOk) {
        return rc;
      }
      inputLength = kTakenMarker;
    }
    return ResultCode::kOk;
  }

  ResultCode unpackStep(Mode mode, const std::uint8_t* input, std::int32_t& inputLength,
                        std::uint8_t*& output, std::int32_t& outputLength,
                        const crypto::NormalisedKey& key, bool& endReported) {
    // Blocks that unpack to nothing are skipped within one call, so the loop runs until a block
    // with data is in puff1, the offer is taken or refused, or the data has ended.
    while (state_.fill1 == 0) {
      if (state_.endOfInput && state_.fill3 == 0) {
        outputLength = kEndOfData;
        endReported = true;
        return ResultCode::kOk;
      }
      std::int32_t unpacked = 0;
      bool took = false;
      if (const auto rc = offerOrTake(
              mode, input, inputLength, took,
              [&](std::uint32_t blockSize) { return unpackBlock(mode, blockSize, key, unpacked); });
          rc != ResultCode::kOk || !took) {
        return rc;
      }
      state_.fill1 = unpacked;
    }
    if (outputLength == kOutputRequest) {
      output = buffers_.puff1;
      outputLength = state_.fill1;
      state_.fill1 = 0;
    }
    return ResultCode::kOk;
  }

  // The worker path. Blocks are submitted at exactly the moments at which the engine without
  // workers runs them through the stages, and written strictly in block order, so bytes and codes
  // do not depend on which worker finishes first. With several workers a writer thread writes
  // each finished block as soon as it is done, so output keeps flowing while the driver's thread
  // waits for input (a slow pipe); with one worker (unpacking) nothing runs beside the driver's
  // thread, and the engine hands each block's output bytes out whole through its usual protocol.
  struct WorkerRun {
    bool planned = false;  // planWorkers chose the worker path for this run
    int workers = 0;
    WorkerPlan plan;
    // Read by the workers, written only while none runs.
    Mode mode = modeOf(0);
    const crypto::NormalisedKey* key = nullptr;
    std::uint32_t nextSubmit = 1;  // number of the next block to submit (packing: being filled)
    BlockSlot* filling = nullptr;  // packing: the claimed slot of nextSubmit, found once per block
    // One worker: the lowest block not yet handed out, and the one handed out by the last call.
    std::uint32_t front = 1;
    BlockSlot* handedOut = nullptr;
    // A failure found on the driver's side (joining, taking a block). It comes behind every block
    // submitted before it, so it ends the run once they are written, unless one of them fails.
    ResultCode deferred = ResultCode::kOk;
  };

  // The writer thread's side, guarded by the workers' lock.
  struct WriterState {
    platform::Thread thread;
    bool running = false;       // the thread was started and not yet joined (driver's side)
    std::uint32_t written = 0;  // blocks written so far (1..written)
    ResultCode failure = ResultCode::kOk;  // the block failure or write failure that stopped it
    // Set with failure, so that the driver's thread can look for one at every record without
    // taking the lock.
    std::atomic<bool> failed{false};
    bool stop = false;
    std::condition_variable progress;  // a block was written, or the writer stopped
  };

  [[nodiscard]] bool threaded() const { return workers_.workers > 1; }

  void runBlock(BlockSlot& slot, WorkerScratch& scratch) const {
    const WorkerRun& run = workers_;
    if (scratch.stream == nullptr && run.mode != Mode::kCompress && run.mode != Mode::kEncrypt) {
      scratch.stream = static_cast<std::uint8_t*>(
          pool::poolAlloc(memory, static_cast<std::int32_t>(settings.packedBufferSize)));
      if (scratch.stream == nullptr) {
        slot.rc = ResultCode::kBzMemError;
        return;
      }
    }
    const std::span<std::uint8_t> stream{scratch.stream,
                                         scratch.stream == nullptr ? 0 : settings.packedBufferSize};
    const std::span<std::uint8_t> block{slot.block, settings.blockBufferSize};
    const std::span<std::uint8_t> packed{slot.packed, settings.cryptBufferSize};
    const auto input = static_cast<std::size_t>(slot.inputLength);
    std::int32_t length = 0;
    if (run.plan.direction == EngineDirection::kPack) {
      slot.rc = packStages(run.mode, block.first(input), stream, packed.subspan(kPayloadOffset),
                           *run.key, &slot.time, length);
    } else {
      slot.rc = unpackStages(run.mode, static_cast<std::int32_t>(slot.number), packed.first(input),
                             stream, block, *run.key, length);
      if (slot.rc == ResultCode::kOk && length > 0 && run.plan.finisher != nullptr) {
        std::uint32_t finished = 0;
        slot.rc = run.plan.finisher(block.first(static_cast<std::size_t>(length)), finished,
                                    run.plan.finisherContext);
        length = static_cast<std::int32_t>(finished);
      }
    }
    slot.outputLength = length;
  }

  // Writes one finished block: a packed block piece by piece, an unpacked one whole.
  ResultCode writeBlock(BlockSlot& slot) const {
    const WorkerPlan& plan = workers_.plan;
    if (plan.direction == EngineDirection::kUnpack) {
      if (slot.outputLength == 0) return ResultCode::kOk;
      return plan.sink({slot.block, static_cast<std::size_t>(slot.outputLength)}, plan.sinkContext);
    }
    PieceCursor cursor{0, static_cast<std::uint32_t>(slot.outputLength)};
    const std::int32_t pieceSize = container.outputPieceSize;
    std::uint32_t unusedFill = 0;
    do {
      const std::span<std::uint8_t> piece = emitPiece({slot.packed, settings.cryptBufferSize},
                                                      pieceSize, slot.number, cursor, unusedFill);
      if (const auto rc = plan.sink(piece, plan.sinkContext); rc != ResultCode::kOk) return rc;
    } while (cursor.payloadLength != 0);
    return ResultCode::kOk;
  }

  void writeBlocks() {
    std::unique_lock guard(blockWorkers_.lock);
    for (;;) {
      BlockSlot& slot = slotOf(blockWorkers_, writer_.written + 1);
      blockWorkers_.done.wait(guard,
                              [&] { return writer_.stop || slot.state == SlotState::kDone; });
      if (writer_.stop) return;
      guard.unlock();
      const ResultCode rc = slot.rc != ResultCode::kOk ? slot.rc : writeBlock(slot);
      guard.lock();
      if (rc != ResultCode::kOk) {
        writer_.failure = rc;
        writer_.failed.store(true, std::memory_order_release);
        writer_.progress.notify_all();
        return;
      }
      slot.state = SlotState::kFree;
      writer_.written += 1;
      writer_.progress.notify_all();
    }
  }

  void stopWriter() {
    if (!writer_.running) return;
    {
      const std::lock_guard guard(blockWorkers_.lock);
      writer_.stop = true;
    }
    blockWorkers_.done.notify_all();
    platform::current().joinThread(writer_.thread);
    writer_.running = false;
  }

  // With several workers: the slots and the writer thread. false when the system refuses the
  // writer; the workers are then stopped again.
  bool startWriting() {
    startWorkers(blockWorkers_, workers_.workers, runBlockJob, this);
    writer_.written = 0;
    writer_.failure = ResultCode::kOk;
    writer_.failed.store(false, std::memory_order_relaxed);
    writer_.stop = false;
    writer_.running = platform::current().startThread(&writer_.thread, writerMain, this);
    if (!writer_.running) stopWorkers(blockWorkers_);
    return writer_.running;
  }

  // Waits until the writer has written every block submitted so far, or failed. Returns its
  // failure.
  ResultCode drainWriter() {
    std::unique_lock guard(blockWorkers_.lock);
    writer_.progress.wait(guard, [this] {
      return writer_.failure != ResultCode::kOk || writer_.written + 1 == workers_.nextSubmit;
    });
    return writer_.failure;
  }

  ResultCode writerFailure() {
    if (!writer_.failed.load(std::memory_order_acquire)) return ResultCode::kOk;
    const std::lock_guard guard(blockWorkers_.lock);
    return writer_.failure;
  }

  // Claims the slot of the next block and returns it. With a writer it waits until the writer
  // has freed it. nullptr with `rc` 0: one worker, whose slot is still handed out; otherwise `rc`
  // is the writer's failure or the failure to make the slot's buffers.
  BlockSlot* claimNext(ResultCode& rc) {
    BlockSlot& slot = slotOf(blockWorkers_, workers_.nextSubmit);
    if (threaded()) {
      std::unique_lock guard(blockWorkers_.lock);
      writer_.progress.wait(guard, [&] {
        return writer_.failure != ResultCode::kOk || slot.state == SlotState::kFree;
      });
      rc = writer_.failure;
      if (rc != ResultCode::kOk) return nullptr;
    }
    if (!claimSlot(blockWorkers_, slot, rc)) return nullptr;
    slot.inputLength = 0;
    return &slot;
  }

  void submitNext(BlockSlot& slot) {
    slot.number = workers_.nextSubmit;
    submitSlot(blockWorkers_, slot);
    workers_.nextSubmit += 1;
  }

  void submitFilled(BlockSlot& slot) {
    // One clock reading per block, on this thread and in block order, as the engine without
    // workers reads it when it encrypts the block.
    if (workers_.mode != Mode::kCompress) slot.time = crypto::readBlockTime();
    submitNext(slot);
    workers_.filling = nullptr;
  }

  // Packing: the slot the offers go to, claimed at a block's first offer.
  BlockSlot* fillingSlot(ResultCode& rc) {
    if (workers_.filling == nullptr) workers_.filling = claimNext(rc);
    return workers_.filling;
  }

  // The end of the data with a writer: every block written, or the first failure.
  ResultCode finishWriting(std::int32_t& outputLength, bool& endReported) {
    if (const auto rc = drainWriter(); rc != ResultCode::kOk) return rc;
    outputLength = kEndOfData;
    endReported = true;
    return ResultCode::kOk;
  }

  ResultCode workerPackStep(const Offer& input, std::int32_t& inputLength,
                            std::int32_t& outputLength, bool& endReported) {
    WorkerRun& run = workers_;
    if (const auto rc = writerFailure(); rc != ResultCode::kOk) return rc;
    const std::int32_t n = inputLength;
    if (n > 0) {
      if (run.filling != nullptr) {
        BlockSlot& slot = *run.filling;
        // A full block goes to the workers; the offer starts the next one.
        if (static_cast<std::int64_t>(settings.blockBufferSize) - slot.inputLength <= n) {
          submitFilled(slot);
        }
      }
      ResultCode rc = ResultCode::kOk;
      BlockSlot* const slot = fillingSlot(rc);
      if (slot == nullptr) return rc;
      copyOffer(slot->block + slot->inputLength, input, n);
      slot->inputLength += n;
      inputLength = kTakenMarker;
    } else if (n == kEndOfInput) {
      // The last block, also the empty block of an empty input.
      if (!state_.endOfInput) {
        ResultCode rc = ResultCode::kOk;
        BlockSlot* const slot = fillingSlot(rc);
        if (slot == nullptr) return rc;
        state_.endOfInput = true;
        submitFilled(*slot);
      }
      if (outputLength == kOutputRequest) return finishWriting(outputLength, endReported);
    } else if (n == 0) {
      return ResultCode::kInputTooShort;
    }
    return ResultCode::kOk;
  }

  // The input side of unpacking, exactly as without workers (the same appends, joins and takes at
  // the same moments), except that a taken block goes to a slot instead of through the stages.
  ResultCode takeUnpackInput(Mode mode, const std::uint8_t* input, std::int32_t& inputLength) {
    for (;;) {
      if (state_.endOfInput && state_.fill3 == 0) return ResultCode::kOk;
      // One worker: the offer waits while the slot's block is still handed out.
      if (ResultCode rc = ResultCode::kOk; takesBlock(inputLength) && claimNext(rc) == nullptr) {
        return rc;
      }
      bool took = false;
      if (const auto rc = offerOrTake(
              mode, input, inputLength, took,
              [&](std::uint32_t blockSize) {
                BlockSlot& slot = slotOf(blockWorkers_, workers_.nextSubmit);
                const std::uint32_t length = blockSize - kPayloadOffset;
                std::memcpy(slot.packed, buffers_.puff3 + state_.start3 + kPayloadOffset, length);
                slot.inputLength = static_cast<std::int32_t>(length);
                submitNext(slot);
                return ResultCode::kOk;
              });
          rc != ResultCode::kOk || !took) {
        return rc;
      }
    }
  }

  // One worker: hands out the output bytes of the next block, whole.
  ResultCode handOutBlock(std::uint8_t*& output, std::int32_t& outputLength, bool& endReported) {
    WorkerRun& run = workers_;
    while (run.front < run.nextSubmit) {
      BlockSlot& slot = slotOf(blockWorkers_, run.front);
      if (slot.rc != ResultCode::kOk) return slot.rc;
      run.front += 1;
      if (slot.outputLength == 0) {  // a block of nothing: on to the next
        releaseSlot(blockWorkers_, slot);
        continue;
      }
      output = slot.block;
      outputLength = slot.outputLength;
      run.handedOut = &slot;
      return ResultCode::kOk;
    }
    if (run.deferred != ResultCode::kOk) return run.deferred;
    if (state_.endOfInput && state_.fill3 == 0) {
      outputLength = kEndOfData;
      endReported = true;
    }
    return ResultCode::kOk;
  }

  ResultCode workerUnpackStep(Mode mode, const std::uint8_t* input, std::int32_t& inputLength,
                              std::uint8_t*& output, std::int32_t& outputLength,
                              bool& endReported) {
    WorkerRun& run = workers_;
    if (run.handedOut != nullptr) releaseSlot(blockWorkers_, *run.handedOut);
    run.handedOut = nullptr;
    if (inputLength == 0) return ResultCode::kInputTooShort;
    if (run.deferred == ResultCode::kOk) run.deferred = takeUnpackInput(mode, input, inputLength);
    if (outputLength != kOutputRequest) return ResultCode::kOk;
    if (!threaded()) return handOutBlock(output, outputLength, endReported);
    if (run.deferred != ResultCode::kOk) {
      if (const auto rc = drainWriter(); rc != ResultCode::kOk) return rc;
      return run.deferred;
    }
    if (state_.endOfInput && state_.fill3 == 0) return finishWriting(outputLength, endReported);
    return ResultCode::kOk;
  }

  ResultCode workerStep(EngineDirection direction, Mode mode, const Offer& input,
                        std::int32_t& inputLength, std::uint8_t*& output,
                        std::int32_t& outputLength, const crypto::NormalisedKey& key,
                        bool& endReported) {
    // No block runs before the first step, so the workers find these set.
    if (workers_.key == nullptr) {
      workers_.mode = mode;
      workers_.key = &key;
    }
    if (!workersStarted(blockWorkers_))
      startWorkers(blockWorkers_, workers_.workers, runBlockJob, this);
    return direction == EngineDirection::kPack
               ? workerPackStep(input, inputLength, outputLength, endReported)
               : workerUnpackStep(mode, input.body, inputLength, output, outputLength, endReported);
  }

  void endWorkerRun() {
    stopWriter();
    stopWorkers(blockWorkers_);
    workers_ = WorkerRun{};
  }

  // Every failure leaves the engine without buffers and the key wiped; a wrong key first costs
  // the pause.
  ResultCode failWith(ResultCode rc) {
    if (rc == ResultCode::kKeyWrong) waitSeconds(kWrongKeyPauseSeconds);
    (void)releaseBuffers();
    return rc;
  }

  [[nodiscard]] const EngineBuffers& engineBuffers() const { return buffers_; }

  ResultCode receiveOnly(const std::uint8_t* input, std::int32_t& inputLength,
                         ReceivedTotals& totals, bool& ended) {
    if (!state_.buffersReady && setupBuffers(0) != ResultCode::kOk) {
      return failWith(ResultCode::kBzMemError);
    }
    counting_ = &totals;
    bool took = false;
    ResultCode rc = ResultCode::kOk;
    if (!(state_.endOfInput && state_.fill3 == 0)) {
      rc = offerOrTake(Mode::kBoth, input, inputLength, took, [&](std::uint32_t blockSize) {
        totals.blocks = static_cast<std::uint32_t>(state_.blockCounter);
        totals.pieces += 1 + static_cast<std::uint64_t>(totals.frontPieces);
        totals.largestBlock = std::max(totals.largestBlock, blockSize - kPieceHeaderSize);
        totals.frontPieces = 0;
        return ResultCode::kOk;
      });
    }
    counting_ = nullptr;
    if (rc != ResultCode::kOk) return failWith(rc);
    ended = state_.endOfInput && state_.fill3 == 0;
    return ResultCode::kOk;
  }

  ResultCode engineStep(EngineDirection direction, Mode mode, const Offer& input,
                        std::int32_t& inputLength, std::uint8_t*& output,
                        std::int32_t& outputLength, const crypto::NormalisedKey& key) {
    if (direction != EngineDirection::kPack && direction != EngineDirection::kUnpack)
      return failWith(ResultCode::kWrongFunction);
    if (static_cast<std::int64_t>(inputLength) > settings.recordBufferSize) {
      return failWith(ResultCode::kInputTooLong);
    }
    // An offer that cannot fit even an empty block would never be taken; only settings with a
    // record buffer as large as the block buffer allow it.
    if (direction == EngineDirection::kPack &&
        static_cast<std::int64_t>(inputLength) >= settings.blockBufferSize) {
      return failWith(ResultCode::kInputTooLong);
    }
    if (!state_.buffersReady && setupBuffers(0) != ResultCode::kOk) {
      return failWith(ResultCode::kBzMemError);
    }

    std::int32_t in = inputLength;
    std::int32_t out = outputLength;
    std::uint8_t* handedOut = output;
    bool endReported = false;
    ResultCode rc = ResultCode::kOk;
    if (workers_.planned && workers_.plan.direction == direction) {
      rc = workerStep(direction, mode, input, in, handedOut, out, key, endReported);
    } else {
      rc = direction == EngineDirection::kPack
               ? packStep(mode, input, in, handedOut, out, key, endReported)
               : unpackStep(mode, input.body, in, handedOut, out, key, endReported);
    }
    if (rc != ResultCode::kOk) return failWith(rc);

    inputLength = in;
    outputLength = out;
    output = handedOut;
    if (endReported) (void)releaseBuffers();
    return ResultCode::kOk;
  }

  ResultCode blockEngine(EngineDirection direction, Mode mode, const std::uint8_t* input,
                         std::int32_t& inputLength, std::uint8_t*& output,
                         std::int32_t& outputLength, const crypto::NormalisedKey& key) {
    return engineStep(direction, mode, Offer{input, false}, inputLength, output, outputLength, key);
  }

  ResultCode blockEngineRecord(Mode mode, const std::uint8_t* record, std::int32_t& inputLength,
                               std::uint8_t*& output, std::int32_t& outputLength,
                               const crypto::NormalisedKey& key) {
    return engineStep(EngineDirection::kPack, mode, Offer{record, inputLength > 0}, inputLength,
                      output, outputLength, key);
  }

  ResultCode setupBuffers(std::int32_t headerLength) {
    state_.endOfInput = false;
    state_.fill1 = 0;
    state_.fill3 = 0;
    state_.start3 = 0;
    clearPendingBlock();
    if (state_.buffersReady) return ResultCode::kOk;

    buffers_ = EngineBuffers{};
    state_.blockCounter = 0;
    // The pool counts in signed 32-bit sizes; a larger buffer counts as an allocation failure.
    auto obtain = [this](std::uint8_t*& buffer, std::uint64_t size) {
      if (size > static_cast<std::uint64_t>(INT32_MAX)) return false;
      buffer = static_cast<std::uint8_t*>(pool::poolAlloc(memory, static_cast<std::int32_t>(size)));
      return buffer != nullptr;
    };
    const bool obtained =
        obtain(buffers_.puff1, settings.blockBufferSize) &&
        obtain(buffers_.puff2, settings.packedBufferSize) &&
        obtain(buffers_.puff3, settings.cryptBufferSize) &&
        obtain(buffers_.recordBuffer,
               static_cast<std::uint64_t>(settings.recordBufferSize) + kRecordBufferSlack) &&
        (headerLength < 1 ||
         obtain(buffers_.headerBuffer, static_cast<std::uint64_t>(headerLength)));
    if (!obtained) {
      (void)releaseBuffers();
      return ResultCode::kBzMemError;
    }
    if (headerLength >= 1) buffers_.headerLength = headerLength;
    state_.buffersReady = true;
    return ResultCode::kOk;
  }

  ResultCode releaseBuffers() {
    // The workers read the key: they end before it is wiped.
    endWorkerRun();
    auto& key = container.key;
    std::fill_n(key.begin(), container::kMaxKeyLength, std::uint8_t{0});
    pool::poolFree(memory, buffers_.puff1);
    pool::poolFree(memory, buffers_.puff2);
    pool::poolFree(memory, buffers_.puff3);
    pool::poolFree(memory, buffers_.recordBuffer);
    pool::poolFree(memory, buffers_.headerBuffer);
    buffers_ = EngineBuffers{};
    clearPendingBlock();
    const bool endOfInput = state_.endOfInput;  // cleared by the next setupBuffers instead
    state_ = EngineState{};
    state_.endOfInput = endOfInput;
    return ResultCode::kOk;
  }

  // The most blocks that packing `inputBytes` can fill: each input byte becomes at most 5 block
  // bytes (an empty line is a length prefix and its line-end byte), and every block but the
  // last is packed only when the next record, at most recordBufferSize + 4 bytes, no longer fits.
  [[nodiscard]] std::int64_t blocksAtMost(std::int64_t inputBytes) const {
    const std::int64_t usable = static_cast<std::int64_t>(settings.blockBufferSize) - 1 -
                                static_cast<std::int64_t>(settings.recordBufferSize) - 4;
    if (usable <= 0) return kMaxWorkers;
    return 1 + (5 * inputBytes + 5) / usable;
  }

  [[nodiscard]] int resolvedWorkerCount() const {
    int count = settings.workerCount;
    if (count == 0) {
      const auto cpus = platform::current().cpuCount;
      count = cpus != nullptr ? cpus() : 1;
    }
    return std::clamp(count, 1, kMaxWorkers);
  }

  void planWorkers(const WorkerPlan& plan) {
    endWorkerRun();
    // A trace describes the single-threaded exchange, one record per call.
    if (settings::traceSwitchOn(settings) ||
        (plan.direction != EngineDirection::kPack && plan.direction != EngineDirection::kUnpack))
      return;
    int workers = resolvedWorkerCount();
    // A worker without a block to pack only costs its start and its buffers: a small file packs
    // fastest without workers.
    if (plan.direction == EngineDirection::kPack && plan.inputBytes >= 0) {
      workers = static_cast<int>(std::min<std::int64_t>(workers, blocksAtMost(plan.inputBytes)));
    }
    // Packing on one worker is the engine without workers; unpacking there still gains from
    // handing out whole blocks of output bytes instead of one record per call.
    if (plan.direction == EngineDirection::kPack && workers < 2) return;
    if (workers > 1 && plan.sink == nullptr) return;
    workers_.planned = true;
    workers_.workers = workers;
    workers_.plan = plan;
    // Without a writer thread the driver's thread writes: packing then runs without workers,
    // unpacking with the one on the driver's thread. The bytes are the same either way.
    if (workers > 1 && !startWriting()) {
      workers_.workers = 1;
      if (plan.direction == EngineDirection::kPack) workers_ = WorkerRun{};
    }
  }

  [[nodiscard]] bool handsOutFinishedBlocks() const {
    return workers_.planned && workers_.plan.direction == EngineDirection::kUnpack;
  }

  [[nodiscard]] bool engineWritesOutput() const { return workers_.planned && threaded(); }

  ResultCode settleWorkers(ResultCode rc) {
    if (!workersStarted(blockWorkers_)) return rc;
    ResultCode first = ResultCode::kOk;
    if (threaded()) {
      first = drainWriter();
    } else {
      for (std::uint32_t number = workers_.front; number < workers_.nextSubmit; ++number) {
        const BlockSlot& slot = slotOf(blockWorkers_, number);
        if (slot.state == SlotState::kDone && slot.rc != ResultCode::kOk) {
          first = slot.rc;
          break;
        }
      }
    }
    if (first == ResultCode::kOk) return rc;
    if (first == ResultCode::kKeyWrong) waitSeconds(kWrongKeyPauseSeconds);
    return first;
  }

  void reset() {
    (void)releaseBuffers();
    state_ = EngineState{};
  }

  const settings::RunSettings& settings;
  pool::Pool& memory;
  container::ContainerState& container;
  EngineState state_;
  EngineBuffers buffers_;
  WorkerRun workers_;
  BlockWorkers blockWorkers_;
  WriterState writer_;
  ReceivedTotals* counting_ = nullptr;  // set while receiveOnly runs
};

BlockEngine::BlockEngine(const settings::RunSettings& settings, pool::Pool& pool,
                         container::ContainerState& container)
    : impl_(std::make_unique<Impl>(settings, pool, container)) {}

BlockEngine::~BlockEngine() = default;

const settings::RunSettings& BlockEngine::settings() const { return impl_->settings; }
pool::Pool& BlockEngine::pool() const { return impl_->memory; }
container::ContainerState& BlockEngine::container() const { return impl_->container; }
const EngineBuffers& BlockEngine::engineBuffers() const { return impl_->engineBuffers(); }

ResultCode BlockEngine::blockEngine(EngineDirection direction, Mode mode, const std::uint8_t* input,
                                    std::int32_t& inputLength, std::uint8_t*& output,
                                    std::int32_t& outputLength, const crypto::NormalisedKey& key) {
  return impl_->blockEngine(direction, mode, input, inputLength, output, outputLength, key);
}

ResultCode BlockEngine::blockEngineRecord(Mode mode, const std::uint8_t* record,
                                          std::int32_t& inputLength, std::uint8_t*& output,
                                          std::int32_t& outputLength,
                                          const crypto::NormalisedKey& key) {
  return impl_->blockEngineRecord(mode, record, inputLength, output, outputLength, key);
}

ResultCode BlockEngine::receiveOnly(const std::uint8_t* input, std::int32_t& inputLength,
                                    ReceivedTotals& totals, bool& ended) {
  return impl_->receiveOnly(input, inputLength, totals, ended);
}

ResultCode BlockEngine::setupBuffers(std::int32_t headerLength) {
  return impl_->setupBuffers(headerLength);
}
ResultCode BlockEngine::releaseBuffers() { return impl_->releaseBuffers(); }
int BlockEngine::resolvedWorkerCount() const { return impl_->resolvedWorkerCount(); }
void BlockEngine::planWorkers(const WorkerPlan& plan) { impl_->planWorkers(plan); }
bool BlockEngine::engineWritesOutput() const { return impl_->engineWritesOutput(); }
bool BlockEngine::handsOutFinishedBlocks() const { return impl_->handsOutFinishedBlocks(); }
ResultCode BlockEngine::settleWorkers(ResultCode rc) { return impl_->settleWorkers(rc); }
void BlockEngine::reset() { impl_->reset(); }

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

}  // namespace pipeline
