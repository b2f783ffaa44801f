// Shared pieces of the fuzz harnesses: a reader for the parameter bytes at the front of an
// input, the reset every input starts from, and the checks that end a run with a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  check(isTableCode(o.rc) && code != 21 && code != 29, "runJob returned a code outside the table",
        code);
  check(o.others.empty(), "a temporary file was left");
  check((code == 0) == o.hasOutput, "output present after failure, or missing");
  check(memfiles::memory().streamsOpen == 0, "a stream was left open");
}

}  // namespace fuzzsupport
