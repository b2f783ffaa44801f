#include "pipeline/block_workers.h"

#include "cli/run_settings.h"
#include "platform/platform.h"
#include "pool/pool.h"

namespace pipeline {
namespace {

std::uint8_t* obtain(std::uint32_t size) {
  if (size > static_cast<std::uint32_t>(INT32_MAX)) return nullptr;
  return static_cast<std::uint8_t*>(pool::poolAlloc(static_cast<std::int32_t>(size)));
}

void runOne(BlockWorkers& pool, BlockSlot& slot, WorkerScratch& scratch) {
  pool.job(slot, scratch, pool.context);
}

void workerLoop(BlockWorkers& pool, std::size_t index) {
  WorkerScratch& scratch = pool.scratch[index];
  std::unique_lock guard(pool.lock);
  for (;;) {
    ++pool.idle;
    pool.work.wait(guard, [&] { return pool.stopping || pool.queueHead < pool.queue.size(); });
    --pool.idle;
    if (pool.stopping) return;
    BlockSlot& slot = pool.slots[pool.queue[pool.queueHead++]];
    if (pool.queueHead == pool.queue.size()) {
      pool.queue.clear();
      pool.queueHead = 0;
    }
    slot.state = SlotState::kRunning;
    guard.unlock();
    runOne(pool, slot, scratch);
    guard.lock();
    slot.state = SlotState::kDone;
    pool.done.notify_all();
  }
}

}  // namespace

void startWorkers(BlockWorkers& pool, int workers, BlockJob job, const void* context) {
  stopWorkers(pool);
  pool.job = job;
  pool.context = context;
  pool.stopping = false;
  // One worker on the driver's thread finishes each block before the next is taken.
  const int slotCount = workers == 1 ? 1 : workers * kSlotsPerWorker;
  pool.slots.assign(static_cast<std::size_t>(slotCount), BlockSlot{});
  pool.scratch.assign(static_cast<std::size_t>(workers), WorkerScratch{});
  pool.threadLimit = workers == 1 ? 0 : static_cast<std::size_t>(workers);
  pool.threads.reserve(pool.threadLimit);
  pool.idle = 0;
}

void stopWorkers(BlockWorkers& pool) {
  {
    const std::lock_guard guard(pool.lock);
    pool.stopping = true;
    pool.queue.clear();
    pool.queueHead = 0;
  }
  pool.work.notify_all();
  for (std::thread& thread : pool.threads) thread.join();
  pool.threads.clear();
  for (BlockSlot& slot : pool.slots) {
    pool::poolFree(slot.block);
    pool::poolFree(slot.packed);
  }
  for (WorkerScratch& scratch : pool.scratch) pool::poolFree(scratch.stream);
  pool.slots.clear();
  pool.scratch.clear();
  pool.stopping = false;
  pool.threadLimit = 0;
  pool.idle = 0;
  pool.job = nullptr;
  pool.context = nullptr;
}

bool workersStarted(const BlockWorkers& pool) { return !pool.slots.empty(); }

BlockSlot& slotOf(BlockWorkers& pool, std::uint32_t number) {
  return pool.slots[(number - 1) % pool.slots.size()];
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
    const auto& settings = cli::runSettings();
    slot.block = obtain(settings.blockBufferSize);
    slot.packed = obtain(settings.cryptBufferSize);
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
    slot.state = SlotState::kQueued;
    pool.queue.push_back(static_cast<std::uint32_t>(&slot - pool.slots.data()));
    another =
        pool.queue.size() - pool.queueHead > pool.idle && pool.threads.size() < pool.threadLimit;
  }
  if (another) {
    // The workers leave interrupts to the driver's thread, whose handler removes the temporary
    // file: a thread starts with the signal mask of the one that creates it.
    const auto& os = platform::current();
    os.holdInterrupts(true);
    pool.threads.emplace_back(workerLoop, std::ref(pool), pool.threads.size());
    os.holdInterrupts(false);
  }
  pool.work.notify_one();
}

bool slotDone(BlockWorkers& pool, BlockSlot& slot, bool wait) {
  std::unique_lock guard(pool.lock);
  if (wait) pool.done.wait(guard, [&] { return slot.state == SlotState::kDone; });
  return slot.state == SlotState::kDone;
}

void releaseSlot(BlockWorkers& pool, BlockSlot& slot) {
  const std::lock_guard guard(pool.lock);
  slot.state = SlotState::kFree;
}

}  // namespace pipeline
