// The job of the tests that run the program's code in this process, and the fixture that puts
// it back to its start state, so that any test can run alone or in any order.
#pragma once

#include <gtest/gtest.h>

#include "container/container_state.h"
#include "job/job.h"
#include "pipeline/block_engine.h"
#include "platform/platform.h"
#include "pool/pool.h"
#include "settings/run_settings.h"

namespace testsupport {

// One job for the tests of this process: its records stand in for what a run of the command
// line has.
inline job::Job& testJob() {
  static job::Job job;
  return job;
}
inline settings::RunSettings& settings() { return testJob().settings; }
inline pool::Pool& pool() { return testJob().pool; }
inline container::ContainerState& containerState() { return testJob().container; }
inline pipeline::BlockEngine& engine() { return testJob().engine; }

inline void resetProgramState() {
  testJob().reset();
  testJob().settings = settings::RunSettings{};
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
