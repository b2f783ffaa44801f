// Write failures: a full device behind the standard output, and a named output whose k-th
// write, flush, close or final rename fails. Each ends the run with 8 (32 for the rename),
// leaves no temporary file (the failed rename keeps it, holding the complete output) and
// leaves an existing output byte for byte as it was.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "job/job_driver.h"
#include "reliability/reliability_support.h"
#include "result/result_code.h"
#include "support/name_buffer.h"

namespace reliability {
namespace {

using result::ResultCode;

// The platform's real entries, and the faults injected into the temporary output stream.
struct Faults {
  platform::Platform real{};
  std::FILE* output = nullptr;  // the temporary file of the run
  int writes = 0;               // write calls on it so far
  int failWriteAt = 0;          // 1-based; 0: none fails
  bool failFlush = false;
  bool failClose = false;
  bool failRename = false;
};

Faults& faults() {
  static Faults f;
  return f;
}

// Installs the faults over the platform's defaults; the settings of faults() start clear.
void installFaults() {
  platform::restoreDefaults();
  faults() = Faults{};
  faults().real = platform::current();
  platform::Platform& os = platform::current();
  os.createTemp = [](const char* prefix, char* path, std::size_t capacity) {
    faults().output = faults().real.createTemp(prefix, path, capacity);
    return faults().output;
  };
  os.write = [](const void* buffer, std::size_t size, std::FILE* stream) -> std::size_t {
    if (stream == faults().output && ++faults().writes == faults().failWriteAt) return 0;
    return faults().real.write(buffer, size, stream);
  };
  os.flush = [](std::FILE* stream) {
    const int rc = faults().real.flush(stream);
    return stream == faults().output && faults().failFlush ? EOF : rc;
  };
  os.close = [](std::FILE* stream) {
    const bool output = stream == faults().output;
    const int rc = faults().real.close(stream);
    return output && faults().failClose ? EOF : rc;
  };
  os.renameNoReplace = [](const char* from, const char* to) {
    return !faults().failRename && faults().real.renameNoReplace(from, to);
  };
  os.renameReplace = [](const char* from, const char* to) {
    return !faults().failRename && faults().real.renameReplace(from, to);
  };
  os.removeOnInterrupt = [](const char*) {};
  os.holdInterrupts = [](bool) {};
  testsupport::installFakeClock(1700000000);
}

class WriteFailure : public ReliabilityTest {
 protected:
  void SetUp() override {
    ReliabilityTest::SetUp();
    settings::applySizeSet(testsupport::settings(), 1);  // small blocks: many writes per run
    original_ = textLines(300);
    writeFile(dir_.file("data.txt"), original_);
    ASSERT_EQ(run(job::Direction::kPack, "data.txt", "data.pk", false), ResultCode::kOk);
    packed_ = readFile(dir_.file("data.pk"));
    ASSERT_GT(faults().writes, 10);
  }

  ResultCode run(job::Direction direction, const char* in, const char* out, bool overwrite) {
    testsupport::containerState() = container::ContainerState{};
    testsupport::engine().reset();
    installFaults();
    Faults& f = faults();
    f.failWriteAt = failWriteAt_;
    f.failFlush = failFlush_;
    f.failClose = failClose_;
    f.failRename = failRename_;
    testsupport::NameBuffer inName = testsupport::nameBuffer(dir_.file(in));
    testsupport::NameBuffer outName = testsupport::nameBuffer(dir_.file(out));
    const ResultCode rc = job::runJob(testsupport::testJob(), direction, inName.data(),
                                      outName.data(), nullptr, "RCW ", overwrite, 2028);
    return rc;
  }

  ScratchDir dir_;
  Bytes original_;
  Bytes packed_;
  int failWriteAt_ = 0;
  bool failFlush_ = false;
  bool failClose_ = false;
  bool failRename_ = false;
};

struct Direction {
  const char* name;
  job::Direction direction;
  const char* input;  // data.txt or data.pk, both made in SetUp
};
constexpr std::array<Direction, 2> kDirections = {{
    {"pack", job::Direction::kPack, "data.txt"},
    {"unpack", job::Direction::kUnpack, "data.pk"},
}};

const Bytes kOldOutput = {'o', 'l', 'd', '\n'};

// Every single write of the run failing in turn, with an existing output replaced by -o and
// with a new output name: 8, no temporary file, the old output untouched or no output at all.
TEST_F(WriteFailure, EveryWriteFailingInTurnGivesEightAndLeavesNothing) {
  for (const Direction& d : kDirections) {
    for (int k = 1; k < 100000; ++k) {
      SCOPED_TRACE(std::string(d.name) + " write " + std::to_string(k));
      failWriteAt_ = k;
      writeFile(dir_.file("old.out"), kOldOutput);
      const ResultCode replacing = run(d.direction, d.input, "old.out", true);
      const ResultCode creating = run(d.direction, d.input, "new.out", false);
      if (k > faults().writes) {
        // Past the last write of this direction: the run succeeds.
        ASSERT_EQ(replacing, ResultCode::kOk);
        ASSERT_EQ(creating, ResultCode::kOk);
        ASSERT_EQ(readFile(dir_.file("new.out")),
                  d.direction == job::Direction::kPack ? packed_ : original_);
        std::filesystem::remove(dir_.file("new.out"));
        std::printf("%s: each of %d writes failed in turn\n", d.name, k - 1);
        break;
      }
      ASSERT_EQ(replacing, ResultCode::kWriteError);
      ASSERT_EQ(creating, ResultCode::kWriteError);
      ASSERT_EQ(readFile(dir_.file("old.out")), kOldOutput);
      ASSERT_FALSE(fileExists(dir_.file("new.out")));
      ASSERT_TRUE(temporaries(dir_).empty());
    }
  }
}

// A failing flush or close at the end of the run: the data may never have reached the file.
TEST_F(WriteFailure, FailingFlushOrCloseGivesEight) {
  for (const Direction& d : kDirections) {
    for (const bool flush : {true, false}) {
      SCOPED_TRACE(std::string(d.name) + (flush ? " flush" : " close"));
      failFlush_ = flush;
      failClose_ = !flush;
      writeFile(dir_.file("old.out"), kOldOutput);
      EXPECT_EQ(run(d.direction, d.input, "old.out", true), ResultCode::kWriteError);
      EXPECT_EQ(run(d.direction, d.input, "new.out", false), ResultCode::kWriteError);
      EXPECT_EQ(readFile(dir_.file("old.out")), kOldOutput);
      EXPECT_FALSE(fileExists(dir_.file("new.out")));
      EXPECT_TRUE(temporaries(dir_).empty());
    }
  }
}

// A failing rename gives 32; the temporary file stays behind on purpose, holding the complete
// output, and the old output is untouched.
TEST_F(WriteFailure, FailingRenameGivesThirtyTwoAndKeepsCompleteTemporary) {
  failRename_ = true;
  for (const Direction& d : kDirections) {
    for (const bool overwrite : {true, false}) {
      SCOPED_TRACE(std::string(d.name) + (overwrite ? " -o" : ""));
      writeFile(dir_.file("old.out"), kOldOutput);
      const char* out = overwrite ? "old.out" : "new.out";
      EXPECT_EQ(run(d.direction, d.input, out, overwrite), ResultCode::kRenameError);
      EXPECT_EQ(readFile(dir_.file("old.out")), kOldOutput);
      EXPECT_FALSE(fileExists(dir_.file("new.out")));
      const std::vector<std::string> left = temporaries(dir_);
      ASSERT_EQ(left.size(), 1U);
      EXPECT_EQ(readFile(dir_.file(left[0])),
                d.direction == job::Direction::kPack ? packed_ : original_);
      std::filesystem::remove(dir_.file(left[0]));
    }
  }
}

// The standard output on a full device, through the built program: packing and unpacking,
// small and large, give 8 with the message, whether the failure shows at a write or only when
// the last buffered bytes are flushed.
TEST_F(WriteFailure, FullDeviceOnStandardOutputGivesEight) {
  writeFile(dir_.file("small.txt"), textLines(3));
  writeFile(dir_.file("large.txt"), textLines(60000));
  ASSERT_EQ(runProgram(dir_.path().string(), {"small.txt", "small.pk", "-c"}), 0);
  ASSERT_EQ(runProgram(dir_.path().string(), {"large.txt", "large.pk", "-c"}), 0);
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const std::array<std::vector<std::string>, 4> commands = {{
      {"small.txt", "-stdout", "-c"},
      {"large.txt", "-stdout", "-c"},
      {"small.pk", "-stdout", "-d"},
      {"large.pk", "-stdout", "-d"},
  }};
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0] + " " + args[2]);
    const std::string errPath = dir_.file("stderr.txt");
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    EXPECT_EQ(waitExit(spawnProgram(dir_.path().string(), args, devNull(), full, err)), 8);
    close(err);
    const Bytes message = readFile(errPath);
    EXPECT_NE(std::string(message.begin(), message.end()).find("Write-error in BZIP"),
              std::string::npos);
  }
  close(full);
  EXPECT_TRUE(temporaries(dir_).empty());
}

}  // namespace
}  // namespace reliability
