// Linux defaults of the platform record.
#include <fcntl.h>
#include <linux/fs.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iterator>
#include <new>
#include <string>

#include "common/path_name.h"
#include "platform/platform.h"

namespace platform {
namespace {

std::FILE* openReadImpl(const char* path) { return std::fopen(path, "rb"); }
std::FILE* openWriteImpl(const char* path) { return std::fopen(path, "wb"); }

// Two runs writing into one directory must never share a temporary file, so the name gets
// a suffix unique to this process and is created with O_EXCL. It may hold the plaintext of an
// encrypted file, so it is the owner's alone until the run gives it its final mode.
std::FILE* createTempImpl(const char* prefix, char* pathOut, std::size_t pathCapacity) {
  // Jobs of the library create their temporary files on several threads at once.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    const unsigned tag =
        static_cast<unsigned>(ts.tv_nsec) ^ ((counter.fetch_add(1) + 1) * 2654435761U);
    const int n = std::snprintf(pathOut, pathCapacity, "%s.%ld.%08x", prefix,
                                static_cast<long>(getpid()), tag);
    if (n < 0 || static_cast<std::size_t>(n) >= pathCapacity) return nullptr;
    const int fd = ::open(pathOut, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::FILE* f = fdopen(fd, "wb");
      if (f == nullptr) {
        ::close(fd);
        ::unlink(pathOut);
      }
      return f;
    }
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

// The program is single-threaded, so the stream calls of the data path skip stdio's
// per-call locking; the error test runs on every loop turn.
std::size_t readImpl(void* buffer, std::size_t size, std::FILE* stream) {
  return fread_unlocked(buffer, 1, size, stream);
}
std::size_t writeImpl(const void* buffer, std::size_t size, std::FILE* stream) {
  return fwrite_unlocked(buffer, 1, size, stream);
}
int closeImpl(std::FILE* stream) { return std::fclose(stream); }
bool errorImpl(std::FILE* stream) { return ferror_unlocked(stream) != 0; }
// glibc's cookie streams: the FILE keeps its own copy of the callbacks until it is closed.
ssize_t cookieRead(void* cookie, char* buffer, std::size_t size) {
  const auto* callbacks = static_cast<const StreamCallbacks*>(cookie);
  if (callbacks->read == nullptr) return -1;
  const std::ptrdiff_t got = callbacks->read(callbacks->user, buffer, size);
  if (got < 0 || static_cast<std::size_t>(got) > size) return -1;
  return got;
}
ssize_t cookieWrite(void* cookie, const char* data, std::size_t size) {
  const auto* callbacks = static_cast<const StreamCallbacks*>(cookie);
  if (callbacks->write == nullptr || callbacks->write(callbacks->user, data, size) != 0) return -1;
  return static_cast<ssize_t>(size);
}
int cookieClose(void* cookie) {
  delete static_cast<StreamCallbacks*>(cookie);
  return 0;
}
std::FILE* openCallbacksImpl(const StreamCallbacks& callbacks) {
  auto* copy = new (std::nothrow) StreamCallbacks(callbacks);
  if (copy == nullptr) return nullptr;
  const cookie_io_functions_t functions = {cookieRead, cookieWrite, nullptr, cookieClose};
  std::FILE* stream = fopencookie(copy, callbacks.read != nullptr ? "rb" : "wb", functions);
  if (stream == nullptr) delete copy;
  return stream;
}
std::FILE* standardInputImpl() { return stdin; }
std::FILE* standardOutputImpl() { return stdout; }
std::FILE* messageStreamImpl() { return stderr; }
// POSIX streams make no newline translation; binary mode is a no-op here.
void setBinaryModeImpl(std::FILE* /*stream*/) {}
bool isTerminalImpl(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

// realpath() fails for a file that does not exist yet (an output file), so only the directory
// part is resolved; removing ".." as text would name another directory wherever a symbolic
// link lies before it. A last component of "." or ".." is a directory itself and is resolved
// whole.
bool fullPathImpl(const char* name, char* out, std::size_t outCapacity) {
  if (name == nullptr || name[0] == '\0') return false;
  const std::size_t directoryLength = common::directoryLength(name);
  const char* last = name + directoryLength;
  char resolved[PATH_MAX];
  if (last[0] == '\0' || std::strcmp(last, ".") == 0 || std::strcmp(last, "..") == 0) {
    if (::realpath(name, resolved) == nullptr) return false;
    last = "";
  } else {
    const std::string directory =
        directoryLength == 0 ? std::string(".") : std::string(name, directoryLength);
    if (::realpath(directory.c_str(), resolved) == nullptr) return false;
  }
  std::string path = resolved;
  if (last[0] != '\0') {
    if (path.back() != '/') path += '/';
    path += last;
  }
  if (path.size() > kMaxFullPath || path.size() + 1 > outCapacity) return false;
  std::memcpy(out, path.c_str(), path.size() + 1);
  return true;
}

// rename() silently replaces an existing target; the final move of an output that must not
// overwrite anything uses RENAME_NOREPLACE, and link()+unlink() where the file system
// does not support it.
bool renameNoReplaceImpl(const char* from, const char* to) {
  if (syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(from, to) != 0) return false;
  ::unlink(from);
  return true;
}
bool renameReplaceImpl(const char* from, const char* to) { return std::rename(from, to) == 0; }
bool removeImpl(const char* path) { return std::remove(path) == 0; }

void nowImpl(std::int32_t* seconds, std::int32_t* millis) {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  *seconds = static_cast<std::int32_t>(tv.tv_sec);
  *millis = static_cast<std::int32_t>(tv.tv_usec / 1000);
}

void sleepMillisImpl(std::int32_t millis) {
  if (millis <= 0) return;
  struct timespec ts {};
  ts.tv_sec = millis / 1000;
  ts.tv_nsec = static_cast<long>(millis % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// glibc's RAND_MAX is not 32767, so the generator is our own: the classic linear
// congruential generator whose high bits yield 0..32767.
// One generator per thread: every encryption call seeds it and then draws from it on the same
// thread, so blocks encrypted at the same time by different workers cannot disturb each other.
thread_local std::uint32_t gRandomState = 1;
void seedRandomImpl(std::uint32_t seed) { gRandomState = seed; }
std::int32_t nextRandomImpl() {
  gRandomState = gRandomState * 1103515245U + 12345U;
  return static_cast<std::int32_t>((gRandomState >> 16) & 0x7FFFU);
}

int flushImpl(std::FILE* stream) { return std::fflush(stream); }

bool existsImpl(const char* path) {
  struct stat st {};
  return ::lstat(path, &st) == 0;
}

// The handler may run at any moment, so it touches only this fixed buffer and calls only
// async-signal-safe functions (unlink, _exit). The path is switched off while it changes.
char gInterruptPath[4096];
volatile std::sig_atomic_t gInterruptPathSet = 0;

void interruptHandler(int signalNumber) {
  if (gInterruptPathSet != 0) ::unlink(gInterruptPath);
  ::_exit(128 + signalNumber);
}

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};
bool gHandlersInstalled = false;

sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : kInterruptSignals) sigaddset(&set, s);
  return set;
}

void removeOnInterruptImpl(const char* path) {
  if (!gHandlersInstalled) {
    struct sigaction action {};
    action.sa_handler = interruptHandler;
    action.sa_mask = interruptSet();
    for (const int s : kInterruptSignals) sigaction(s, &action, nullptr);
    // A closed pipe or the file-size limit then shows as a failing write (EPIPE, EFBIG),
    // which the run reports and cleans up after, instead of a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    gHandlersInstalled = true;
  }
  gInterruptPathSet = 0;
  if (path == nullptr) return;
  const std::size_t length = std::strlen(path);
  if (length >= sizeof gInterruptPath) return;
  std::memcpy(gInterruptPath, path, length + 1);
  gInterruptPathSet = 1;
}

void holdInterruptsImpl(bool hold) {
  const sigset_t set = interruptSet();
  pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Ignoring a signal also discards it where it is pending, so one that came while the output
// was being renamed under held interrupts is dropped when they are let through again.
void settleInterruptsImpl() {
  gInterruptPathSet = 0;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (const int s : kInterruptSignals) sigaction(s, &ignore, nullptr);
  gHandlersInstalled = false;
}

bool statFileImpl(std::FILE* stream, FileMetadata* out) {
  const int fd = fileno(stream);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  out->regular = S_ISREG(st.st_mode);
  out->size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  out->mode = static_cast<std::uint32_t>(st.st_mode) & kModeBits;
  out->owner = static_cast<std::uint32_t>(st.st_uid);
  out->group = static_cast<std::uint32_t>(st.st_gid);
  out->accessSeconds = static_cast<std::int64_t>(st.st_atim.tv_sec);
  out->accessNanos = static_cast<std::int64_t>(st.st_atim.tv_nsec);
  out->modifySeconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  out->modifyNanos = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  return true;
}

bool setPermissionsImpl(std::FILE* stream, std::uint32_t mode) {
  const int fd = fileno(stream);
  return fd >= 0 && ::fchmod(fd, static_cast<mode_t>(mode & kModeBits)) == 0;
}

bool setTimesImpl(std::FILE* stream, const FileMetadata& times) {
  const int fd = fileno(stream);
  struct timespec ts[2]{};
  ts[0].tv_sec = static_cast<time_t>(times.accessSeconds);
  ts[0].tv_nsec = static_cast<long>(times.accessNanos);
  ts[1].tv_sec = static_cast<time_t>(times.modifySeconds);
  ts[1].tv_nsec = static_cast<long>(times.modifyNanos);
  return fd >= 0 && ::futimens(fd, ts) == 0;
}

PathKind pathKindImpl(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return PathKind::kMissing;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode)) return PathKind::kStream;
  if (S_ISDIR(st.st_mode) || S_ISSOCK(st.st_mode)) return PathKind::kForbidden;
  return PathKind::kReplaced;
}

std::size_t nameMaxImpl(const char* directory) {
  const long limit = ::pathconf(directory, _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

// umask can only be read by setting it; the run calls this on its own thread while no other
// thread creates files.
std::uint32_t creationModeImpl() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return static_cast<std::uint32_t>(0666 & ~mask);
}

// The terminal settings in force before the echo was switched off, for the handler that puts
// them back when a signal ends the process at the prompt (tcsetattr is async-signal-safe).
int gHiddenFd = -1;
struct termios gHiddenSaved {};
volatile std::sig_atomic_t gHiddenEchoOff = 0;

void hiddenReadHandler(int signalNumber) {
  if (gHiddenEchoOff != 0) {
    ::tcsetattr(gHiddenFd, TCSANOW, &gHiddenSaved);
    [[maybe_unused]] const ssize_t written = ::write(gHiddenFd, "\n", 1);
  }
  ::_exit(128 + signalNumber);
}

void wipeBytes(volatile char* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) bytes[i] = '\0';
}

// The line is read byte by byte with read(2) rather than through a stdio stream, so that no
// buffer of ours but `out` ever holds the key.
TerminalRead readHiddenImpl(const char* prompt, char* out, std::size_t capacity) {
  if (capacity == 0) return TerminalRead::kFailed;
  out[0] = '\0';
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return TerminalRead::kNoTerminal;
  struct termios saved {};
  if (::tcgetattr(fd, &saved) != 0) {
    ::close(fd);
    return TerminalRead::kFailed;
  }

  struct sigaction action {};
  action.sa_handler = hiddenReadHandler;
  action.sa_mask = interruptSet();
  struct sigaction previous[std::size(kInterruptSignals)]{};
  const sigset_t held = interruptSet();
  sigset_t before;
  // No signal between switching the echo off and the handler knowing how to switch it on.
  sigprocmask(SIG_BLOCK, &held, &before);
  for (std::size_t i = 0; i < std::size(kInterruptSignals); ++i) {
    sigaction(kInterruptSignals[i], &action, &previous[i]);
  }
  gHiddenFd = fd;
  gHiddenSaved = saved;
  struct termios hidden = saved;
  hidden.c_lflag &= static_cast<tcflag_t>(~ECHO);
  hidden.c_lflag |= ECHONL;  // the line end still shows, so what follows starts a new line
  const bool echoOff = ::tcsetattr(fd, TCSAFLUSH, &hidden) == 0;
  gHiddenEchoOff = echoOff ? 1 : 0;
  sigprocmask(SIG_SETMASK, &before, nullptr);

  TerminalRead result = TerminalRead::kFailed;
  if (echoOff && ::write(fd, prompt, std::strlen(prompt)) >= 0) {
    std::size_t length = 0;
    char c = '\0';
    for (;;) {
      const ssize_t n = ::read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (c == '\n') {
        result = TerminalRead::kRead;
        break;
      }
      if (length + 1 < capacity) out[length++] = c;
    }
    wipeBytes(&c, 1);
    out[length] = '\0';
    if (result != TerminalRead::kRead) wipeBytes(out, capacity);
  }

  sigprocmask(SIG_BLOCK, &held, nullptr);
  if (echoOff) ::tcsetattr(fd, TCSAFLUSH, &saved);
  gHiddenEchoOff = 0;
  gHiddenFd = -1;
  for (std::size_t i = 0; i < std::size(kInterruptSignals); ++i) {
    sigaction(kInterruptSignals[i], &previous[i], nullptr);
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  ::close(fd);
  return result;
}

int cpuCountImpl() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

bool startThreadImpl(Thread* thread, void* (*body)(void*), void* argument) {
  static_assert(sizeof(pthread_t) <= sizeof thread->handle);
  // The workers allocate little (a sort's buckets, a scratch stream): one shared allocator
  // arena serves them without the 64 MB of address space that glibc reserves per thread.
  static const bool oneArena = mallopt(M_ARENA_MAX, 1) == 1;
  (void)oneArena;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  (void)pthread_attr_setstacksize(&attributes, kThreadStackBytes);
  // A new thread starts with the mask of the one that creates it.
  const sigset_t held = interruptSet();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &held, &before);
  pthread_t id{};
  const bool started = pthread_create(&id, &attributes, body, argument) == 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  pthread_attr_destroy(&attributes);
  if (!started) return false;
  thread->handle = 0;
  std::memcpy(&thread->handle, &id, sizeof id);
  return true;
}

void joinThreadImpl(Thread thread) {
  pthread_t id{};
  std::memcpy(&id, &thread.handle, sizeof id);
  (void)pthread_join(id, nullptr);
}

void adviseHugePagesImpl(void* address, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  (void)madvise(address, bytes, MADV_HUGEPAGE);  // advice only: without it, small pages serve
#else
  (void)address;
  (void)bytes;
#endif
}

// Designated, so that no reordering of the record can swap two entries of the same type.
constexpr Platform kDefaults = {
    .openRead = openReadImpl,
    .openWrite = openWriteImpl,
    .createTemp = createTempImpl,
    .read = readImpl,
    .write = writeImpl,
    .close = closeImpl,
    .error = errorImpl,
    .openCallbacks = openCallbacksImpl,
    .standardInput = standardInputImpl,
    .standardOutput = standardOutputImpl,
    .messageStream = messageStreamImpl,
    .setBinaryMode = setBinaryModeImpl,
    .isTerminal = isTerminalImpl,
    .fullPath = fullPathImpl,
    .renameNoReplace = renameNoReplaceImpl,
    .renameReplace = renameReplaceImpl,
    .remove = removeImpl,
    .now = nowImpl,
    .sleepMillis = sleepMillisImpl,
    .seedRandom = seedRandomImpl,
    .nextRandom = nextRandomImpl,
    .flush = flushImpl,
    .exists = existsImpl,
    .removeOnInterrupt = removeOnInterruptImpl,
    .holdInterrupts = holdInterruptsImpl,
    .settleInterrupts = settleInterruptsImpl,
    .statFile = statFileImpl,
    .setPermissions = setPermissionsImpl,
    .setTimes = setTimesImpl,
    .pathKind = pathKindImpl,
    .nameMax = nameMaxImpl,
    .creationMode = creationModeImpl,
    .readHidden = readHiddenImpl,
    .cpuCount = cpuCountImpl,
    .startThread = startThreadImpl,
    .joinThread = joinThreadImpl,
    .adviseHugePages = adviseHugePagesImpl,
};

Platform gCurrent = kDefaults;

}  // namespace

Platform& current() { return gCurrent; }
void restoreDefaults() { gCurrent = kDefaults; }

}  // namespace platform
