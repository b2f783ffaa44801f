// The block engine: collects offered bytes into blocks, runs each block through the stages
// its Mode selects and hands the packed block out piece by piece; when unpacking it joins
// the pieces, runs the block backwards and hands the unpacked block out whole. Each job owns
// one, with its five buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "container/container_state.h"
#include "crypto/encryption_layer.h"
#include "pool/pool.h"
#include "result/result_code.h"
#include "settings/run_settings.h"

namespace pipeline {

using result::ResultCode;

inline constexpr std::int32_t kTakenMarker = -1;    // input length: the offer was taken
inline constexpr std::int32_t kOutputRequest = -1;  // output length passed in: output wanted
inline constexpr std::int32_t kEndOfInput = -2;     // input length: no more input will come
inline constexpr std::int32_t kEndOfData = -2;      // output length returned: stream finished

struct EngineBuffers {
  std::uint8_t* puff1 = nullptr;         // blockBufferSize: block collected / block unpacked
  std::uint8_t* puff2 = nullptr;         // packedBufferSize: bzip2 stream next to encryption
  std::uint8_t* puff3 = nullptr;         // cryptBufferSize: packed payload / received pieces
  std::uint8_t* recordBuffer = nullptr;  // recordBufferSize + 16: used by bb_data
  std::uint8_t* headerBuffer = nullptr;  // exactly the header's length, packing only
  std::int32_t headerLength = 0;
};

// Unpacking with block workers: turns a block's unpacked data in place into the bytes that go to
// the output and stores their count in `length`. Runs on a worker's thread.
using BlockFinisher = ResultCode (*)(std::span<std::uint8_t> block, std::uint32_t& length,
                                     const void* context);

// Where the engine writes finished output itself when several workers run.
using OutputSink = ResultCode (*)(std::span<const std::uint8_t> bytes, void* context);

struct WorkerPlan {
  container::EngineDirection direction = container::EngineDirection::kNone;
  BlockFinisher finisher = nullptr;  // unpacking a record stream; nullptr: bytes as they are
  const void* finisherContext = nullptr;
  OutputSink sink = nullptr;  // required for more than one worker
  void* sinkContext = nullptr;
  std::int64_t inputBytes = -1;  // packing: the input's size when known beforehand, else -1
};

// The totals of a data section that BlockEngine::receiveOnly has walked.
struct ReceivedTotals {
  std::uint32_t blocks = 0;
  std::uint64_t pieces = 0;
  std::uint32_t largestBlock = 0;  // longest packed payload of one block, in bytes
  std::uint32_t frontPieces = 0;   // pieces joined so far to the front block's first piece
};

// The engine of one job: its state, its five buffers, its block workers and its writer thread.
// It reads the job's settings, takes its memory from the job's pool and shares the container
// state with the header operations and bb_data.
class BlockEngine {
 public:
  BlockEngine(const settings::RunSettings& settings, pool::Pool& pool,
              container::ContainerState& container);
  // Stops the workers and gives the buffers back.
  ~BlockEngine();
  BlockEngine(const BlockEngine&) = delete;
  BlockEngine& operator=(const BlockEngine&) = delete;
  BlockEngine(BlockEngine&&) = delete;
  BlockEngine& operator=(BlockEngine&&) = delete;

  [[nodiscard]] const settings::RunSettings& settings() const;
  [[nodiscard]] pool::Pool& pool() const;
  [[nodiscard]] container::ContainerState& container() const;

  // The buffer set of the run (all null while it does not exist).
  [[nodiscard]] const EngineBuffers& engineBuffers() const;

  // One step of the engine; see the module comment. `direction` kPack packs, kUnpack unpacks,
  // any other value gives 6; `mode` kCompress compresses only, kEncrypt encrypts only, any other
  // letter does both. inputLength: n > 0
  // offers n bytes, -2 ends the input, -1 offers nothing; on return -1 when taken, unchanged
  // when not. outputLength: -1 requests output; on return the bytes at `output` (valid until
  // the next call), -1 for none yet, -2 at the end of the data. On a non-zero code both lengths
  // are left as given, the buffers are released and the key is wiped.
  ResultCode blockEngine(container::EngineDirection direction, container::Mode mode,
                         const std::uint8_t* input, std::int32_t& inputLength,
                         std::uint8_t*& output, std::int32_t& outputLength,
                         const crypto::NormalisedKey& key);

  // blockEngine packing one record without its frame: inputLength n > 0 offers the record's
  // n - 4 bytes at `record` behind its length prefix (n), as if the framed record were offered.
  // Not for traced runs, whose dumps show the framed offer.
  ResultCode blockEngineRecord(container::Mode mode, const std::uint8_t* record,
                               std::int32_t& inputLength, std::uint8_t*& output,
                               std::int32_t& outputLength, const crypto::NormalisedKey& key);

  // A listing's walk, which runs no stage: receives the offer exactly as unpacking does, with
  // the same joins, takes and verdicts, and counts each taken block into `totals` instead of
  // unpacking it. inputLength as for blockEngine; `ended` turns true once the end of the input
  // has been offered and every received block is taken. Prints none of unpacking's receiving
  // traces (the joins' own traces stay). Creates the buffers on the first call; on a non-zero
  // code they are released.
  ResultCode receiveOnly(const std::uint8_t* input, std::int32_t& inputLength,
                         ReceivedTotals& totals, bool& ended);

  // Creates the buffer set (once per run) and clears the fills and bb_data's pending block.
  // headerLength >= 1 also creates the header buffer. Returns kOk, or kBzMemError (-3) when an
  // allocation failed; the buffers obtained until then are given back.
  ResultCode setupBuffers(std::int32_t headerLength);

  // Gives the buffer set back, wipes the key in the container state and clears the engine
  // state. Safe to call at any time, any number of times. Returns kOk.
  ResultCode releaseBuffers();

  // The number of block workers the settings ask for: -tj, with 0 the CPUs this process may
  // run on; 1..64.
  [[nodiscard]] int resolvedWorkerCount() const;

  // Chooses, for the run that has just set up its buffers, whether the engine hands the blocks
  // to workers: not while a trace switch is on (the traces describe the single-threaded
  // exchange), not when packing with one worker, nor with more workers than the input of known
  // size can fill blocks. With several workers the engine writes every
  // finished block through the sink itself, in block order, and bb_data hands nothing out;
  // unpacking with one worker hands out each block's output bytes whole. Holds until
  // releaseBuffers.
  void planWorkers(const WorkerPlan& plan);

  // true while the engine writes the output itself: nothing else may touch the output stream.
  [[nodiscard]] bool engineWritesOutput() const;

  // true when bb_data's output this run is finished output bytes, whole blocks of them.
  [[nodiscard]] bool handsOutFinishedBlocks() const;

  // A run that fails outside the engine (reading, writing, a record too long) has its code
  // replaced by the failure of the lowest block already submitted to a worker, if one failed:
  // without workers that block would have failed first. Waits for those blocks.
  ResultCode settleWorkers(ResultCode rc);

  // Releases the buffers and clears every engine field, the end-of-input flag included, as a
  // new engine has them.
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Pauses `seconds` seconds by the system clock (between seconds - 1 and seconds).
void waitSeconds(std::int32_t seconds);

}  // namespace pipeline
