// Puts every module-level record of the program back to its start state, so that any test
// can run alone or in any order.
#pragma once

#include "cli/run_settings.h"
#include "container/container_state.h"
#include "pipeline/block_engine.h"
#include "pool/pool.h"

namespace testsupport {

inline void resetProgramState() {
  cli::resetRunSettings();
  container::resetContainerState();
  pipeline::resetEngineForTests();
  pool::poolResetForTests();
}

}  // namespace testsupport
