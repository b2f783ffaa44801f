#include "pipeline/block_workers.h"

#include "platform/platform.h"
#include "pool/pool.h"
#include "settings/run_settings.h"

namespace pipeline {
namespace {

std::uint8_t* obtain(pool::Pool& memory, std::uint32_t size) {
  if (size > static_cast<std::uint32_t>(INT32_MAX)) return nullptr;
  return static_cast<std::uint8_t*>(pool::poolAlloc(memory, static_cast<std::int32_t>(size)));
}

void runOne(BlockWorkers& pool, BlockSlot& slot, WorkerScratch& scratch) {
  pool.job(slot, scratch, pool.context);
}

void workerLoop(BlockWorkers& pool, std::size_t index) {
  WorkerScratch& scratch = pool.scratch[index];
  std::unique_lock guard(pool.lock);
  for (;;) {
    ++pool.idle;
    pool.work.wait(guard, [&] { return pool.stopping || pool.queued != 0; });
    --pool.idle;
    if (pool.stopping) return;
    BlockSlot& slot = pool.slots[pool.queue[pool.queueHead]];
    pool.queueHead = (pool.queueHead + 1) % pool.slotCount;
    --pool.queued;
    slot.state = SlotState::kRunning;
    guard.unlock();
    runOne(pool, slot, scratch);
    guard.lock();
    slot.state = SlotState::kDone;
    pool.done.notify_all();
  }
}

void* workerMain(void* argument) {
  const auto* start = static_cast<const WorkerStart*>(argument);
  workerLoop(*start->pool, start->index);
  return nullptr;
}

// A worker thread more; false when the system refuses it, after which none is tried again.
bool startThread(BlockWorkers& pool) {
  WorkerStart& start = pool.starts[pool.threadCount];
  start = WorkerStart{&pool, pool.threadCount};
  if (!platform::current().startThread(&pool.threads[pool.threadCount], workerMain, &start)) {
    pool.threadRefused = true;
    return false;
  }
  ++pool.threadCount;
  return true;
}

}  // namespace

void startWorkers(BlockWorkers& pool, int workers, BlockJob job, const void* context) {
  stopWorkers(pool);
  pool.job = job;
  pool.context = context;
  pool.stopping = false;
  // One worker on the driver's thread finishes each block before the next is taken.
  pool.slotCount = workers == 1 ? 1 : static_cast<std::size_t>(workers) * kSlotsPerWorker;
  pool.threadLimit = workers == 1 ? 0 : static_cast<std::size_t>(workers);
}

void stopWorkers(BlockWorkers& pool) {
  {
    const std::lock_guard guard(pool.lock);
    pool.stopping = true;
    pool.queueHead = 0;
    pool.queued = 0;
  }
  pool.work.notify_all();
  const auto& os = platform::current();
  for (std::size_t i = 0; i < pool.threadCount; ++i) os.joinThread(pool.threads[i]);
  pool.threadCount = 0;
  pool.threadRefused = false;
  for (BlockSlot& slot : pool.slots) {
    pool::poolFree(pool.memory, slot.block);
    pool::poolFree(pool.memory, slot.packed);
    slot = BlockSlot{};
  }
  for (WorkerScratch& scratch : pool.scratch) {
    pool::poolFree(pool.memory, scratch.stream);
    scratch = WorkerScratch{};
  }
  pool.slotCount = 0;
  pool.stopping = false;
  pool.threadLimit = 0;
  pool.idle = 0;
  pool.job = nullptr;
  pool.context = nullptr;
}

bool workersStarted(const BlockWorkers& pool) { return pool.slotCount != 0; }

BlockSlot& slotOf(BlockWorkers& pool, std::uint32_t number) {
  return pool.slots[(number - 1) % pool.slotCount];
}

bool claimSlot(BlockWorkers& pool, BlockSlot& slot, ResultCode& rc) {
  {
    const std::lock_guard guard(pool.lock);
    if (slot.state != SlotState::kFree) return false;
    slot.state = SlotState::kFilling;
  }
  slot.rc = ResultCode::kOk;
  slot.outputLength = 0;
  if (slot.block == nullptr) {
    slot.block = obtain(pool.memory, pool.settings.blockBufferSize);
    slot.packed = obtain(pool.memory, pool.settings.cryptBufferSize);
    if (slot.block == nullptr || slot.packed == nullptr) {
      rc = ResultCode::kBzMemError;
      return false;
    }
  }
  return true;
}

void submitSlot(BlockWorkers& pool, BlockSlot& slot) {
  if (pool.threadLimit == 0) {
    runOne(pool, slot, pool.scratch.front());
    slot.state = SlotState::kDone;
    return;
  }
  bool another = false;
  {
    const std::lock_guard guard(pool.lock);
    another =
        pool.queued + 1 > pool.idle && !pool.threadRefused && pool.threadCount < pool.threadLimit;
  }
  if (another) (void)startThread(pool);
  if (pool.threadCount == 0) {
    // No thread to hand it to: the block runs here, and the others wait for it as for any
    // worker's block.
    {
      const std::lock_guard guard(pool.lock);
      slot.state = SlotState::kRunning;
    }
    runOne(pool, slot, pool.scratch.front());
    const std::lock_guard guard(pool.lock);
    slot.state = SlotState::kDone;
    pool.done.notify_all();
    return;
  }
  {
    const std::lock_guard guard(pool.lock);
    slot.state = SlotState::kQueued;
    pool.queue[(pool.queueHead + pool.queued) % pool.slotCount] =
        static_cast<std::uint32_t>(&slot - pool.slots.data());
    ++pool.queued;
  }
  pool.work.notify_one();
}

void releaseSlot(BlockWorkers& pool, BlockSlot& slot) {
  const std::lock_guard guard(pool.lock);
  slot.state = SlotState::kFree;
}

}  // namespace pipeline
