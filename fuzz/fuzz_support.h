// Shared pieces of the fuzz harnesses: a reader for the parameter bytes at the front of an
// input, the reset every input starts from, the checks that end a run with a finding, and jobs
// of the public interface on the in-memory files.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "krvc/krvc.h"
#include "reliability/memory_files.h"
#include "result/result_code.h"
#include "settings/run_settings.h"
#include "support/program_state.h"

namespace fuzzsupport {

// Takes parameter bytes from the front of the input (0 once it is used up) and leaves the
// rest as data.
struct ByteReader {
  const std::uint8_t* data;
  std::size_t size;

  std::uint8_t take() {
    if (size == 0) return 0;
    const std::uint8_t b = *data;
    ++data;
    --size;
    return b;
  }
};

// A finding: says what went wrong and aborts, so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what, long value = 0) {
  std::fprintf(stderr, "FINDING: %s (%ld)\n", what, value);
  std::abort();
}

inline void check(bool condition, const char* what, long value = 0) {
  if (!condition) fail(what, value);
}

// True for a code that has a row in the message table (success and the two codes without a
// message included).
inline bool isTableCode(result::ResultCode rc) {
  const auto n = result::toInt(rc);
  if (n == 21 || n == 29) return true;
  return std::strncmp(result::resultMessage(rc).c_str(), " Unbekannter", 12) != 0;
}

// Every input starts as a fresh process would: default settings with size set `sizeSet`,
// empty records, the in-memory files and the fake clock in the platform record. The pool is
// emptied whenever the size set changes (and whenever it holds many blocks); otherwise its
// blocks, all given back by the previous input, serve the engine's buffers again.
inline void resetForInput(int sizeSet = 4) {
  static int lastSizeSet = 0;
  platform::restoreDefaults();
  testsupport::settings() = settings::RunSettings{};
  settings::applySizeSet(testsupport::settings(), sizeSet);
  memfiles::keepPoolBetweenRuns() = true;
  memfiles::resetRecords();
  if (sizeSet != lastSizeSet || pool::poolListedCount(testsupport::pool()) > pool::kSlotCount / 2) {
    pool::poolReset(testsupport::pool());
  }
  lastSizeSet = sizeSet;
  memfiles::install();
}

// What every job run on bad input must leave: a code from the table (never 21 or 29, which no
// unpacking of these inputs can earn), no temporary file, output exactly on success, and no
// stream open.
inline void checkJobOutcome(const memfiles::Outcome& o) {
  const auto code = result::toInt(o.rc);
  check(isTableCode(o.rc) && code != 21 && code != 29, "a job returned a code outside the table",
        code);
  check(o.others.empty(), "a temporary file was left");
  check((code == 0) == o.hasOutput, "output present after failure, or missing");
  check(memfiles::memory().streamsOpen == 0, "a stream was left open");
}

// A job of the public interface on the in-memory files that resetForInput installed, so that a
// harness drives the library as its callers do and still sees every file a run leaves.
class ApiJob {
 public:
  explicit ApiJob(const krvc_options& options) : created_(krvc_job_create(&options, &job_)) {}
  ~ApiJob() { krvc_job_destroy(job_); }
  ApiJob(const ApiJob&) = delete;
  ApiJob& operator=(const ApiJob&) = delete;
  ApiJob(ApiJob&&) = delete;
  ApiJob& operator=(ApiJob&&) = delete;

  // What krvc_job_create returned.
  [[nodiscard]] int created() const { return created_; }

  // Runs the job from the memory file "in", holding `input`, to `output`, file to file as the
  // command line runs it: a temporary file, the rename, nothing left after a failure. A test
  // names no output (nullptr), as -v takes one name.
  memfiles::Outcome runFiles(const memfiles::Bytes& input, const char* output = "out") {
    memfiles::startFiles(input);
    return memfiles::outcomeOf(codeOf(krvc_job_run_files(job_, "in", output, nullptr, 0)));
  }

  // Runs the job on streams from `input` to `output`, which the run fills; no file is named, so
  // the memory files must stay as they are (empty but for "in").
  memfiles::Outcome runStreams(const memfiles::Bytes& input, memfiles::Bytes& output) {
    memfiles::startFiles({});
    output.clear();
    Source source{&input, 0};
    const int rc = krvc_job_run_stream(job_, &Source::read, &source, &appendTo, &output);
    return memfiles::outcomeOf(codeOf(rc));
  }

  // Lists the memory file "in", holding `input`, into `listing`.
  memfiles::Outcome listFile(const memfiles::Bytes& input, krvc_listing& listing) {
    memfiles::startFiles(input);
    return memfiles::outcomeOf(codeOf(krvc_job_list_file(job_, "in", &listing)));
  }

 private:
  struct Source {
    const memfiles::Bytes* bytes;
    std::size_t at;
    static std::ptrdiff_t read(void* user, void* buffer, std::size_t capacity) {
      auto* self = static_cast<Source*>(user);
      const std::size_t n = std::min(capacity, self->bytes->size() - self->at);
      std::memcpy(buffer, self->bytes->data() + self->at, n);
      self->at += n;
      return static_cast<std::ptrdiff_t>(n);
    }
  };
  static int appendTo(void* user, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    static_cast<memfiles::Bytes*>(user)->insert(static_cast<memfiles::Bytes*>(user)->end(), bytes,
                                                bytes + size);
    return 0;
  }
  static result::ResultCode codeOf(int rc) { return static_cast<result::ResultCode>(rc); }

  krvc_job* job_ = nullptr;
  int created_;
};

}  // namespace fuzzsupport
