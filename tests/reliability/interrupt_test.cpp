// Interrupts of the built program in the middle of a long run: SIGINT, SIGTERM and SIGHUP,
// once the temporary file exists and while data flows from a pipe that is fed step by step,
// packing and unpacking. The run must end with 128 + the signal, remove its temporary file
// and leave the old output as it was. Progress is observed through inotify on the scratch
// directory, so the test waits for events, never for time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>
#include <string>

#include "cli/options.h"
#include "reliability/reliability_support.h"
#include "result/result_code.h"
#include "support/named_cases.h"

namespace reliability {
namespace {

using testsupport::caseName;
using testsupport::PrintTo;  // NOLINT(misc-unused-using-decls): gtest finds it by ADL

// Waits until inotify reports `mask` for an entry whose name begins with "krvc.temp";
// false when nothing came within the guard time (which a working program never needs).
bool waitForTemporary(int watch, std::uint32_t mask) {
  constexpr int kGuardMillis = 20000;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    pollfd p{watch, POLLIN, 0};
    if (poll(&p, 1, kGuardMillis) != 1) return false;
    const ssize_t n = read(watch, buffer, sizeof buffer);
    if (n <= 0) return false;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & mask) != 0 && event->len > 0 &&
          std::strncmp(event->name, "krvc.temp", 9) == 0) {
        return true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// Lines of pseudo-random letters: about half the size when packed, so that a packed file of
// several megabytes fills the unpacking buffer and its blocks are unpacked while data flows.
Bytes randomText(std::size_t size) {
  Bytes text;
  text.reserve(size);
  std::uint32_t state = 2463534242U;
  while (text.size() < size) {
    state ^= state << 13U;
    state ^= state >> 17U;
    state ^= state << 5U;
    text.push_back(text.size() % 61 == 60 ? '\n' : static_cast<std::uint8_t>('a' + (state & 15U)));
  }
  return text;
}

bool writeAll(int fd, const Bytes& bytes, std::size_t from, std::size_t to) {
  while (from < to) {
    const ssize_t n = write(fd, bytes.data() + from, to - from);
    if (n <= 0) return false;
    from += static_cast<std::size_t>(n);
  }
  return true;
}

enum class Point {
  kTemporaryCreated,  // the temporary file exists, no data has come yet
  kDataWritten,       // several blocks have been read and written to the temporary file
};

struct InterruptCase {
  const char* name;
  int signal;
  bool unpack;
  Point point;
  const char* workers = "-tj0";  // the block workers: as many as the CPUs by default
};

constexpr std::array<InterruptCase, 12> kCases = {{
    {"IntPackAtStart", SIGINT, false, Point::kTemporaryCreated},
    {"TermPackAtStart", SIGTERM, false, Point::kTemporaryCreated},
    {"HupPackAtStart", SIGHUP, false, Point::kTemporaryCreated},
    {"IntPackMidRun", SIGINT, false, Point::kDataWritten},
    {"TermPackMidRun", SIGTERM, false, Point::kDataWritten},
    {"HupPackMidRun", SIGHUP, false, Point::kDataWritten},
    {"IntUnpackMidRun", SIGINT, true, Point::kDataWritten},
    {"TermUnpackMidRun", SIGTERM, true, Point::kDataWritten},
    {"HupUnpackMidRun", SIGHUP, true, Point::kDataWritten},
    {"TermPackMidRunTwoWorkers", SIGTERM, false, Point::kDataWritten, "-tj2"},
    {"IntUnpackMidRunEightWorkers", SIGINT, true, Point::kDataWritten, "-tj8"},
    {"HupUnpackMidRunOneWorker", SIGHUP, true, Point::kDataWritten, "-tj1"},
}};

class Interrupt : public ReliabilityTest, public testing::WithParamInterface<InterruptCase> {
 protected:
  void SetUp() override {
    ReliabilityTest::SetUp();
    previousPipe_ = signal(SIGPIPE, SIG_IGN);  // the child may end while we feed it
  }
  void TearDown() override {
    signal(SIGPIPE, previousPipe_);
    ReliabilityTest::TearDown();
  }
  void (*previousPipe_)(int) = nullptr;
};

TEST_P(Interrupt, SignalRemovesTemporaryAndKeepsOldOutput) {
  constexpr std::size_t kFirstFeed = std::size_t{256} * 1024;
  const InterruptCase& c = GetParam();
  ScratchDir dir;
  // Several blocks of the default size, each written to the temporary file as soon as it is
  // packed or unpacked.
  const Bytes text = randomText(5U << 20U);
  Bytes feed = text;
  if (c.unpack) {
    writeFile(dir.file("data.txt"), text);
    ASSERT_EQ(runProgram(dir.path().string(), {"data.txt", "data.pk", "-c"}), 0);
    feed = readFile(dir.file("data.pk"));
  }
  const Bytes old = {'k', 'e', 'e', 'p', '\n'};
  writeFile(dir.file("old.out"), old);

  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_CREATE | IN_MODIFY), 0);
  std::array<int, 2> pipeFds{};
  ASSERT_EQ(pipe2(pipeFds.data(), O_CLOEXEC), 0);
  const Child child = spawnProgram(dir.path().string(),
                                   {"-stdin", "old.out", c.unpack ? "-d" : "-c", "-o", c.workers},
                                   pipeFds[0], devNull(), devNull());
  close(pipeFds[0]);
  ASSERT_GT(child.pid, 0);

  bool ready = true;
  if (c.unpack) {
    // The header comes with the first read, which the input's read-ahead serves in pieces of
    // 64 KB; the temporary file is created once the header has been checked.
    ready = writeAll(pipeFds[1], feed, 0, kFirstFeed) && waitForTemporary(watch, IN_CREATE);
  } else {
    ready = waitForTemporary(watch, IN_CREATE);
  }
  if (ready && c.point == Point::kDataWritten) {
    // Most of the data, then wait until the program has written to the temporary file. An
    // unpacking run takes its first block once its 1.8 MB buffer of packed data is full.
    ready = writeAll(pipeFds[1], feed, c.unpack ? kFirstFeed : 0, feed.size() * 4 / 5) &&
            waitForTemporary(watch, IN_MODIFY);
  }
  kill(child.pid, c.signal);
  const int status = waitExit(child);
  close(pipeFds[1]);
  close(watch);

  EXPECT_TRUE(ready) << "the program showed no progress";
  EXPECT_EQ(status, 128 + c.signal);
  EXPECT_TRUE(temporaries(dir).empty());
  EXPECT_EQ(readFile(dir.file("old.out")), old);
}

INSTANTIATE_TEST_SUITE_P(Reliability, Interrupt, testing::ValuesIn(kCases),
                         caseName<InterruptCase>);

// A signal at the end of a run, sent at chosen moments through the platform layer. Before the
// rename the run fails with 128 + the signal and the output name is as it was; from the rename
// on the run has succeeded: 0, the new output in place.
enum class LatePoint {
  kMetadata,      // while the finished temporary file gets the input's times
  kBeforeRename,  // inside the rename, before the file is moved
  kAfterRename,   // inside the rename, after the file has moved
  kAfterRun,      // after the run has returned, before the process ends
};

struct LateCase {
  const char* name;
  LatePoint point;
  bool unpack;
  bool overwrite;  // -o over an old output; else no output exists before the run
  const char* workers;
  int signal;
};

constexpr std::array<LateCase, 12> kLateCases = {{
    {"MetadataPack", LatePoint::kMetadata, false, true, "-tj2", SIGTERM},
    {"MetadataUnpackNew", LatePoint::kMetadata, true, false, "-tj8", SIGINT},
    {"BeforeRenamePack", LatePoint::kBeforeRename, false, true, "-tj8", SIGTERM},
    {"BeforeRenameUnpack", LatePoint::kBeforeRename, true, true, "-tj2", SIGHUP},
    {"BeforeRenamePackNew", LatePoint::kBeforeRename, false, false, "-tj1", SIGINT},
    {"AfterRenamePack", LatePoint::kAfterRename, false, true, "-tj2", SIGINT},
    {"AfterRenameUnpack", LatePoint::kAfterRename, true, true, "-tj8", SIGTERM},
    {"AfterRenameUnpackNew", LatePoint::kAfterRename, true, false, "-tj1", SIGHUP},
    {"AfterRunPack", LatePoint::kAfterRun, false, true, "-tj8", SIGHUP},
    {"AfterRunUnpack", LatePoint::kAfterRun, true, true, "-tj2", SIGTERM},
    {"AfterRunPackNew", LatePoint::kAfterRun, false, false, "-tj2", SIGTERM},
    {"AfterRunUnpackNew", LatePoint::kAfterRun, true, false, "-tj8", SIGINT},
}};

// The real entries and the case, for the hooks of the child process.
struct LateSignal {
  platform::Platform real{};
  LatePoint point = LatePoint::kMetadata;
  int signal = 0;
};
LateSignal& lateSignal() {
  static LateSignal s;
  return s;
}

void sendAt(LatePoint point) {
  if (lateSignal().point == point) kill(getpid(), lateSignal().signal);
}

bool renameWithSignal(bool (*rename)(const char*, const char*), const char* from, const char* to) {
  sendAt(LatePoint::kBeforeRename);
  const bool moved = rename(from, to);
  sendAt(LatePoint::kAfterRename);
  return moved;
}

// Runs the command line in a child of this process with the hooks in place; its exit status.
int runWithLateSignal(const std::string& dir, const LateCase& c,
                      const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(100);
    LateSignal& s = lateSignal();
    s.real = platform::current();
    s.point = c.point;
    s.signal = c.signal;
    platform::Platform& os = platform::current();
    os.setTimes = [](std::FILE* stream, const platform::FileMetadata& times) {
      sendAt(LatePoint::kMetadata);
      return lateSignal().real.setTimes(stream, times);
    };
    os.renameReplace = [](const char* from, const char* to) {
      return renameWithSignal(lateSignal().real.renameReplace, from, to);
    };
    os.renameNoReplace = [](const char* from, const char* to) {
      return renameWithSignal(lateSignal().real.renameNoReplace, from, to);
    };
    testsupport::Argv argv("krvc", args);
    std::array<char, cli::kNameCapacity> in{};
    std::array<char, cli::kNameCapacity> out{};
    const int rc = cli::parseOptions(argv.argc(), argv.argv(), in.data(), out.data());
    sendAt(LatePoint::kAfterRun);
    _exit(rc & 0xFF);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

class LateInterrupt : public ReliabilityTest, public testing::WithParamInterface<LateCase> {};

TEST_P(LateInterrupt, OutcomeMatchesTheOutputName) {
  const LateCase& c = GetParam();
  ScratchDir dir;
  const Bytes text = textLines(20000, 3000);  // several blocks of the default size
  writeFile(dir.file("data.txt"), text);
  ASSERT_EQ(runProgram(dir.path().string(), {"data.txt", "data.pk", "-c"}), 0);
  const Bytes old = {'o', 'l', 'd', '\n'};
  if (c.overwrite) writeFile(dir.file("result"), old);
  std::vector<std::string> args = {c.unpack ? "data.pk" : "data.txt", "result",
                                   c.unpack ? "-d" : "-c", c.workers};
  if (c.overwrite) args.emplace_back("-o");

  const int status = runWithLateSignal(dir.path().string(), c, args);

  EXPECT_TRUE(temporaries(dir).empty());
  if (c.point == LatePoint::kMetadata) {
    EXPECT_EQ(status, 128 + c.signal);
    if (c.overwrite) {
      EXPECT_EQ(readFile(dir.file("result")), old);
    } else {
      EXPECT_FALSE(fileExists(dir.file("result")));
    }
  } else {
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(readFile(dir.file("result")) == (c.unpack ? text : readFile(dir.file("data.pk"))))
        << "the output in place is not the run's";
  }
}

INSTANTIATE_TEST_SUITE_P(Reliability, LateInterrupt, testing::ValuesIn(kLateCases),
                         caseName<LateCase>);

}  // namespace
}  // namespace reliability
