// An in-memory file system behind the platform record: named files are byte vectors, streams
// are glibc cookie streams over them, the temporary file, rename and remove act on the map.
// With it whole runs of the job driver happen in process without touching the disk, and
// single operations (the k-th write, the close of the output, the rename) can be made to fail.
// Used by the reliability tests, the fuzz harnesses and the corpus maker.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "container/container_state.h"
#include "job/job_driver.h"
#include "pipeline/block_engine.h"
#include "platform/platform.h"
#include "pool/pool.h"
#include "settings/run_settings.h"
#include "support/fake_clock.h"
#include "support/program_state.h"

namespace memfiles {

using Bytes = std::vector<std::uint8_t>;

struct MemoryFiles {
  std::map<std::string, Bytes> files;
  // Fault injection on streams opened for writing (the temporary file).
  int failWriteAt = 0;  // the k-th write call (1-based) stores nothing; 0: none fails
  int writeCalls = 0;
  bool failClose = false;   // closing a written stream reports failure (after storing)
  bool failRename = false;  // both renames fail
  bool failFlush = false;   // flushing a written stream reports failure
  int streamsOpen = 0;      // cookie streams not yet closed
};

inline MemoryFiles& memory() {
  static MemoryFiles state;
  return state;
}

namespace detail {

struct Cookie {
  std::string name;
  std::size_t position = 0;
  bool writing = false;
};

inline ssize_t cookieRead(void* c, char* buffer, std::size_t size) {
  auto* cookie = static_cast<Cookie*>(c);
  const auto found = memory().files.find(cookie->name);
  if (found == memory().files.end()) return -1;
  const Bytes& bytes = found->second;
  if (cookie->position >= bytes.size()) return 0;
  const std::size_t n = std::min(size, bytes.size() - cookie->position);
  std::memcpy(buffer, bytes.data() + cookie->position, n);
  cookie->position += n;
  return static_cast<ssize_t>(n);
}

inline ssize_t cookieWrite(void* c, const char* buffer, std::size_t size) {
  auto* cookie = static_cast<Cookie*>(c);
  Bytes& bytes = memory().files[cookie->name];
  bytes.insert(bytes.end(), buffer, buffer + size);
  return static_cast<ssize_t>(size);
}

inline int cookieClose(void* c) {
  delete static_cast<Cookie*>(c);
  --memory().streamsOpen;
  return 0;
}

inline std::FILE* openStream(const std::string& name, bool writing) {
  auto* cookie = new Cookie{name, 0, writing};
  cookie_io_functions_t functions{};
  functions.read = cookieRead;
  functions.write = cookieWrite;
  functions.close = cookieClose;
  std::FILE* stream = fopencookie(cookie, writing ? "wb" : "rb", functions);
  if (stream == nullptr) {
    delete cookie;
    return nullptr;
  }
  ++memory().streamsOpen;
  return stream;
}

// Streams opened for writing, so that faults hit only the output.
inline std::vector<std::FILE*>& writtenStreams() {
  static std::vector<std::FILE*> streams;
  return streams;
}

inline bool isWritten(std::FILE* stream) {
  return std::ranges::find(writtenStreams(), stream) != writtenStreams().end();
}

inline void forget(std::FILE* stream) {
  auto& streams = writtenStreams();
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (streams[i] == stream) {
      streams.erase(streams.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

}  // namespace detail

// Replaces the file, name, clock and interrupt entries of the platform record. The clock is
// the fake clock of the test support, so the pause after a wrong key costs nothing.
inline void install() {
  memory() = MemoryFiles{};
  detail::writtenStreams().clear();
  testsupport::installFakeClock(1700000000, 123);
  platform::Platform& os = platform::current();
  os.openRead = [](const char* path) -> std::FILE* {
    if (!memory().files.contains(path)) return nullptr;
    return detail::openStream(path, false);
  };
  os.openWrite = [](const char* path) -> std::FILE* {
    memory().files[path].clear();
    std::FILE* stream = detail::openStream(path, true);
    if (stream != nullptr) detail::writtenStreams().push_back(stream);
    return stream;
  };
  os.createTemp = [](const char* prefix, char* pathOut, std::size_t capacity) -> std::FILE* {
    for (int n = 0;; ++n) {
      const std::string name = std::string(prefix) + ".m" + std::to_string(n);
      if (memory().files.contains(name)) continue;
      if (name.size() + 1 > capacity) return nullptr;
      std::memcpy(pathOut, name.c_str(), name.size() + 1);
      memory().files[name];
      std::FILE* stream = detail::openStream(name, true);
      if (stream != nullptr) detail::writtenStreams().push_back(stream);
      return stream;
    }
  };
  os.write = [](const void* buffer, std::size_t size, std::FILE* stream) -> std::size_t {
    if (detail::isWritten(stream)) {
      ++memory().writeCalls;
      if (memory().writeCalls == memory().failWriteAt) return 0;
    }
    return std::fwrite(buffer, 1, size, stream);
  };
  os.close = [](std::FILE* stream) -> int {
    const bool written = detail::isWritten(stream);
    detail::forget(stream);
    const int rc = std::fclose(stream);
    return written && memory().failClose ? EOF : rc;
  };
  os.flush = [](std::FILE* stream) -> int {
    const int rc = std::fflush(stream);
    return detail::isWritten(stream) && memory().failFlush ? EOF : rc;
  };
  os.isTerminal = [](std::FILE*) { return false; };
  os.fullPath = [](const char* name, char* out, std::size_t capacity) {
    const std::size_t length = std::strlen(name);
    if (length == 0 || length > platform::kMaxFullPath || length + 1 > capacity) return false;
    std::memcpy(out, name, length + 1);
    return true;
  };
  os.pathKind = [](const char* path) {
    return memory().files.contains(path) ? platform::PathKind::kReplaced
                                         : platform::PathKind::kMissing;
  };
  os.nameMax = [](const char*) -> std::size_t { return 255; };
  os.exists = [](const char* path) { return memory().files.contains(path); };
  os.renameNoReplace = [](const char* from, const char* to) {
    auto& files = memory().files;
    if (memory().failRename || !files.contains(from) || files.contains(to)) return false;
    files[to] = std::move(files[from]);
    files.erase(from);
    return true;
  };
  os.renameReplace = [](const char* from, const char* to) {
    auto& files = memory().files;
    if (memory().failRename || !files.contains(from)) return false;
    files[to] = std::move(files[from]);
    files.erase(from);
    return true;
  };
  os.remove = [](const char* path) { return memory().files.erase(path) != 0; };
  os.removeOnInterrupt = [](const char*) {};
  os.holdInterrupts = [](bool) {};
}

// When set, resetRecords leaves the pool's blocks listed, so that the next run gets the same
// buffers again from the pool instead of from the system (the fuzz harnesses set it: a fresh
// multi-megabyte buffer set per input would cost most of their time).
inline bool& keepPoolBetweenRuns() {
  static bool keep = false;
  return keep;
}

// Resets every module-level record, as a fresh process would start. The run settings are
// kept: callers set them for the run.
inline void resetRecords() {
  testsupport::containerState() = container::ContainerState{};
  testsupport::engine().reset();
  if (!keepPoolBetweenRuns()) pool::poolReset(testsupport::pool());
}

struct Outcome {
  result::ResultCode rc = result::ResultCode::kOk;
  bool hasOutput = false;           // a file exists under the output name
  Bytes output;                     // its bytes
  std::vector<std::string> others;  // every other file but the input
};

// Empties the memory files but "in", which holds `input`, and "out", which holds
// `existingOutput` when given.
inline void startFiles(const Bytes& input, const Bytes* existingOutput = nullptr) {
  memory().files.clear();
  memory().writeCalls = 0;
  memory().files["in"] = input;
  if (existingOutput != nullptr) memory().files["out"] = *existingOutput;
}

// What a run from "in" to "out" that returned `rc` left in the memory files.
inline Outcome outcomeOf(result::ResultCode rc) {
  Outcome outcome;
  outcome.rc = rc;
  for (const auto& [name, bytes] : memory().files) {
    if (name == "out") {
      outcome.hasOutput = true;
      outcome.output = bytes;
    } else if (name != "in") {
      outcome.others.push_back(name);
    }
  }
  return outcome;
}

// One runJob from the memory file "in" (holding `input`) to the memory file "out" (holding
// `existingOutput` first, when given). `tagBlock` is the four tag letters and user data.
inline Outcome runInMemory(job::Direction direction, const Bytes& input, const char* key,
                           const char* tagBlock, std::int32_t pieceSize, bool overwrite = false,
                           const Bytes* existingOutput = nullptr) {
  resetRecords();
  startFiles(input, existingOutput);
  char inName[job::kNameCapacity] = "in";
  char outName[job::kNameCapacity] = "out";
  return outcomeOf(job::runJob(testsupport::testJob(), direction, inName, outName, key, tagBlock,
                               overwrite, pieceSize));
}

// The piece size the option parser would hand on for size set `sizeSet` (a piece must fit a
// block with room to spare).
inline std::int32_t pieceSizeFor(std::int32_t requested) {
  const std::uint32_t block = testsupport::settings().blockBufferSize;
  if (static_cast<std::uint32_t>(requested) >= block) {
    return static_cast<std::int32_t>(block / 2 - 16);
  }
  return requested;
}

// Packs `data` in memory with the current run settings: Mode 'C' without a key, 'B' with one,
// unless `mode` names another letter. Returns the packed file, or an empty vector on failure.
inline Bytes pack(const Bytes& data, const char* key, char type = 'R', char mode = 0,
                  char format = ' ', std::int32_t pieceSize = 2028) {
  const char tag[5] = {type, mode != 0 ? mode : (key != nullptr ? 'B' : 'C'), 'W', format, '\0'};
  const Outcome outcome =
      runInMemory(job::Direction::kPack, data, key, tag, pieceSizeFor(pieceSize));
  if (outcome.rc != result::ResultCode::kOk || !outcome.hasOutput) return {};
  return outcome.output;
}

// Unpacks `packed` in memory to the output name "out", with no format option.
inline Outcome unpack(const Bytes& packed, const char* key,
                      job::Direction direction = job::Direction::kUnpack) {
  return runInMemory(direction, packed, key, "RCW ", 2028);
}

}  // namespace memfiles
