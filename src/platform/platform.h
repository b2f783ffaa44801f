// The platform layer: every call into the operating system goes through this one record
// of function pointers, so that a test can replace single entries to inject faults
// (a failing write, a terminal on stdin, a fixed clock, a sleep that returns at once).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace platform {

inline constexpr std::size_t kMaxFullPath = 256;  // a resolved path longer than this fails

// POSIX mode bits of a file's metadata.
inline constexpr std::uint32_t kModeBits = 07777;        // permissions with set-ID and sticky bits
inline constexpr std::uint32_t kModeSetUserId = 04000;   // runs with the rights of the owner
inline constexpr std::uint32_t kModeSetGroupId = 02000;  // runs with the rights of the group
inline constexpr std::uint32_t kModeOwnerReadWrite = 0600;

// What a run reads of a file through its open stream: its kind and size (for progress) and
// the metadata a finished output takes over from its input.
struct FileMetadata {
  bool regular = false;    // a regular file, so `size` is its length
  std::uint64_t size = 0;  // bytes
  std::uint32_t mode = 0;  // mode & kModeBits
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::int64_t accessSeconds = 0;  // since 1970 UTC
  std::int64_t accessNanos = 0;    // 0..999999999
  std::int64_t modifySeconds = 0;
  std::int64_t modifyNanos = 0;
};

// The kind of directory entry at a path, as far as an output cares.
enum class PathKind {
  kMissing,    // nothing there (or it cannot be examined)
  kReplaced,   // a regular file, a symbolic link: a finished output is renamed over it
  kStream,     // a character device, a block device or a FIFO: written to directly
  kForbidden,  // a directory or a socket: no output can go there
};

// Outcome of asking for a secret on the controlling terminal.
enum class TerminalRead : std::uint8_t {
  kRead,        // a line was read
  kNoTerminal,  // the process has no controlling terminal
  kFailed,      // the terminal refused, or its input ended before a line end
};

// The two ends of a stream that a library caller supplies as functions: `read` fills up to
// `capacity` bytes and returns how many (0 at the end, negative for an error), `write` takes all
// `size` bytes and returns 0 (nonzero for an error). Either may be null for a stream of one
// direction.
struct StreamCallbacks {
  std::ptrdiff_t (*read)(void* user, void* buffer, std::size_t capacity) = nullptr;
  int (*write)(void* user, const void* data, std::size_t size) = nullptr;
  void* user = nullptr;
};

// A started thread, opaque to the callers.
struct Thread {
  std::uint64_t handle = 0;
};

// What a block worker or the writer thread needs, with room for the sanitizers' larger
// frames; far below the default stack of 8 MB, which would reserve address space that is
// never touched.
inline constexpr std::size_t kThreadStackBytes = std::size_t{512} << 10;

struct Platform {
  // Streams, opened in binary mode.
  std::FILE* (*openRead)(const char* path);   // nullptr on failure
  std::FILE* (*openWrite)(const char* path);  // create or truncate; nullptr on failure
  // Creates a new file exclusively under `prefix` followed by a suffix unique to this
  // process and returns it open for writing; the chosen name is written to `pathOut`
  // (capacity `pathCapacity`). Only the owner may read or write it (0600).
  std::FILE* (*createTemp)(const char* prefix, char* pathOut, std::size_t pathCapacity);
  std::size_t (*read)(void* buffer, std::size_t size, std::FILE* stream);
  std::size_t (*write)(const void* buffer, std::size_t size, std::FILE* stream);
  int (*close)(std::FILE* stream);  // 0 on success
  bool (*error)(std::FILE* stream);
  // A stream over a caller's functions: a failing function sets the stream's error, as a
  // failing file would. Closing it (close) calls neither. nullptr when no stream can be made.
  std::FILE* (*openCallbacks)(const StreamCallbacks& callbacks);
  std::FILE* (*standardInput)();
  std::FILE* (*standardOutput)();
  std::FILE* (*messageStream)();  // where messages and traces go (standard error)
  void (*setBinaryMode)(std::FILE* stream);
  bool (*isTerminal)(std::FILE* stream);

  // Names and files.
  // Writes the absolute path of `name` into `out`: its directory part resolved through the
  // file system (symbolic links and ".." as the kernel follows them), then its last
  // component as it stands, so the file itself need not exist. False when the directory
  // cannot be resolved or the result is longer than kMaxFullPath characters.
  bool (*fullPath)(const char* name, char* out, std::size_t outCapacity);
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
  // file and ends the process with 128 + the signal number. The first call also ignores
  // SIGPIPE and SIGXFSZ, so that a write to a closed pipe or beyond the file-size limit fails
  // (and the run cleans up) instead of killing the process.
  void (*removeOnInterrupt)(const char* path);
  // true blocks those three signals, false lets them through again, so that a temporary file
  // is created and remembered (or renamed and forgotten) without an interrupt in between.
  void (*holdInterrupts)(bool hold);
  // The run's outcome is final (its output is in place): forgets the remembered file and
  // ignores the three signals from now on, one already pending included, so that a late
  // signal cannot report a failure for a run that succeeded. The next removeOnInterrupt call
  // installs the handlers again.
  void (*settleInterrupts)();

  // Metadata of the file behind an open stream. Each returns false when the stream has no
  // file descriptor or the system refuses.
  bool (*statFile)(std::FILE* stream, FileMetadata* out);
  bool (*setPermissions)(std::FILE* stream, std::uint32_t mode);  // mode & kModeBits
  // Sets the access and modification times, to the nanosecond, from `times`. Bytes the
  // stream still buffers would change them again when written, so flush first.
  bool (*setTimes)(std::FILE* stream, const FileMetadata& times);

  // What is at `path`, not following a symbolic link there.
  PathKind (*pathKind)(const char* path);
  // The longest file name the directory `directory` takes (NAME_MAX); 255 when unknown.
  std::size_t (*nameMax)(const char* directory);
  // The permission bits a newly created file gets: 0666 less the process's umask.
  std::uint32_t (*creationMode)();

  // Asks on the controlling terminal (never on the standard streams, which may carry data):
  // writes `prompt` to it, reads one line with the echo switched off and stores it without its
  // line end, cut to `capacity` - 1 bytes and zero-terminated (the rest of a longer line is read
  // and dropped). SIGINT, SIGTERM and SIGHUP while it waits switch the echo back on and end the
  // process with 128 + the signal number. No copy of the line stays behind in its buffers.
  TerminalRead (*readHidden)(const char* prompt, char* out, std::size_t capacity);

  // Number of CPUs this process may run on (its affinity mask), at least 1.
  int (*cpuCount)();

  // Starts a thread that runs body(argument), whose return value is not used, with SIGINT,
  // SIGTERM and SIGHUP blocked, so that they reach only the thread whose handler cleans up, on
  // a stack of kThreadStackBytes. False when the system refuses a thread (too many threads, no
  // memory): nothing then runs.
  bool (*startThread)(Thread* thread, void* (*body)(void*), void* argument);
  void (*joinThread)(Thread thread);  // waits until a started thread has ended

  // Asks for huge pages under [address, address + bytes), whose ends lie on kHugePageSize
  // boundaries: memory read at random then misses the address cache far less. Advice only.
  void (*adviseHugePages)(void* address, std::size_t bytes);
};

inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

// The record in force. Tests change entries and call restoreDefaults() afterwards.
Platform& current();
void restoreDefaults();

}  // namespace platform
