// The platform layer: every call into the operating system goes through this one record
// of function pointers, so that a test can replace single entries to inject faults
// (a failing write, a terminal on stdin, a fixed clock, a sleep that returns at once).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace platform {

inline constexpr std::size_t kMaxFullPath = 256;  // a resolved path longer than this fails

struct Platform {
  // Streams, opened in binary mode.
  std::FILE* (*openRead)(const char* path);   // nullptr on failure
  std::FILE* (*openWrite)(const char* path);  // create or truncate; nullptr on failure
  // Creates a new file exclusively under `prefix` followed by a suffix unique to this
  // process and returns it open for writing; the chosen name is written to `pathOut`
  // (capacity `pathCapacity`). Permissions are those of a normally created file.
  std::FILE* (*createTemp)(const char* prefix, char* pathOut, std::size_t pathCapacity);
  std::size_t (*read)(void* buffer, std::size_t size, std::FILE* stream);
  std::size_t (*write)(const void* buffer, std::size_t size, std::FILE* stream);
  int (*close)(std::FILE* stream);  // 0 on success
  bool (*error)(std::FILE* stream);
  bool (*eof)(std::FILE* stream);
  std::FILE* (*standardInput)();
  std::FILE* (*standardOutput)();
  std::FILE* (*messageStream)();  // where messages and traces go (standard error)
  void (*setBinaryMode)(std::FILE* stream);
  bool (*isTerminal)(std::FILE* stream);

  // Names and files.
  // Writes the absolute, lexically normalised path of `name` (which need not exist) into
  // `out`; false when it would be longer than kMaxFullPath characters or cannot be formed.
  bool (*fullPath)(const char* name, char* out, std::size_t outCapacity);
  bool (*canOpenForReading)(const char* path);
  bool (*renameNoReplace)(const char* from, const char* to);  // fails when `to` exists
  bool (*renameReplace)(const char* from, const char* to);    // atomic replacement
  bool (*remove)(const char* path);

  // Clock and generator.
  void (*now)(std::int32_t* seconds, std::int32_t* millis);  // since 1970 UTC; 0..999
  void (*sleepMillis)(std::int32_t millis);
  void (*seedRandom)(std::uint32_t seed);
  std::int32_t (*nextRandom)();  // 0..32767

  // Output completion and the temporary file's safety.
  int (*flush)(std::FILE* stream);   // writes out what the stream holds; 0 on success
  bool (*exists)(const char* path);  // any directory entry, a dangling link included
  // Installs the handlers for SIGINT, SIGTERM and SIGHUP (on the first call) and remembers a
  // copy of `path` (nullptr forgets it). On such a signal the handler removes the remembered
  // file and ends the process with 128 + the signal number.
  void (*removeOnInterrupt)(const char* path);
  // true blocks those three signals, false lets them through again, so that a temporary file
  // is created and remembered (or renamed and forgotten) without an interrupt in between.
  void (*holdInterrupts)(bool hold);
};

// The record in force. Tests change entries and call restoreDefaults() afterwards.
Platform& current();
void restoreDefaults();

}  // namespace platform
