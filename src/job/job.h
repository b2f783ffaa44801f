// Everything one job changes, in one object: its settings, its allocation pool, its container
// state and its block engine with the workers and the writer thread. Each layer below gets the
// parts it uses from its caller; two jobs share nothing, so they may run on two threads at once.
#pragma once

#include "container/container_state.h"
#include "pipeline/block_engine.h"
#include "pool/pool.h"
#include "settings/run_settings.h"

namespace job {

struct Job {
  Job() = default;
  explicit Job(const settings::RunSettings& runSettings) : settings(runSettings) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  Job(Job&&) = delete;
  Job& operator=(Job&&) = delete;
  // The engine goes first: its workers and buffers use the pool and the container state.
  ~Job() { engine.reset(); }

  settings::RunSettings settings;
  pool::Pool pool;
  container::ContainerState container;
  pipeline::BlockEngine engine{settings, pool, container};

  // Puts the engine, the container state and the pool back in their start state, as a new job
  // has them; the settings stay.
  void reset() {
    engine.reset();
    container = container::ContainerState{};
    pool::poolReset(pool);
  }
};

}  // namespace job
