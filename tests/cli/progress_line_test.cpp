// The progress line: its text, when it appears and how often it is redrawn under a fake clock
// as the job driver reports the bytes, the switches that keep it off, a run of the command line
// in process, and the built program on a pseudo-terminal, where a finished run must leave a
// clean line and a redirected standard error must see nothing.
#include "cli/progress_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "cli/options.h"
#include "container/container_state.h"
#include "job/job_driver.h"
#include "job/krvc_runner.h"
#include "job/progress.h"
#include "job/scratch_dir.h"
#include "pipeline/block_engine.h"
#include "platform/platform.h"
#include "pool/pool.h"
#include "settings/run_settings.h"
#include "support/argv.h"
#include "support/fake_clock.h"
#include "support/name_buffer.h"
#include "support/program_state.h"

namespace {

using jobtest::readFile;
using jobtest::ScratchDir;
using jobtest::writeFile;
using result::ResultCode;
using testsupport::MessageCapture;

std::string formatted(std::uint64_t done, bool totalKnown, std::uint64_t total,
                      std::int64_t elapsedMillis) {
  std::array<char, cli::kProgressLineCapacity> line{};
  const std::size_t length = cli::formatProgress(line, done, totalKnown, total, elapsedMillis);
  EXPECT_EQ(length, std::strlen(line.data()));
  return std::string(line.data(), length);
}

TEST(ProgressText, ShowsBytesRateAndTimeLeft) {
  struct Case {
    std::uint64_t done;
    bool totalKnown;
    std::uint64_t total;
    std::int64_t elapsedMillis;
    const char* expected;
  };
  const Case cases[] = {
      {120'000'000, true, 1'200'000'000, 10'000, "krvc: 120.0 MB of 1.2 GB, 12.0 MB/s, 1:30 left"},
      {5'500'000, false, 0, 2'000, "krvc: 5.5 MB, 2.8 MB/s"},  // a pipe: no total, no time
      {999, true, 2'000, 1'000, "krvc: 999 B of 2.0 kB, 999 B/s, 0:02 left"},  // 1.002 s rounds up
      {999'960, false, 0, 1'000, "krvc: 1.0 MB, 1.0 MB/s"},  // 1000.0 kB moves to the next unit
      {1'000'000'000, true, 100'000'000'000, 100'000,
       "krvc: 1.0 GB of 100.0 GB, 10.0 MB/s, 2:45:00 left"},
      {3'000, true, 2'000, 1'000, "krvc: 3.0 kB of 2.0 kB, 3.0 kB/s, 0:00 left"},  // file grew
      {0, true, 1'000'000, 1'500, "krvc: 0 B of 1.0 MB, 0 B/s"},  // no rate yet, no time left
      {1, true, 1'000'000'000'000, 1'000'000'000, "krvc: 1 B of 1.0 TB, 0 B/s, 9999:00:00 left"},
      {7'000'000'000'000'000, false, 0, 1'000, "krvc: 7000.0 TB, 7000.0 TB/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(formatted(c.done, c.totalKnown, c.total, c.elapsedMillis), c.expected);
  }
}

TEST(ProgressText, IsCutToTheBuffer) {
  std::array<char, 12> small{};
  EXPECT_EQ(cli::formatProgress(small, 120'000'000, true, 1'200'000'000, 10'000), 11U);
  EXPECT_STREQ(small.data(), "krvc: 120.0");
}

// A clock that the test moves by hand and that counts its reads. The time is atomic: with
// block workers a test's write hook reads it on the writer thread while the run moves it.
struct TestClock {
  std::atomic<std::int64_t> millis = 0;
  int reads = 0;
  std::int64_t advancePerRead = 0;  // moves the clock on each read (a run in process)
};
TestClock& testClock() {
  static TestClock clock;
  return clock;
}

void installTestClock(std::int64_t startMillis, std::int64_t advancePerRead = 0) {
  testClock().millis = startMillis;
  testClock().reads = 0;
  testClock().advancePerRead = advancePerRead;
  platform::current().now = [](std::int32_t* seconds, std::int32_t* millis) {
    TestClock& clock = testClock();
    ++clock.reads;
    const std::int64_t now = clock.millis += clock.advancePerRead;
    *seconds = static_cast<std::int32_t>(now / 1000);
    *millis = static_cast<std::int32_t>(now % 1000);
  };
}

// A run's progress as the tool shows it: the driver's reports drawn as the tool's line, which
// it asks for only where the message stream is a terminal.
struct ShownProgress {
  cli::ProgressLine line;
  job::ProgressReport report{
      [](void* user, std::uint64_t done, std::uint64_t total, bool totalKnown) {
        static_cast<cli::ProgressLine*>(user)->update(done, totalKnown, total);
      },
      &line};
  job::Progress progress;

  void start(bool totalKnown, std::uint64_t total) {
    job::startProgress(progress, testsupport::settings(), totalKnown, total,
                       cli::ProgressLine::wanted() ? &report : nullptr);
  }
  void end() {
    job::endProgress(progress);
    line.erase();
  }
};

class Progress : public testsupport::FreshProgramTest {
 protected:
  void SetUp() override {
    FreshProgramTest::SetUp();
    platform::current().isTerminal = [](std::FILE*) { return true; };
  }

  // Calls noteProgress every `stepMillis` of the clock until `untilMillis` after the start,
  // with enough new bytes each time that every call reads the clock.
  static void drive(job::Progress& progress, std::int64_t stepMillis, std::int64_t untilMillis,
                    std::vector<std::size_t>* lengths, const MessageCapture* capture) {
    std::uint64_t done = 0;
    for (std::int64_t t = stepMillis; t <= untilMillis; t += stepMillis) {
      testClock().millis += stepMillis;
      done += job::kProgressCheckBytes;
      job::noteProgress(progress, done);
      if (lengths != nullptr) lengths->push_back(capture->text().size());
    }
  }

  // What a run of `runMillis` on a terminal writes, with the settings that `setup` makes.
  static std::string messagesOfARun(void (*setup)(), std::int64_t runMillis) {
    testsupport::settings() = settings::RunSettings{};
    platform::current().isTerminal = [](std::FILE*) { return true; };
    setup();
    const MessageCapture capture;
    installTestClock(0);
    ShownProgress shown;
    shown.start(true, 10'000'000);
    drive(shown.progress, 100, runMillis, nullptr, nullptr);
    shown.end();
    return capture.text();
  }
};

TEST_F(Progress, AppearsAfterOneSecondRedrawsAtMostFourTimesASecondAndIsErased) {
  MessageCapture capture;
  installTestClock(50'000);
  ShownProgress shown;
  shown.start(true, 10'000'000);
  std::vector<std::size_t> lengths;
  drive(shown.progress, 100, 3'000, &lengths, &capture);

  // Nothing during the first second; then a redraw at 1.1 s and every 300 ms after it, the
  // first multiple of the 100 ms steps that is at least 250 ms later.
  std::vector<int> redrawnAt;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    if (lengths[i] != (i == 0 ? 0 : lengths[i - 1]))
      redrawnAt.push_back(static_cast<int>(i + 1) * 100);
  }
  EXPECT_EQ(redrawnAt, (std::vector<int>{1100, 1400, 1700, 2000, 2300, 2600, 2900}));

  const std::string text = capture.text();
  const std::string first = "\rkrvc: 2.9 MB of 10.0 MB, 2.6 MB/s, 0:03 left\x1b[K";
  EXPECT_EQ(text.substr(0, first.size()), first);
  shown.end();
  const std::string erased = capture.text();
  EXPECT_EQ(erased.substr(text.size()), "\r\x1b[K");
  shown.end();  // a second end erases nothing more
  EXPECT_EQ(capture.text(), erased);
}

TEST_F(Progress, ReadsTheClockOnlyEverySoManyTurnsOrBytes) {
  MessageCapture capture;
  installTestClock(0);
  ShownProgress shown;
  shown.start(false, 0);
  const int afterStart = testClock().reads;
  for (std::uint32_t i = 0; i < 3 * job::kProgressCheckTurns; ++i) {
    job::noteProgress(shown.progress, 10);
  }
  EXPECT_EQ(testClock().reads - afterStart, 3);
  // A turn that brings many bytes reads it at once.
  job::noteProgress(shown.progress, 10 + job::kProgressCheckBytes);
  EXPECT_EQ(testClock().reads - afterStart, 4);
}

TEST_F(Progress, StaysOffWithoutATerminalWithATraceAndInShortRuns) {
  struct Case {
    const char* name;
    void (*setup)();
    std::int64_t runMillis;
  };
  const Case cases[] = {
      {"NotATerminal", [] { platform::current().isTerminal = [](std::FILE*) { return false; }; },
       5'000},
      {"TraceLevel", [] { testsupport::settings().traceLevel = 1; }, 5'000},
      {"LoopTrace", [] { testsupport::settings().loopTrace = 2; }, 5'000},
      {"KeyTrace", [] { testsupport::settings().keyTrace = 1; }, 5'000},
      {"BzipVerbosity", [] { testsupport::settings().bzipVerbosity = 1; }, 5'000},
      {"OneSecondOnly", [] {}, 1'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(messagesOfARun(c.setup, c.runMillis), "");
  }
}

// The line and the block workers ask the same question: a run whose switches would write lines
// while the data flows has neither. The names (-tp1) are printed before and after the data.
TEST_F(Progress, ShowsExactlyWhenTheBlockWorkersRun) {
  struct Case {
    const char* name;
    void (*setup)();
    bool shown;
  };
  const Case cases[] = {
      {"NoSwitch", [] {}, true},
      {"PrintNames", [] { testsupport::settings().printNames = 1; }, true},
      {"TraceLevel", [] { testsupport::settings().traceLevel = 1; }, false},
      {"LoopTrace", [] { testsupport::settings().loopTrace = 1; }, false},
      {"KeyTrace", [] { testsupport::settings().keyTrace = 1; }, false},
      {"BzipVerbosity", [] { testsupport::settings().bzipVerbosity = 1; }, false},
  };
  const pipeline::OutputSink discard = [](std::span<const std::uint8_t>, void*) {
    return ResultCode::kOk;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!messagesOfARun(c.setup, 5'000).empty(), c.shown);

    testsupport::engine().planWorkers(
        {container::EngineDirection::kUnpack, nullptr, nullptr, discard, nullptr});
    EXPECT_EQ(testsupport::engine().handsOutFinishedBlocks(), c.shown);
    testsupport::engine().reset();
  }
}

// The job driver feeds the command line's line with the bytes read and the input file's size,
// and the line is erased before the run returns, also when it fails.
TEST_F(Progress, RunsOfTheDriverShowTheInputsTotalAndEndErased) {
  ScratchDir dir;
  std::string text;
  for (int i = 0; text.size() < 3'000'000; ++i) text += "Zeile " + std::to_string(i) + "\n";
  text.resize(3'000'000);
  writeFile(dir.file("in.txt"), text);

  struct Case {
    const char* name;
    const char* direction;
    const char* input;
    const char* output;
    bool failWrites;
    int expected;
    const char* total;  // " of <size>" as shown
    // Clock advance per reading. The loop turns once per record when packing, but once per
    // chunk of the small packed file when unpacking block by block, so it reads the clock
    // far less often there.
    std::int64_t millisPerRead;
  };
  const Case cases[] = {
      {"Packing", "-c", "in.txt", "p.krvc", false, KRVC_OK, " of 3.0 MB", 20},
      {"Unpacking", "-d", "p.krvc", "out.txt", false, KRVC_OK, " of ", 500},
      {"FailedPacking", "-c", "in.txt", "q.krvc", true, KRVC_WRITE_ERROR, " of 3.0 MB", 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageCapture capture;
    installTestClock(0, c.millisPerRead);
    if (c.failWrites) {
      // Writes to the output fail once the run has gone on for a while.
      platform::current().write = [](const void* bytes, std::size_t size, std::FILE* stream) {
        if (stream != platform::current().messageStream() && testClock().millis > 3'000) {
          return std::size_t{0};
        }
        return std::fwrite(bytes, 1, size, stream);
      };
    }
    testsupport::Argv args("krvc", {c.direction, dir.file(c.input), dir.file(c.output)});
    std::array<char, cli::kNameCapacity> in{};
    std::array<char, cli::kNameCapacity> out{};
    EXPECT_EQ(cli::parseOptions(args.argc(), args.argv(), in.data(), out.data()), c.expected);
    const std::string shown = capture.text();
    EXPECT_NE(shown.find("\rkrvc: "), std::string::npos) << shown;
    EXPECT_NE(shown.find(c.total), std::string::npos) << shown;
    ASSERT_GE(shown.size(), 4U);
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\x1b[K");
    platform::restoreDefaults();
    platform::current().isTerminal = [](std::FILE*) { return true; };
  }
  EXPECT_TRUE(readFile(dir.file("out.txt")) == text);
}

// ---------------------------------------------------------------------------------------
// The built program on a pseudo-terminal. Its input comes through a pipe that the test keeps
// filling, so the run lasts as long as the test needs on any machine, without a sleep.

struct Terminal {
  int master = -1;
  std::string slave;
  ~Terminal() {
    if (master >= 0) close(master);
  }
};

void openTerminal(Terminal& terminal) {
  terminal.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal.master, 0);
  ASSERT_EQ(grantpt(terminal.master), 0);
  ASSERT_EQ(unlockpt(terminal.master), 0);
  const char* name = ptsname(terminal.master);
  ASSERT_NE(name, nullptr);
  terminal.slave = name;
}

struct TerminalRun {
  int status = -1;
  std::string screen;  // everything the program wrote to the terminal
};

// Runs `krvc -stdin out.krvc -c` on a terminal and feeds it until `stopFeeding` says so.
template <typename Stop>
TerminalRun runOnTerminal(const ScratchDir& work, const std::string& errPath, Stop stopFeeding) {
  TerminalRun result;
  Terminal terminal;
  openTerminal(terminal);
  if (terminal.master < 0) return result;
  int feed[2];
  EXPECT_EQ(pipe2(feed, O_CLOEXEC), 0);
  // Standard output and standard error on the terminal, or standard error in `errPath`.
  const int tty = open(terminal.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  const int err =
      errPath.empty() ? tty : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(tty, 0);
  EXPECT_GE(err, 0);
  const pid_t pid = jobtest::startProgram(KRVC_BINARY, work.path().string(), work.path().string(),
                                          {"-stdin", "out.krvc", "-c"}, "", feed[0], tty, err);
  // Only the child holds the terminal now, so it reports EIO once the child has gone.
  close(feed[0]);
  close(tty);
  if (err != tty) close(err);
  EXPECT_GT(pid, 0);
  fcntl(feed[1], F_SETFL, O_NONBLOCK);

  std::string chunk(std::size_t{64} * 1024, '\0');
  std::uint32_t state = 7;
  for (char& ch : chunk) {
    state = state * 1103515245U + 12345U;
    ch = static_cast<char>(state >> 23);
  }
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };
  std::array<char, 4096> buffer{};
  std::size_t offset = 0;
  bool open = true;
  while (open) {
    if (stopFeeding(result.screen, elapsed()) || elapsed() > 30'000) {
      close(feed[1]);
      open = false;
      break;
    }
    pollfd fds[2] = {{terminal.master, POLLIN, 0}, {feed[1], POLLOUT, 0}};
    if (poll(fds, 2, 1000) <= 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      const ssize_t n = read(terminal.master, buffer.data(), buffer.size());
      if (n > 0) result.screen.append(buffer.data(), static_cast<std::size_t>(n));
    }
    if ((fds[1].revents & (POLLERR | POLLHUP)) != 0) {
      close(feed[1]);
      open = false;
    } else if ((fds[1].revents & POLLOUT) != 0) {
      const ssize_t n = write(feed[1], chunk.data() + offset, chunk.size() - offset);
      if (n > 0) offset = (offset + static_cast<std::size_t>(n)) % chunk.size();
    }
  }
  // The program ends at the end of its input; the terminal reports EIO once it has gone.
  for (;;) {
    pollfd fd = {terminal.master, POLLIN, 0};
    if (poll(&fd, 1, 30'000) <= 0) break;
    const ssize_t n = read(terminal.master, buffer.data(), buffer.size());
    if (n <= 0) break;
    result.screen.append(buffer.data(), static_cast<std::size_t>(n));
  }
  int wstatus = 0;
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  }
  return result;
}

// True when `screen` holds one or more lines "\rkrvc: <done>, <rate>/s\x1b[K" (an input
// through a pipe has no total and so no time left) and then the erase "\r\x1b[K" as its last
// bytes.
bool onlyProgressLinesThenErased(const std::string& screen) {
  const std::string erase = "\r\x1b[K";
  const std::string start = "\rkrvc: ";
  if (screen.size() < erase.size() ||
      screen.compare(screen.size() - erase.size(), erase.size(), erase) != 0) {
    return false;
  }
  const std::string body = screen.substr(0, screen.size() - erase.size());
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < body.size(); ++lines) {
    if (body.compare(pos, start.size(), start) != 0) return false;
    const std::size_t end = body.find("\x1b[K", pos);
    if (end == std::string::npos) return false;
    const std::string text = body.substr(pos + 1, end - pos - 1);
    if (text.find_first_of("\r\n") != std::string::npos || text.find(" of ") != std::string::npos ||
        text.find(" left") != std::string::npos || text.find("B/s") == std::string::npos) {
      return false;
    }
    pos = end + 3;
  }
  return lines > 0;
}

class ProgressOnTerminal : public testing::Test {
 protected:
  void SetUp() override { previousPipeHandler_ = signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { signal(SIGPIPE, previousPipeHandler_); }
  ScratchDir work_;
  ScratchDir io_;
  sighandler_t previousPipeHandler_ = SIG_DFL;
};

TEST_F(ProgressOnTerminal, LongRunShowsTheLineAndLeavesItErased) {
  const TerminalRun run = runOnTerminal(work_, "", [](const std::string& screen, long) {
    return screen.find("krvc: ") != std::string::npos;
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(onlyProgressLinesThenErased(run.screen)) << testing::PrintToString(run.screen);
}

TEST_F(ProgressOnTerminal, RedirectedStandardErrorSeesNothing) {
  const std::string errPath = io_.file("stderr");
  // Fed for well over the second after which a terminal would show the line.
  const TerminalRun run =
      runOnTerminal(work_, errPath, [](const std::string&, long millis) { return millis > 1'500; });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.screen, "");
  EXPECT_EQ(readFile(errPath), "");
}

}  // namespace
