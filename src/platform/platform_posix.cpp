// Linux defaults of the platform record.
#include "platform/platform.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iterator>

namespace platform {
namespace {

std::FILE* openReadImpl(const char* path) { return std::fopen(path, "rb"); }
std::FILE* openWriteImpl(const char* path) { return std::fopen(path, "wb"); }

// Two runs writing into one directory must never share a temporary file, so the name gets
// a suffix unique to this process and is created with O_EXCL; 0666 lets the umask decide the
// permissions, as for any normally created file.
std::FILE* createTempImpl(const char* prefix, char* pathOut, std::size_t pathCapacity) {
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    const unsigned tag = static_cast<unsigned>(ts.tv_nsec) ^ (++counter * 2654435761U);
    const int n = std::snprintf(pathOut, pathCapacity, "%s.%ld.%08x", prefix,
                                static_cast<long>(getpid()), tag);
    if (n < 0 || static_cast<std::size_t>(n) >= pathCapacity) return nullptr;
    const int fd = ::open(pathOut, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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
// per-call locking; the error and end-of-file tests run on every loop turn.
std::size_t readImpl(void* buffer, std::size_t size, std::FILE* stream) {
  return fread_unlocked(buffer, 1, size, stream);
}
std::size_t writeImpl(const void* buffer, std::size_t size, std::FILE* stream) {
  return fwrite_unlocked(buffer, 1, size, stream);
}
int closeImpl(std::FILE* stream) { return std::fclose(stream); }
bool errorImpl(std::FILE* stream) { return ferror_unlocked(stream) != 0; }
bool eofImpl(std::FILE* stream) { return feof_unlocked(stream) != 0; }
std::FILE* standardInputImpl() { return stdin; }
std::FILE* standardOutputImpl() { return stdout; }
std::FILE* messageStreamImpl() { return stderr; }
// POSIX streams make no newline translation; binary mode is a no-op here.
void setBinaryModeImpl(std::FILE* /*stream*/) {}
bool isTerminalImpl(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

// realpath() fails for a file that does not exist yet (an output file), so the path is
// made absolute and normalised lexically: "." and empty components vanish, ".." removes
// the component before it.
bool fullPathImpl(const char* name, char* out, std::size_t outCapacity) {
  if (name == nullptr || name[0] == '\0') return false;
  char joined[8192];
  if (name[0] == '/') {
    if (std::strlen(name) >= sizeof joined) return false;
    std::strcpy(joined, name);
  } else {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    const int n = std::snprintf(joined, sizeof joined, "%s/%s", cwd, name);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof joined) return false;
  }
  char result[8192];
  std::size_t len = 0;
  const char* p = joined;
  while (*p != '\0') {
    while (*p == '/') ++p;
    const char* start = p;
    while (*p != '\0' && *p != '/') ++p;
    const std::size_t partLen = static_cast<std::size_t>(p - start);
    if (partLen == 0 || (partLen == 1 && start[0] == '.')) continue;
    if (partLen == 2 && start[0] == '.' && start[1] == '.') {
      while (len > 0 && result[len - 1] != '/') --len;
      if (len > 0) --len;
      continue;
    }
    result[len++] = '/';
    std::memcpy(result + len, start, partLen);
    len += partLen;
  }
  if (len == 0) result[len++] = '/';
  result[len] = '\0';
  if (len > kMaxFullPath || len + 1 > outCapacity) return false;
  std::memcpy(out, result, len + 1);
  return true;
}

bool canOpenForReadingImpl(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  std::fclose(f);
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
std::uint32_t gRandomState = 1;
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

void removeOnInterruptImpl(const char* path) {
  static bool installed = false;
  if (!installed) {
    struct sigaction action {};
    action.sa_handler = interruptHandler;
    sigemptyset(&action.sa_mask);
    for (const int s : kInterruptSignals) sigaddset(&action.sa_mask, s);
    for (const int s : kInterruptSignals) sigaction(s, &action, nullptr);
    installed = true;
  }
  gInterruptPathSet = 0;
  if (path == nullptr || std::strlen(path) >= sizeof gInterruptPath) return;
  std::strcpy(gInterruptPath, path);
  gInterruptPathSet = 1;
}

void holdInterruptsImpl(bool hold) {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : kInterruptSignals) sigaddset(&set, s);
  sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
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

// The terminal settings in force before the echo was switched off, for the handler that puts
// them back when a signal ends the process at the prompt (tcsetattr is async-signal-safe).
int gHiddenFd = -1;
struct termios gHiddenSaved {};
volatile std::sig_atomic_t gHiddenEchoOff = 0;

void hiddenReadHandler(int signalNumber) {
  if (gHiddenEchoOff != 0) {
    ::tcsetattr(gHiddenFd, TCSANOW, &gHiddenSaved);
    (void)!::write(gHiddenFd, "\n", 1);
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
  sigemptyset(&action.sa_mask);
  for (const int s : kInterruptSignals) sigaddset(&action.sa_mask, s);
  struct sigaction previous[std::size(kInterruptSignals)]{};
  sigset_t held;
  sigset_t before;
  sigemptyset(&held);
  for (const int s : kInterruptSignals) sigaddset(&held, s);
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

constexpr Platform kDefaults = {
    openReadImpl,
    openWriteImpl,
    createTempImpl,
    readImpl,
    writeImpl,
    closeImpl,
    errorImpl,
    eofImpl,
    standardInputImpl,
    standardOutputImpl,
    messageStreamImpl,
    setBinaryModeImpl,
    isTerminalImpl,
    fullPathImpl,
    canOpenForReadingImpl,
    renameNoReplaceImpl,
    renameReplaceImpl,
    removeImpl,
    nowImpl,
    sleepMillisImpl,
    seedRandomImpl,
    nextRandomImpl,
    flushImpl,
    existsImpl,
    removeOnInterruptImpl,
    holdInterruptsImpl,
    statFileImpl,
    setPermissionsImpl,
    setTimesImpl,
    readHiddenImpl,
};

Platform gCurrent = kDefaults;

}  // namespace

Platform& current() { return gCurrent; }
void restoreDefaults() { gCurrent = kDefaults; }

}  // namespace platform
