// The block workers: threads that run whole blocks through their stages while the driver's
// thread goes on reading, cutting and joining. Each block in flight lives in a slot of its own;
// a block of number b always uses slot (b - 1) mod slotCount, so the slots form a ring in block
// order and the driver hands results out in that order whatever order the workers finish in.
// With one worker no thread is started: a block runs on the driver's thread when submitted.
// A thread the system refuses is no failure of the data: the run goes on with the threads it
// has, and when it has none, the driver's thread runs each block itself as it submits it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "crypto/encryption_layer.h"
#include "platform/platform.h"
#include "pool/pool.h"
#include "result/result_code.h"
#include "settings/run_settings.h"

namespace pipeline {

using result::ResultCode;

inline constexpr int kMaxWorkers = 64;
inline constexpr int kSlotsPerWorker = 2;  // at most two blocks in flight per worker
inline constexpr std::size_t kMaxSlots = std::size_t{kMaxWorkers} * kSlotsPerWorker;

enum class SlotState : std::uint8_t {
  kFree,     // ready for the next block of its ring position
  kFilling,  // the driver is putting a block into it
  kQueued,   // waiting for a worker
  kRunning,  // a worker has it
  kDone,     // result ready for the driver
};

struct BlockSlot {
  SlotState state = SlotState::kFree;  // guarded by the workers' lock
  // Filled by the driver before submitting; read by the worker.
  std::uint32_t number = 0;      // block number
  std::int32_t inputLength = 0;  // bytes of the block's input in its buffer
  crypto::BlockTime time;        // packing with a key: the block's time stamp
  // Buffers from the pool, blockBufferSize and cryptBufferSize bytes: packing collects the
  // block into `block` and the worker writes the packed payload into `packed` behind room for
  // the first piece header; unpacking copies the joined payload into `packed` and the worker
  // writes the output bytes into `block`.
  std::uint8_t* block = nullptr;
  std::uint8_t* packed = nullptr;
  // Written by the worker.
  ResultCode rc = ResultCode::kOk;
  std::int32_t outputLength = 0;
};

// Per-worker memory that outlives a block: the bzip2 stream between the two stages of Mode B.
struct WorkerScratch {
  std::uint8_t* stream = nullptr;  // packedBufferSize bytes from the pool, made on first use
};

using BlockJob = void (*)(BlockSlot& slot, WorkerScratch& scratch, const void* context);

struct BlockWorkers;

// What a worker thread is started with.
struct WorkerStart {
  BlockWorkers* pool = nullptr;
  std::size_t index = 0;  // its scratch
};

// Fixed arrays, so that starting and running the workers allocates nothing beyond the slots'
// pooled buffers.
struct BlockWorkers {
  BlockWorkers(const settings::RunSettings& runSettings, pool::Pool& memoryPool)
      : settings(runSettings), memory(memoryPool) {}
  // The job's buffer sizes, and the pool its slots' buffers come from.
  const settings::RunSettings& settings;
  pool::Pool& memory;
  std::array<BlockSlot, kMaxSlots> slots{};
  std::size_t slotCount = 0;  // slots in use; 0 while not started
  std::array<platform::Thread, kMaxWorkers> threads{};
  std::array<WorkerStart, kMaxWorkers> starts{};
  std::size_t threadCount = 0;  // threads started so far, as blocks wait for them
  std::size_t threadLimit = 0;  // the worker count with more than one worker, else 0
  bool threadRefused = false;   // the system refused one: no further thread is tried
  std::size_t idle = 0;         // threads waiting for a slot
  std::array<WorkerScratch, kMaxWorkers> scratch{};  // one per worker (the inline one's too)
  // Queued slot indices in submission order, a ring: at most every slot waits at once.
  std::array<std::uint32_t, kMaxSlots> queue{};
  std::size_t queueHead = 0;
  std::size_t queued = 0;
  bool stopping = false;
  BlockJob job = nullptr;
  const void* context = nullptr;
  std::mutex lock;
  std::condition_variable work;  // a slot was queued, or stop
  std::condition_variable done;  // a slot is done
};

// Prepares `workers` (1..64) workers with 2 slots each; `job` runs every submitted block. Threads
// and slot buffers are made when the first blocks need them, so a small file costs little.
void startWorkers(BlockWorkers& pool, int workers, BlockJob job, const void* context);

// Cancels what is queued, waits for the blocks being worked on, ends the threads and gives
// every buffer back. Safe on workers never started.
void stopWorkers(BlockWorkers& pool);

bool workersStarted(const BlockWorkers& pool);

// The slot of block `number` (1, 2, ...).
BlockSlot& slotOf(BlockWorkers& pool, std::uint32_t number);

// The driver takes a free slot for filling; false while the slot still holds an older block.
// A slot's buffers are made at its first claim: kBzMemError (-3) when they cannot be had.
bool claimSlot(BlockWorkers& pool, BlockSlot& slot, ResultCode& rc);
// Hands a filled slot to the workers (with one worker, or when no thread could be started:
// runs it now).
void submitSlot(BlockWorkers& pool, BlockSlot& slot);
// The driver is finished with a done slot's result; the slot takes the next block of its ring.
void releaseSlot(BlockWorkers& pool, BlockSlot& slot);

}  // namespace pipeline
