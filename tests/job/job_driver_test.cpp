// The job driver in process, with platform faults injected: the order of the checks, write,
// read and rename failures, outputs that appear during a run, traces and returned names.
#include "job/job_driver.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "container/container_state.h"
#include "job/packed_file_builder.h"
#include "job/scratch_dir.h"
#include "pipeline/block_engine.h"
#include "platform/platform.h"
#include "pool/pool.h"
#include "settings/run_settings.h"
#include "support/fake_clock.h"
#include "support/program_state.h"

namespace {

using job::Direction;
using jobtest::readFile;
using jobtest::ScratchDir;
using jobtest::writeFile;
using result::ResultCode;

// State the injected platform functions share with the test.
struct Faults {
  // Counted down by the injected write. A reset leaves it at 0, which refuses every non-empty
  // write, so a test sets it before a job runs with that fault.
  std::size_t writeBudget = 0;  // bytes the output may take before writes fail
  std::FILE* input = nullptr;   // the input stream that reports a read error
  std::string intruderPath;     // written when the temporary file is created
  std::FILE* messages = nullptr;
};
// The injected lambdas capture nothing, so this one static object is how they and the test body
// see the same state.
Faults& faults() {
  static Faults f;
  return f;
}

// Runs jobs in this process on files of a scratch directory. SetUp and TearDown both put the
// shared faults back to their defaults, so nothing injected by one test carries over to the next.
class JobDriver : public testsupport::FreshProgramTest {
 protected:
  void SetUp() override {
    FreshProgramTest::SetUp();
    faults() = Faults{};
  }
  void TearDown() override {
    FreshProgramTest::TearDown();
    // The message stream is closed only after the base class has torn down. The reset that follows
    // drops the pointer, so no later test closes the same stream again.
    if (faults().messages != nullptr) std::fclose(faults().messages);
    faults() = Faults{};
  }

  // Hands the job writable, zero-terminated copies of the names, because a run may write resolved
  // names back into them. Tests read inputName_ and outputName_ afterwards to see what came back.
  ResultCode runJob(Direction direction, const std::string& input, const std::string& output,
                    const char* tagBlock = "RCW ", bool overwrite = false,
                    const char* key = nullptr) {
    // The copies below bring no terminator and stop one byte short of the buffer. Clearing first
    // therefore ends each name and removes the tail of a longer name from an earlier run.
    std::memset(inputName_.data(), 0, inputName_.size());
    std::memset(outputName_.data(), 0, outputName_.size());
    std::memcpy(inputName_.data(), input.data(), std::min(input.size(), inputName_.size() - 1));
    std::memcpy(outputName_.data(), output.data(), std::min(output.size(), outputName_.size() - 1));
    return job::runJob(testsupport::testJob(), direction, inputName_.data(), outputName_.data(),
                       key, tagBlock, overwrite, 2028);
  }

  // Sends traces and messages to a file of the scratch directory's sibling.
  void captureMessages() {
    faults().messages = std::fopen(io_.file("messages").c_str(), "wb+");
    ASSERT_NE(faults().messages, nullptr);
    platform::current().messageStream = [] { return faults().messages; };
  }
  // Flushes first, because the file is read through a second handle while the stream is still
  // open. The text accumulates over all runs since captureMessages().
  std::string messages() {
    std::fflush(faults().messages);
    return readFile(io_.file("messages"));
  }

  std::string file(const std::string& name) const { return dir_.file(name); }

  // Holds only the files a job works on, so tests can compare its entries exactly. The captured
  // messages go to io_ for that reason.
  ScratchDir dir_;
  ScratchDir io_;
  std::array<char, job::kNameCapacity> inputName_{};
  std::array<char, job::kNameCapacity> outputName_{};
};

// Several cases break more than one rule at once, and the expected code shows which check comes
// first: names, then a missing direction for standard input, then terminals, then opening the
// input.
TEST_F(JobDriver, ChecksRunInTheOrderOfTheSteps) {
  writeFile(file("in.txt"), "data\n");
  const std::string longName(256, 'n');
  struct Case {
    const char* name;
    Direction direction;
    std::string input;
    std::string output;
    bool useStdin;
    bool useStdout;
    bool terminals;
    ResultCode expected;
  };
  // In StdinTerminal, for example, both standard streams are terminals and the code for standard
  // input wins. In StdoutTerminalBeforeMissingInput the input does not exist either, yet the
  // terminal is reported.
  const Case cases[] = {
      {"EmptyInputName", Direction::kPack, "", "", false, false, false, ResultCode::kFilenameWrong},
      {"LongNameBeforeStdinDirection", Direction::kDecide, longName, "", true, false, true,
       ResultCode::kFilenameWrong},
      {"LongOutputName", Direction::kPack, file("in.txt"), longName, false, false, false,
       ResultCode::kFilenameWrong},
      {"StdinWithoutDirection", Direction::kDecide, "_stdin_", file("o"), true, false, true,
       ResultCode::kStdinNeedsDirection},
      {"StdinTerminal", Direction::kPack, "_stdin_", file("o"), true, true, true,
       ResultCode::kStdinIsTerminal},
      {"StdoutTerminalBeforeMissingInput", Direction::kPack, file("missing"), "_stdout_", false,
       true, true, ResultCode::kStdoutIsTerminal},
      {"MissingInput", Direction::kUnpack, file("missing"), file("o"), false, false, false,
       ResultCode::kOpenInputError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from default settings, otherwise a stream flag set by one case would still
    // be on in the next.
    testsupport::settings() = settings::RunSettings{};
    testsupport::settings().useStdin = c.useStdin;
    testsupport::settings().useStdout = c.useStdout;
    platform::current().isTerminal =
        c.terminals ? [](std::FILE*) { return true; } : [](std::FILE*) { return false; };
    EXPECT_EQ(runJob(c.direction, c.input, c.output), c.expected);
    // A refused job must leave the directory as it was, with neither an output nor a temporary
    // file.
    EXPECT_EQ(dir_.entries(), std::vector<std::string>{"in.txt"});
  }
}

TEST_F(JobDriver, OutputWriteFailuresGiveEightAndLeaveNothing) {
  writeFile(file("in.txt"), std::string(50000, 'x') + "\n");
  struct Case {
    const char* name;
    void (*inject)();
  };
  // The three faults hit different moments: a write in the middle of the output, the flush, and
  // the close. All must end in the same result code and remove what was begun.
  const Case cases[] = {
      {"WriteFailsMidway",
       [] {
         // The header takes 76 + 6 + 1 = 83 bytes for the name in.txt and the piece header 16
         // more, which leaves 1 of the 100 bytes. A bzip2 stream never fits in that, so the
         // failure comes after output has begun.
         faults().writeBudget = 100;
         platform::current().write = [](const void* b, std::size_t n, std::FILE* s) {
           if (n > faults().writeBudget) return std::size_t{0};
           faults().writeBudget -= n;
           return std::fwrite(b, 1, n, s);
         };
       }},
      {"FlushFails", [] { platform::current().flush = [](std::FILE*) { return EOF; }; }},
      {"CloseFails",
       [] {
         // The stream is really closed before the failure is reported, so the handle does not stay
         // open behind the test.
         platform::current().close = [](std::FILE* s) {
           std::fclose(s);
           return EOF;
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the fault of the previous case, so that each case runs with its own fault alone.
    platform::restoreDefaults();
    c.inject();
    EXPECT_EQ(runJob(Direction::kPack, file("in.txt"), file("out.krvc")), ResultCode::kWriteError);
    platform::restoreDefaults();
    EXPECT_EQ(dir_.entries(), std::vector<std::string>{"in.txt"});
  }
}

TEST_F(JobDriver, ReadErrorsGiveSeven) {
  writeFile(file("in.txt"), "line\n");
  // The input stream fails; the output stream stays sound.
  platform::current().openRead = [](const char* path) {
    // Remembers the stream, because the error entry below must tell the input from the output.
    faults().input = std::fopen(path, "rb");
    return faults().input;
  };
  // A read of 0 bytes alone could also be the end of the file. Only together with the error entry
  // does it become a read error.
  platform::current().read = [](void*, std::size_t, std::FILE*) { return std::size_t{0}; };
  platform::current().error = [](std::FILE* s) {
    return s == faults().input || std::ferror(s) != 0;
  };
  captureMessages();
  EXPECT_EQ(runJob(Direction::kUnpack, file("in.txt"), file("out")), ResultCode::kReadError);
  EXPECT_EQ(messages(), "Fehler Eingabe 1\n");
  EXPECT_EQ(runJob(Direction::kPack, file("in.txt"), file("out")), ResultCode::kReadError);
  // The message file still holds the text of the unpacking run, so an unchanged text proves that
  // packing added nothing.
  EXPECT_EQ(messages(), "Fehler Eingabe 1\n") << "only the header read writes a message";
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"in.txt"});
}

// When the finished output cannot take its final name, the old target stays untouched and the new
// data stays under the temporary name, from which it can still be recovered.
TEST_F(JobDriver, FailedRenameWithOverwriteKeepsTheCompleteTemporaryFile) {
  const std::string input = "complete output\r\n";
  writeFile(file("in.txt"), input);
  writeFile(file("out.krvc"), "old");
  platform::current().renameReplace = [](const char*, const char*) { return false; };
  EXPECT_EQ(runJob(Direction::kPack, file("in.txt"), file("out.krvc"), "RCW ", true),
            ResultCode::kRenameError);
  platform::restoreDefaults();
  const std::vector<std::string> entries = dir_.entries();
  // The three are the input, the temporary file and the old output. The indexes below rely on this
  // name order.
  ASSERT_EQ(entries.size(), 3U);
  EXPECT_EQ(entries[0], "in.txt");
  // rfind with position 0 tests for a prefix, so the temporary name may carry any ending.
  EXPECT_EQ(entries[1].rfind("krvc.temp", 0), 0U);
  EXPECT_EQ(readFile(file("out.krvc")), "old");

  // Engine and container state are shared by the whole program and were used by the packing run.
  // They are reset so that unpacking starts fresh.
  testsupport::engine().reset();
  testsupport::containerState() = container::ContainerState{};
  // Unpacking the leftover file back to the input, including its \r\n, shows that it was complete
  // and not cut short.
  EXPECT_EQ(runJob(Direction::kUnpack, file(entries[1]), file("back.txt")), ResultCode::kOk);
  EXPECT_EQ(readFile(file("back.txt")), input);
}

TEST_F(JobDriver, OutputAppearingDuringTheRunIsNeverReplaced) {
  writeFile(file("in.txt"), "mine\n");
  faults().intruderPath = file("out.krvc");
  // Plants the foreign file at the moment the job creates its temporary file, so the output name
  // is still free when the run starts. The real function is reached by restoring the defaults for
  // one call; calling through the faked table would recurse without end.
  platform::current().createTemp = [](const char* prefix, char* path, std::size_t capacity) {
    writeFile(faults().intruderPath, "theirs");
    platform::Platform faked = platform::current();
    platform::restoreDefaults();
    std::FILE* f = platform::current().createTemp(prefix, path, capacity);
    platform::current() = faked;
    return f;
  };
  EXPECT_EQ(runJob(Direction::kPack, file("in.txt"), file("out.krvc")), ResultCode::kOutputExists);
  EXPECT_EQ(readFile(file("out.krvc")), "theirs");
  // The job's own temporary file is gone too; only the input and the foreign file remain.
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"in.txt", "out.krvc"}));
}

TEST_F(JobDriver, TemporaryFileThatCannotBeCreatedGivesThirtyOne) {
  writeFile(file("in.txt"), "x\n");
  // The return type is spelled out because a lambda returning only nullptr would be deduced as
  // std::nullptr_t and would not convert to the entry's type.
  platform::current().createTemp = [](const char*, char*, std::size_t) -> std::FILE* {
    return nullptr;
  };
  EXPECT_EQ(runJob(Direction::kPack, file("in.txt"), file("out.krvc")),
            ResultCode::kOpenOutputError);
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"in.txt"});
}

// Equal exchanges in a row are folded into one line with a count. The three input lines of 3 bytes
// each give a single line with anz 3 and einvs 3.
TEST_F(JobDriver, LoopStatisticsCountRepeatedExchanges) {
  writeFile(file("in.txt"), "ab\ncd\nef\n");
  testsupport::settings().loopTrace = 1;
  captureMessages();
  ASSERT_EQ(runJob(Direction::kPack, file("in.txt"), file("out.krvc")), ResultCode::kOk);
  // 76 + 6 + 1 = 83 bytes of header. What follows in the file is the one piece, whose size must
  // appear as ausns in the second trace line.
  const std::size_t headerLength = 76 + std::strlen("in.txt") + 1;
  const long piece = static_cast<long>(readFile(file("out.krvc")).size() - headerLength);
  char second[128];
  std::snprintf(second, sizeof second,
                "anz=       1 einvs=      -2 ausvs=      -1 einns=      -2 ausns=%8ld\n", piece);
  EXPECT_EQ(messages(),
            "anz=       3 einvs=       3 ausvs=      -1 einns=      -1 ausns=      -1\n" +
                std::string(second) +
                "fin=       1 einvs=      -2 ausvs=      -1 einns=      -2 ausns=      -2\n");
}

TEST_F(JobDriver, PrintNamesShowsTheStoredHeaderAndNamesComeBackResolved) {
  writeFile(file("in.txt"), "text\n");
  // What follows the first four characters of the tag block is stored as user data; "hello" comes
  // back below with its length 5.
  ASSERT_EQ(runJob(Direction::kPack, file("in.txt"), file("p.krvc"), "RCW hello"), ResultCode::kOk);
  EXPECT_EQ(std::string(outputName_.data()), file("p.krvc"));

  testsupport::engine().reset();
  testsupport::containerState() = container::ContainerState{};
  testsupport::settings().printNames = 1;
  captureMessages();
  // The directory has to exist for the path through sub/.. to lead to the packed file.
  std::filesystem::create_directory(file("sub"));
  const std::string roundabout = dir_.path().string() + "/./sub/../p.krvc";
  // The direction is left to the job, which recognises the packed input and unpacks it.
  ASSERT_EQ(runJob(Direction::kDecide, roundabout, file("out.txt")), ResultCode::kOk);
  EXPECT_EQ(messages(),
            "Rueckgabe-Daten aus Kopf\n  Filename: in.txt\n  Userdata(5): hello\n"
            "  Mode=C Type=R Ursprung=W Format=T\n");
  EXPECT_EQ(std::string(inputName_.data()), file("p.krvc"));
  EXPECT_EQ(std::string(outputName_.data()), file("out.txt"));
  EXPECT_EQ(readFile(file("out.txt")), "text\n");
}

TEST(MakeTempName, ReplacesTheLastComponent) {
  struct Case {
    const char* output;
    const char* temp;
  };
  // Everything up to the last '/' is kept and the rest replaced, even when the rest is empty, as
  // in /dir/. Without a '/' the result is the bare temporary name.
  const Case cases[] = {
      {"/a/b/out.txt", "/a/b/krvc.temp"}, {"out.txt", "krvc.temp"},
      {"C:\\dir\\x.krvc", "krvc.temp"},  // '\\' and ':' are part of a name here
      {"/dir/", "/dir/krvc.temp"},        {"/mixed\\sep/x", "/mixed\\sep/krvc.temp"},
      {"/a/b\\c", "/a/krvc.temp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    char temp[64] = {};
    ASSERT_TRUE(job::makeTempName(c.output, temp, sizeof temp));
    EXPECT_STREQ(temp, c.temp);
  }
  // /abc/krvc.temp needs 14 characters and a terminator, 15 bytes in all, so 12 are too few and
  // the call must report failure.
  char small[12];
  EXPECT_FALSE(job::makeTempName("/abc/x", small, sizeof small));
}

// Counts what a run creates or writes outside the message stream; a test must do neither.
struct WriteWatch {
  // Counts both ways of getting an output file, openWrite and createTemp. The counters are atomic
  // because block workers may be running during a job.
  std::atomic<int> opened = 0;
  std::atomic<int> writes = 0;
  platform::Platform real{};
};
WriteWatch& writeWatch() {
  static WriteWatch watch;
  return watch;
}

// Wraps the current platform table with counting entries that forward to the saved one. The caller
// must put the saved table back before calling this again, otherwise the wrappers would be saved
// as the real entries and call themselves.
void watchWrites() {
  platform::Platform& os = platform::current();
  writeWatch().opened = 0;
  writeWatch().writes = 0;
  writeWatch().real = os;
  os.openWrite = [](const char* path) {
    ++writeWatch().opened;
    return writeWatch().real.openWrite(path);
  };
  os.createTemp = [](const char* prefix, char* path, std::size_t capacity) {
    ++writeWatch().opened;
    return writeWatch().real.createTemp(prefix, path, capacity);
  };
  os.write = [](const void* bytes, std::size_t size, std::FILE* stream) {
    // Traces go to the message stream and are allowed, so they are not counted. The stream is
    // taken from the saved table, which already includes the redirection of captureMessages().
    if (stream != writeWatch().real.messageStream()) ++writeWatch().writes;
    return writeWatch().real.write(bytes, size, stream);
  };
}

// A test unpacks everything and writes nothing: for a sound file and for each kind of damage
// its code is the one unpacking the same file gives, with and without block workers and with
// the single-threaded exchange of a trace.
TEST_F(JobDriver, TestGivesTheCodeOfUnpackingAndWritesNothing) {
  testsupport::installFakeClock(1'700'000'000);  // the pause after a wrong key costs nothing
  // Blocks of size set 2 (10,240 bytes): nine of them keep four workers busy at once, where the
  // default's blocks of a megabyte needed 2.5 MB. Unpacking takes them with the default's
  // larger buffers.
  std::string text;
  // The length is checked before each line is added, so the text ends with a whole line at 60,000
  // bytes or just above.
  for (int i = 0; text.size() < 60'000; ++i) text += "Zeile " + std::to_string(i) + "\n";
  writeFile(file("in.txt"), text);
  settings::applySizeSet(testsupport::settings(), 2);
  ASSERT_EQ(runJob(Direction::kPack, file("in.txt"), file("plain.krvc")), ResultCode::kOk);
  ASSERT_EQ(runJob(Direction::kPack, file("in.txt"), file("key.krvc"), "RBW ", false, "right key"),
            ResultCode::kOk);
  const std::string plain = readFile(file("plain.krvc"));
  const std::string keyed = readFile(file("key.krvc"));
  // Keeps the damage below behind the headers: the flipped byte is at offset 83 + 16 + 300 = 399,
  // and the cut falls at byte 2,000 or later.
  ASSERT_GT(plain.size(), 4000U);
  // A sound bzip2 stream whose records end in a length prefix that claims more than is left.
  jobtest::PackedFileLayout broken;
  // The prefix 0x30 claims 48 bytes where 3 follow. The explicit length 7 keeps the leading zero
  // bytes, and the literal is split because a, b and c would otherwise be read as further digits
  // of \x30.
  broken.blocks = {jobtest::frameRecords({{2, "text"}}) + std::string("\0\0\0\x30"
                                                                      "abc",
                                                                      7)};
  // A byte of the first block's payload: behind the 83-byte header and the piece's 16 bytes.
  const auto flipped = [](std::string bytes) {
    bytes[83 + 16 + 300] = static_cast<char>(bytes[83 + 16 + 300] ^ 0x10);
    return bytes;
  };

  struct Case {
    const char* name;
    std::string bytes;
    const char* key;
    // Guards the comparison itself: without it, damage that unpacking overlooked would pass as
    // long as both runs agreed.
    bool sound;  // unpacking gives 0
  };
  const std::vector<Case> cases = {
      {"Sound", plain, nullptr, true},
      {"SoundWithKey", keyed, "right key", true},
      {"Cut", plain.substr(0, plain.size() / 2), nullptr, false},
      {"FlippedBitInABlock", flipped(plain), nullptr, false},
      {"FlippedBitInAnEncryptedBlock", flipped(keyed), "right key", false},
      {"WrongKey", keyed, "wrong key", false},
      {"NoKeyWhereOneIsNeeded", keyed, nullptr, false},
      {"NotAPackedFile", text, nullptr, false},
      {"BrokenRecordChain", jobtest::buildPackedFile(broken), nullptr, false},
  };
  const struct {
    const char* name;
    void (*setup)();
  } runs[] = {
      {"OneWorker", [] { testsupport::settings().workerCount = 1; }},
      {"FourWorkers", [] { testsupport::settings().workerCount = 4; }},
      {"Traced", [] { testsupport::settings().keyTrace = 1; }},
  };
  // Installed once before the loops, so that the table saved by watchWrites() in each round
  // already contains it.
  captureMessages();
  for (const auto& settings : runs) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(settings.name) + " " + c.name);
      writeFile(file("case.krvc"), c.bytes);
      // Taken after the case file is written and before either run, so it is the state the test
      // run must leave behind.
      const std::vector<std::string> before = dir_.entries();
      testsupport::settings() = settings::RunSettings{};
      settings.setup();
      const ResultCode unpacked =
          runJob(Direction::kUnpack, file("case.krvc"), file("out.txt"), "RCW ", false, c.key);
      EXPECT_EQ(unpacked == ResultCode::kOk, c.sound) << result::toInt(unpacked);
      // Removes the output if there is one; a missing file is no error here. A leftover would
      // block the next unpacking, which runs without overwrite, and would spoil the comparison
      // with the earlier entries.
      std::filesystem::remove(file("out.txt"));

      // Both runs start from the same freshly built settings, so a difference in the codes can
      // only come from the direction.
      testsupport::settings() = settings::RunSettings{};
      settings.setup();
      // Installed only now, because the unpacking run before it writes its output legitimately.
      watchWrites();
      const ResultCode tested =
          runJob(Direction::kTest, file("case.krvc"), "", "RCW ", false, c.key);
      platform::current() = writeWatch().real;
      EXPECT_EQ(tested, unpacked);
      EXPECT_EQ(writeWatch().opened, 0);
      EXPECT_EQ(writeWatch().writes, 0);
      EXPECT_EQ(dir_.entries(), before);
      // The names stay as given: there is no output to report.
      EXPECT_EQ(std::string(inputName_.data()), file("case.krvc"));
      EXPECT_EQ(std::string(outputName_.data()), "");
    }
  }
}

}  // namespace
