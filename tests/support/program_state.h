// Puts every module-level record of the program back to its start state, so that any test
// can run alone or in any order.
#pragma once

#include <gtest/gtest.h>

#include "cli/run_settings.h"
#include "container/container_state.h"
#include "pipeline/block_engine.h"
#include "platform/platform.h"
#include "pool/pool.h"

namespace testsupport {

inline void resetProgramState() {
  cli::resetRunSettings();
  container::resetContainerState();
  pipeline::resetEngineForTests();
  pool::poolResetForTests();
}

// The fixture of every test that runs the program's code in this process: each test starts
// from fresh records and an empty pool, and puts the platform record back and empties the
// records again when it ends. A fixture that adds steps of its own calls these from its SetUp
// and TearDown.
class FreshProgramTest : public testing::Test {
 protected:
  void SetUp() override { resetProgramState(); }
  void TearDown() override {
    platform::restoreDefaults();
    resetProgramState();
  }
};

}  // namespace testsupport
