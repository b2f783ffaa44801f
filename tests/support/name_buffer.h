// The name buffers that job::runJob takes, filled from a string. A name that does not fit
// fails the test instead of running over the buffer.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "job/job_driver.h"

namespace testsupport {

using NameBuffer = std::array<char, job::kNameCapacity>;

inline NameBuffer nameBuffer(const std::string& name) {
  NameBuffer buffer{};
  if (name.size() >= buffer.size()) {
    ADD_FAILURE() << "longer than a name buffer: " << name;
    return buffer;
  }
  std::memcpy(buffer.data(), name.data(), name.size());
  return buffer;
}

}  // namespace testsupport
