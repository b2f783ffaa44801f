// File metadata of finished outputs: a named output of a named input takes over the input's
// permission bits and access and modification times, standard streams keep their own, the
// temporary file is private while it is written, and a refused copy leaves a quiet success.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "container/container_state.h"
#include "job/job_driver.h"
#include "job/krvc_runner.h"
#include "job/scratch_dir.h"
#include "pipeline/block_engine.h"
#include "platform/platform.h"
#include "pool/pool.h"
#include "settings/run_settings.h"
#include "support/fake_clock.h"
#include "support/name_buffer.h"
#include "support/program_state.h"

namespace {

using jobtest::readFile;
using jobtest::RunResult;
using jobtest::ScratchDir;
using jobtest::writeFile;
using result::ResultCode;

struct Times {
  timespec access;
  timespec modify;
};

// Distinct past times with nanoseconds, access later than modification, so a swap, a cut to
// seconds or a time of the run itself all show.
constexpr Times kPackTimes = {{1'000'000'000, 987'654'321}, {999'000'000, 123'456'789}};
constexpr Times kUnpackTimes = {{1'100'000'000, 111'111'111}, {1'050'000'000, 222'222'222}};

void setMetadata(const std::string& path, mode_t mode, const Times& times) {
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  const timespec ts[2] = {times.access, times.modify};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

// Checks mode and both times, before anything reads the file and moves its access time.
void expectMetadata(const std::string& path, mode_t mode, const Times& times) {
  SCOPED_TRACE(path);
  const struct stat st = statOf(path);
  EXPECT_EQ(st.st_mode & 07777, mode);
  EXPECT_EQ(st.st_atim.tv_sec, times.access.tv_sec);
  EXPECT_EQ(st.st_atim.tv_nsec, times.access.tv_nsec);
  EXPECT_EQ(st.st_mtim.tv_sec, times.modify.tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, times.modify.tv_nsec);
}

// Shared by the injected platform entries and the test.
struct Observed {
  std::vector<std::uint32_t> permissionsSet;
  std::uint32_t fakeInputMode = 0;  // mode reported for the input; 0 reports the real one
  bool otherOwner = false;          // report the output as someone else's
  bool otherGroup = false;
  int statCalls = 0;
  mode_t modeWhileWriting = 0;  // of the first file written
};
Observed& observed() {
  static Observed o;
  return o;
}

class Metadata : public testsupport::FreshProgramTest {
 protected:
  void SetUp() override {
    FreshProgramTest::SetUp();
    observed() = Observed{};
    // A fixed umask, so the permissions of a newly created file are known: 0644.
    previousUmask_ = umask(022);
    writeFile(file("in.txt"), kText);
    setMetadata(file("in.txt"), 0640, kPackTimes);
  }
  void TearDown() override {
    umask(previousUmask_);
    FreshProgramTest::TearDown();
    observed() = Observed{};
  }

  RunResult run(const std::vector<std::string>& args, const std::string& stdinPath = "") {
    return jobtest::runKrvc(work_, io_, args, stdinPath);
  }
  std::string file(const std::string& name) const { return work_.file(name); }

  // Packs in.txt to p.krvc in process.
  ResultCode runJobInProcess() {
    testsupport::NameBuffer in = testsupport::nameBuffer(file("in.txt"));
    testsupport::NameBuffer out = testsupport::nameBuffer(file("p.krvc"));
    return job::runJob(testsupport::testJob(), job::Direction::kPack, in.data(), out.data(),
                       nullptr, "RCW ", false, 2028);
  }
  static constexpr const char* kText = "line one\nline two\r\nlast line";
  ScratchDir work_;
  ScratchDir io_;
  mode_t previousUmask_ = 022;
};

TEST_F(Metadata, NamedOutputsTakeTheInputsModeAndTimes) {
  // Packing to the default name.
  RunResult r = run({"in.txt", "-c"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  expectMetadata(file("in.txt.krvc"), 0640, kPackTimes);

  // Unpacking takes the packed file's metadata, not that of the file once packed.
  setMetadata(file("in.txt.krvc"), 0604, kUnpackTimes);
  r = run({"in.txt.krvc", "out.txt", "-d"});
  ASSERT_EQ(r.status, 0) << r.err;
  expectMetadata(file("out.txt"), 0604, kUnpackTimes);
  EXPECT_EQ(readFile(file("out.txt")), kText);

  // -o replaces an existing file whose own mode and times are those of a new file.
  writeFile(file("old.txt"), "old contents");
  ASSERT_EQ(chmod(file("old.txt").c_str(), 0666), 0);
  setMetadata(file("in.txt.krvc"), 0604, kUnpackTimes);  // reading it moved its access time
  r = run({"in.txt.krvc", "old.txt", "-d", "-o"});
  ASSERT_EQ(r.status, 0) << r.err;
  expectMetadata(file("old.txt"), 0604, kUnpackTimes);
  EXPECT_EQ(readFile(file("old.txt")), kText);

  // The name taken from the header (result 21) is no different.
  setMetadata(file("in.txt.krvc"), 0604, kUnpackTimes);
  std::filesystem::remove(file("in.txt"));
  r = run({"in.txt.krvc"});
  ASSERT_EQ(r.status, 0) << r.err;
  expectMetadata(file("in.txt"), 0604, kUnpackTimes);
}

TEST_F(Metadata, StandardStreamsKeepTheirOwnMetadata) {
  const std::time_t before = std::time(nullptr);
  const RunResult fromStdin = run({"-stdin", "s.krvc", "-c"}, file("in.txt"));
  ASSERT_EQ(fromStdin.status, 0) << fromStdin.err;
  const struct stat packed = statOf(file("s.krvc"));
  EXPECT_EQ(packed.st_mode & 07777, 0644U) << "a file created under umask 022";
  EXPECT_GE(packed.st_mtim.tv_sec, before);

  const RunResult toStdout = run({"in.txt", "-stdout", "-c"});
  ASSERT_EQ(toStdout.status, 0) << toStdout.err;
  EXPECT_FALSE(toStdout.out.empty());
  const struct stat out = statOf(io_.file("stdout"));
  EXPECT_EQ(out.st_mode & 07777, 0644U) << "the runner creates standard output with 0644";
  EXPECT_GE(out.st_mtim.tv_sec, before);
}

// A set-ID bit lends its owner's or group's rights to whoever runs the file, so it stays only
// where the output belongs to the input's owner or group.
TEST_F(Metadata, SetIdBitsStayOnlyWithTheInputsOwnerAndGroup) {
  struct Case {
    const char* name;
    bool otherOwner;
    bool otherGroup;
    std::uint32_t finalMode;
  };
  constexpr Case kCases[] = {
      {"SameOwnerAndGroup", false, false, 06755},
      {"OtherOwner", true, false, 02755},
      {"OtherGroup", false, true, 04755},
      {"OtherOwnerAndGroup", true, true, 00755},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    observed() = Observed{};
    observed().fakeInputMode = 06755;
    observed().otherOwner = c.otherOwner;
    observed().otherGroup = c.otherGroup;
    platform::current().statFile = [](std::FILE* stream, platform::FileMetadata* out) {
      platform::Platform faked = platform::current();
      platform::restoreDefaults();
      const bool ok = platform::current().statFile(stream, out);
      platform::current() = faked;
      // The first call looks at the input, later ones at the output.
      if (observed().statCalls++ == 0) {
        out->mode = observed().fakeInputMode;
      } else {
        if (observed().otherOwner) out->owner += 1;
        if (observed().otherGroup) out->group += 1;
      }
      return ok;
    };
    platform::current().setPermissions = [](std::FILE*, std::uint32_t mode) {
      observed().permissionsSet.push_back(mode);
      return true;
    };
    ASSERT_EQ(runJobInProcess(), ResultCode::kOk);
    // First the private mode while writing, then the input's.
    EXPECT_EQ(observed().permissionsSet, (std::vector<std::uint32_t>{0600, c.finalMode}));
    platform::restoreDefaults();
    std::filesystem::remove(file("p.krvc"));
  }
}

TEST_F(Metadata, TemporaryFileIsPrivateWhileWritten) {
  setMetadata(file("in.txt"), 0644, kPackTimes);
  platform::current().write = [](const void* bytes, std::size_t size, std::FILE* stream) {
    struct stat st {};
    if (observed().modeWhileWriting == 0 && fstat(fileno(stream), &st) == 0) {
      observed().modeWhileWriting = st.st_mode & 07777;
    }
    return std::fwrite(bytes, 1, size, stream);
  };
  ASSERT_EQ(runJobInProcess(), ResultCode::kOk);
  EXPECT_EQ(observed().modeWhileWriting, 0600U);
  expectMetadata(file("p.krvc"), 0644, kPackTimes);
}

TEST_F(Metadata, RefusedCopyLeavesAQuietSuccess) {
  struct Case {
    const char* name;
    void (*install)();
    mode_t mode;  // of the finished output
  };
  const Case cases[] = {
      {"StatOfInputFails",
       [] {
         platform::current().statFile = [](std::FILE*, platform::FileMetadata*) { return false; };
       },
       0644},
      {"SetPermissionsAndTimesFail",
       [] {
         platform::current().setPermissions = [](std::FILE*, std::uint32_t) { return false; };
         platform::current().setTimes = [](std::FILE*, const platform::FileMetadata&) {
           return false;
         };
       },
       0600},  // the temporary file's private mode stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::MessageCapture capture;
    c.install();
    ASSERT_EQ(runJobInProcess(), ResultCode::kOk);
    EXPECT_EQ(capture.text(), "");
    const struct stat st = statOf(file("p.krvc"));
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_NE(st.st_mtim.tv_sec, kPackTimes.modify.tv_sec);
    EXPECT_GT(st.st_size, 0);
    platform::restoreDefaults();
    std::filesystem::remove(file("p.krvc"));
  }
}

// The plaintext of an encrypted file read from standard input must not be readable by others
// while it is written, nor after a kill leaves the temporary file behind.
TEST_F(Metadata, OutputOfStandardInputIsPrivateUntilItIsComplete) {
  testsupport::NameBuffer in = testsupport::nameBuffer(file("in.txt"));
  testsupport::NameBuffer out = testsupport::nameBuffer(file("p.krvc"));
  ASSERT_EQ(job::runJob(testsupport::testJob(), job::Direction::kPack, in.data(), out.data(),
                        "secret key", "RBW ", false, 2028),
            ResultCode::kOk);
  testsupport::engine().reset();
  testsupport::containerState() = container::ContainerState{};

  static std::FILE* packed = nullptr;
  packed = std::fopen(file("p.krvc").c_str(), "rb");
  ASSERT_NE(packed, nullptr);
  testsupport::settings().useStdin = true;
  platform::current().standardInput = [] { return packed; };
  platform::current().write = [](const void* bytes, std::size_t size, std::FILE* stream) {
    struct stat st {};
    if (observed().modeWhileWriting == 0 && fstat(fileno(stream), &st) == 0) {
      observed().modeWhileWriting = st.st_mode & 07777;
    }
    return std::fwrite(bytes, 1, size, stream);
  };
  in = testsupport::nameBuffer("_stdin_");
  out = testsupport::nameBuffer(file("out.txt"));
  EXPECT_EQ(job::runJob(testsupport::testJob(), job::Direction::kUnpack, in.data(), out.data(),
                        "secret key", "RBW ", false, 2028),
            ResultCode::kOk);
  std::fclose(packed);
  EXPECT_EQ(observed().modeWhileWriting, 0600U);
  EXPECT_EQ(statOf(file("out.txt")).st_mode & 07777, 0644U);  // a new file's mode at the end
  EXPECT_EQ(readFile(file("out.txt")), kText);
}

}  // namespace
