// Helpers of the reliability tests: a private scratch directory, whole-file reads and writes,
// the built program started as a child process, and the fixture that resets every
// module-level record.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "container/container_state.h"
#include "job/scratch_dir.h"
#include "pipeline/block_engine.h"
#include "platform/platform.h"
#include "pool/pool.h"
#include "reliability/memory_files.h"
#include "settings/run_settings.h"
#include "support/argv.h"
#include "support/program_state.h"

namespace reliability {

using Bytes = std::vector<std::uint8_t>;

using jobtest::ScratchDir;

// Entries of `dir` whose name begins with the temporary file's name.
inline std::vector<std::string> temporaries(const ScratchDir& dir) {
  std::vector<std::string> names;
  for (const std::string& name : dir.entries()) {
    if (name.rfind("krvc.temp", 0) == 0) names.push_back(name);
  }
  return names;
}

inline void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

inline Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot read " << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

// Text of `lines` lines whose content repeats every `period` lines, so that the size of the
// packed file can be chosen independently of the size of the data.
inline Bytes textLines(int lines, int period = 1000000, int width = 40) {
  Bytes text;
  for (int i = 0; i < lines; ++i) {
    const int n = i % period;
    std::string line =
        "record " + std::to_string(n * 7919 % 100003) + " " +
        std::string(static_cast<std::size_t>(width), static_cast<char>('a' + n % 26));
    line += (n % 7 == 0) ? "\r\n" : "\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  return text;
}

// A child process running the built program in `dir`, its standard streams given as file
// descriptors (-1 leaves the parent's).
struct Child {
  pid_t pid = -1;
};

inline Child spawnProgram(const std::string& dir, const std::vector<std::string>& args, int stdinFd,
                          int stdoutFd, int stderrFd) {
  testsupport::Argv command(KRVC_BINARY, args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  Child child;
  const int rc = posix_spawn(&child.pid, KRVC_BINARY, &actions, nullptr, command.argv(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << KRVC_BINARY;
    child.pid = -1;
  }
  return child;
}

// The exit status of the child, or 1000 + the signal number when a signal ended it.
inline int waitExit(const Child& child) {
  int status = 0;
  if (child.pid < 0 || waitpid(child.pid, &status, 0) != child.pid) return -1000;
  if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

inline int devNull() {
  static const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  return fd;
}

// Runs the program to its end with standard streams from /dev/null and returns its status.
inline int runProgram(const std::string& dir, const std::vector<std::string>& args) {
  return waitExit(spawnProgram(dir, args, devNull(), devNull(), devNull()));
}

// Also starts from the default platform record and lets every run give its pool blocks back.
class ReliabilityTest : public testsupport::FreshProgramTest {
 protected:
  void SetUp() override {
    platform::restoreDefaults();
    memfiles::keepPoolBetweenRuns() = false;
    FreshProgramTest::SetUp();
  }
  void TearDown() override {
    memfiles::keepPoolBetweenRuns() = false;
    FreshProgramTest::TearDown();
  }
};

}  // namespace reliability
