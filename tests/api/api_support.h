// Helpers of the library's tests: jobs over byte vectors through the C interface, and the same
// jobs through the command line's own code path in this process (cli::parseOptions), with the
// standard streams put on temporary files, so that the two outputs can be compared byte for
// byte. Encrypted blocks carry the clock, so both run under a fixed fake clock.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "job/scratch_dir.h"
#include "krvc/krvc.h"
#include "platform/platform.h"
#include "support/argv.h"
#include "support/fake_clock.h"
#include "support/program_state.h"

namespace apitest {

using Bytes = std::vector<std::uint8_t>;
using jobtest::ScratchDir;

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Lines of varying length, `count` of them.
inline Bytes textLines(int count, int seed) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "line " + std::to_string(i * seed) + std::string(static_cast<std::size_t>(i % 53), 'x');
    text += '\n';
  }
  return bytesOf(text);
}

inline void writeBytes(const std::string& path, const Bytes& bytes) {
  jobtest::writeFile(path, std::string(bytes.begin(), bytes.end()));
}

inline Bytes readBytes(const std::string& path) {
  const std::string text = jobtest::readFile(path);
  return Bytes(text.begin(), text.end());
}

// The source and sink of a stream job: reads `input` in pieces of at most `piece` bytes and
// fails the read once `failReadAt` bytes were delivered; the write fails from the
// `failWriteAt`-th call on (1-based, 0 never).
struct MemoryStreams {
  Bytes input;
  std::size_t position = 0;
  std::size_t piece = 5000;
  std::size_t failReadAt = SIZE_MAX;
  Bytes output;
  int writeCalls = 0;
  int failWriteAt = 0;

  static ptrdiff_t read(void* user, void* buffer, size_t capacity) {
    auto* self = static_cast<MemoryStreams*>(user);
    if (self->position >= self->failReadAt) return -1;
    std::size_t n = std::min({capacity, self->piece, self->input.size() - self->position});
    n = std::min(n, self->failReadAt - self->position);
    std::memcpy(buffer, self->input.data() + self->position, n);
    self->position += n;
    return static_cast<ptrdiff_t>(n);
  }
  static int write(void* user, const void* data, size_t size) {
    auto* self = static_cast<MemoryStreams*>(user);
    ++self->writeCalls;
    if (self->failWriteAt != 0 && self->writeCalls >= self->failWriteAt) return 1;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    self->output.insert(self->output.end(), bytes, bytes + size);
    return 0;
  }
};

struct StreamOutcome {
  int rc = -100;
  Bytes output;
};

// A stream job through the library with the options `options`.
inline StreamOutcome apiStream(const krvc_options& options, const Bytes& input) {
  StreamOutcome outcome;
  krvc_job* job = nullptr;
  outcome.rc = krvc_job_create(&options, &job);
  if (outcome.rc != KRVC_OK) return outcome;
  MemoryStreams streams;
  streams.input = input;
  outcome.rc =
      krvc_job_run_stream(job, MemoryStreams::read, &streams, MemoryStreams::write, &streams);
  krvc_job_destroy(job);
  outcome.output = std::move(streams.output);
  return outcome;
}

// The standard streams of the command line's code path, put on temporary files.
struct ToolStreams {
  static std::FILE*& in() {
    static std::FILE* stream = nullptr;
    return stream;
  }
  static std::FILE*& out() {
    static std::FILE* stream = nullptr;
    return stream;
  }
};

inline Bytes readStream(std::FILE* stream) {
  Bytes bytes;
  std::fflush(stream);
  std::rewind(stream);
  std::uint8_t buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + n);
  return bytes;
}

// Runs `args` through cli::parseOptions in this process, standard input holding `input`;
// returns the code and what went to standard output.
inline StreamOutcome toolRun(const std::vector<std::string>& args, const Bytes& input = {}) {
  testsupport::resetProgramState();
  ToolStreams::in() = std::tmpfile();
  ToolStreams::out() = std::tmpfile();
  if (!input.empty()) std::fwrite(input.data(), 1, input.size(), ToolStreams::in());
  std::rewind(ToolStreams::in());
  platform::Platform& os = platform::current();
  const auto savedIn = os.standardInput;
  const auto savedOut = os.standardOutput;
  os.standardInput = [] { return ToolStreams::in(); };
  os.standardOutput = [] { return ToolStreams::out(); };
  testsupport::Argv argv("krvc", args);
  std::array<char, cli::kNameCapacity> inputName{};
  std::array<char, cli::kNameCapacity> outputName{};
  StreamOutcome outcome;
  outcome.rc = cli::parseOptions(argv.argc(), argv.argv(), inputName.data(), outputName.data());
  outcome.output = readStream(ToolStreams::out());
  os.standardInput = savedIn;
  os.standardOutput = savedOut;
  std::fclose(ToolStreams::in());
  std::fclose(ToolStreams::out());
  testsupport::resetProgramState();
  return outcome;
}

// Threads of this process now.
inline int threadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
  }
  return count;
}

// true once the process is back to `count` threads. A joined thread can still be listed for a
// moment while the kernel finishes its exit, so the count is given a few seconds to settle; a
// thread that was never joined, or still runs, stays listed.
inline bool threadsSettleAt(int count) {
  for (int waited = 0; waited < 5000; ++waited) {
    if (threadCount() == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return threadCount() == count;
}

inline krvc_options defaultOptions() {
  krvc_options options;
  krvc_options_init(&options, sizeof options);
  return options;
}

// Every test runs under the fixed clock and puts the platform record back afterwards.
class ApiTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::resetProgramState();
    testsupport::installFakeClock(1700000000, 250);
  }
  void TearDown() override {
    platform::restoreDefaults();
    testsupport::resetProgramState();
  }
};

}  // namespace apitest
