// End-to-end runs of the built krvc program in a scratch directory: round trips byte for
// byte, the standard streams, default and stored names, the automatic direction, existing
// outputs, keys, format options, packed files from host systems and interrupts.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "container/container_state.h"
#include "job/krvc_runner.h"
#include "job/packed_file_builder.h"
#include "job/scratch_dir.h"
#include "pipeline/block_engine.h"
#include "platform/platform.h"
#include "pool/pool.h"
#include "result/result_code.h"
#include "settings/run_settings.h"
#include "support/named_cases.h"
#include "support/program_state.h"

namespace {

using testsupport::caseName;
using testsupport::PrintTo;  // NOLINT(misc-unused-using-decls): gtest finds it by ADL

using jobtest::exitStatusOf;
using jobtest::readFile;
using jobtest::Record;
using jobtest::RunResult;
using jobtest::ScratchDir;
using jobtest::writeFile;
using result::ResultCode;

// Deterministic pseudo-random numbers for test data.
struct Lcg {
  // Both calculations are unsigned 32-bit, so the product wraps modulo 2^32 and the same seed
  // gives the same sequence on each platform.
  std::uint32_t state;
  std::uint32_t next() {
    state = state * 1103515245U + 12345U;
    // Bits 16 to 30 are returned, a value from 0 to 32767. With seed 1 the first state is
    // 1103527590 and the first result 16838, so letters(n, 1) starts with 'q' (16838 % 26 is 16).
    return (state >> 16) & 0x7FFF;
  }
};

// The result holds lower-case letters and no line end, so a caller that adds its own line end
// knows the exact length of the line.
std::string letters(std::size_t n, std::uint32_t seed) {
  Lcg g{seed};
  std::string s(n, ' ');
  for (char& c : s) c = static_cast<char>('a' + g.next() % 26);
  return s;
}

// Whole lines are added until the size is reached, so the result may be up to 78 bytes longer than
// asked: the longest line is 11 words of 6 letters, each with its space, plus CR LF. A result that
// is not empty ends with a line feed, which CompressedBlockPayloadIsABzip2Stream relies on when it
// splits the text.
std::string textLines(std::size_t totalBytes, std::uint32_t seed) {
  // One word has the bytes 0xFC and 0xDF, which are not valid UTF-8, so a step that treated the
  // text as UTF-8 would show up in the comparison.
  static const char* const kWords[] = {"Satz", "record",     "Zeile", "line", "Block",
                                       "data", "gr\xFC\xDF", "end",   "1234", "x"};
  Lcg g{seed};
  std::string s;
  while (s.size() < totalBytes) {
    // A count of 0 leaves an empty line, so the text also has line ends that follow each other
    // directly.
    const int words = static_cast<int>(g.next() % 12);
    for (int i = 0; i < words; ++i) {
      s += kWords[g.next() % 10];
      s += ' ';
    }
    // About a third of the lines end in CR LF and the rest in LF, so the kind of line end must be
    // kept for each line, not once for the file.
    s += (g.next() % 3 == 0) ? "\r\n" : "\n";
  }
  return s;
}

// The seed is fixed, so a shorter result is the beginning of a longer one.
std::string binaryBytes(std::size_t n) {
  Lcg g{99};
  static const char kSpecial[] = {'\0', '\x15', '\r', '\n', '\xff'};
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // About a quarter of the bytes come from kSpecial, the others run through 'A' to 'G' by
    // position. The second number is drawn only when a special byte is chosen.
    s[i] = (g.next() % 4 == 0) ? kSpecial[g.next() % 5] : static_cast<char>('A' + i % 7);
  }
  return s;
}

// Fixture that runs the program in its own directory and looks at what is left there. The streams
// are captured in a second directory, so work_.entries() shows just the files that the test or the
// program made, and a forgotten temporary file fails the comparison.
class EndToEnd : public testsupport::FreshProgramTest {
 protected:
  RunResult run(const std::vector<std::string>& args, const std::string& stdinPath = "") {
    return jobtest::runKrvc(work_, io_, args, stdinPath);
  }
  std::string file(const std::string& name) const { return work_.file(name); }
  // Symbolic links in the scratch path are resolved, because the expected messages hold the full
  // path as the program prints it.
  std::string canonicalWork() const { return std::filesystem::canonical(work_.path()).string(); }
  // Packs `bytes` as in.bin with `extra` arguments and returns the packed file's bytes.
  std::string pack(const std::string& bytes, const std::vector<std::string>& extra = {}) {
    // in.bin and p.krvc both stay in work_ and therefore appear in the expected entries of the
    // callers. There is no -o among the fixed arguments, so a test that packs twice must remove
    // p.krvc in between or the second run is refused.
    writeFile(file("in.bin"), bytes);
    std::vector<std::string> args = {"in.bin", "p.krvc", "-c"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = run(args);
    // An ASSERT macro returns without a value and cannot be used in a function that returns a
    // string, so after a failed run the test goes on with whatever p.krvc holds.
    EXPECT_EQ(r.status, 0) << r.err;
    return readFile(file("p.krvc"));
  }

  // Current directory of the program under test, where relative names in its arguments are found.
  ScratchDir work_;
  // Holds what belongs to the standard streams, apart from work_ so that the captures never count
  // as output files.
  ScratchDir io_;
};

// ---------------------------------------------------------------------------------------
// Round trips: pack and unpack give back every file byte for byte.

// The bytes are made by the test that uses them: the table is built at every start of the
// suite's program, once per test under ctest, and the largest input alone is 1.1 MB.
struct RoundTripInput {
  // Becomes the last part of the test's name through caseName, so it must be unique in the table
  // and made of letters and digits.
  const char* name;
  // A plain function pointer, which a lambda without captures converts to. The table then holds no
  // data until a test calls it.
  std::string (*bytes)();
};

// Each entry aims at one way to lose a byte: no data at all, a lone line end, a missing last line
// end, CRs that are not part of a line end, very long lines, bytes that look like host line ends,
// and input too large for one block.
const RoundTripInput kRoundTripInputs[] = {
    {"Empty", [] { return std::string(); }},
    {"LoneLf", [] { return std::string("\n"); }},
    {"CrLfText", [] { return std::string("line one\r\nline two\r\n\r\nlast\r\n"); }},
    {"LfTextWithoutFinalNewline", [] { return std::string("alpha\nbeta\n\ngamma"); }},
    {"CrInsideLinesAndCrCrLf", [] { return std::string("a\rb\r\nc\r\r\nd\r\r\r\ne\r\n\r\rf\r"); }},
    {"LinesAtAndBeyondTheRecordLimit",
     [] {
       // The lines have 247 and 248 letters for size set 1, then 32764 and 32766 for size set 4,
       // so each pair has a line at a length and one just above it. The line of 100000 letters
       // that follows is far longer than either.
       const std::string maxLine1 = letters(256 - 9, 1);
       const std::string maxLine4 = letters(32773 - 9, 2);
       return maxLine1 + "\n" + maxLine1 + "y\r\n" + maxLine4 + "\n" + maxLine4 + "yz\r\n" +
              letters(100000, 3) + "\r\r\n" + letters(500, 4);
     }},
    {"BinaryWithNulEbcdicNewLineAndCr", [] { return binaryBytes(3000); }},
    {"SeveralBlocks", [] { return textLines(1100000, 5); }},
};

class RoundTrip : public EndToEnd, public testing::WithParamInterface<RoundTripInput> {};

// Runs each input four times, with two size sets and with and without a key. Unpacking gets the
// same size set and key as packing.
TEST_P(RoundTrip, GivesBackEveryByte) {
  const std::string input = GetParam().bytes();
  writeFile(file("in.bin"), input);
  for (const char* sizeSet : {"-ts1", "-ts4"}) {
    for (const char* key : {"", "geheim12"}) {
      SCOPED_TRACE(std::string(sizeSet) + " key '" + key + "'");
      std::vector<std::string> keyArgs;
      // An empty key stands for a run without -k, not for a key of length zero.
      if (key[0] != '\0') keyArgs = {"-k", key};
      std::vector<std::string> packArgs = {"in.bin", "p.krvc", "-c", sizeSet};
      packArgs.insert(packArgs.end(), keyArgs.begin(), keyArgs.end());
      const RunResult packed = run(packArgs);
      ASSERT_EQ(packed.status, 0) << packed.err;
      // Nothing may be reported on standard error when the output name is given and packing
      // succeeds.
      EXPECT_EQ(packed.err, "");
      std::vector<std::string> unpackArgs = {"p.krvc", "out.bin", "-d", sizeSet};
      unpackArgs.insert(unpackArgs.end(), keyArgs.begin(), keyArgs.end());
      const RunResult unpacked = run(unpackArgs);
      ASSERT_EQ(unpacked.status, 0) << unpacked.err;
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a difference,
      // and the largest input has more than a million bytes.
      EXPECT_TRUE(readFile(file("out.bin")) == input) << "output differs from the input";
      EXPECT_EQ(work_.entries(), (std::vector<std::string>{"in.bin", "out.bin", "p.krvc"}));
      // The runs have no -o, so a file left from this round would make the next one fail with
      // kOutputExists.
      std::filesystem::remove(file("p.krvc"));
      std::filesystem::remove(file("out.bin"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, RoundTrip, testing::ValuesIn(kRoundTripInputs),
                         caseName<RoundTripInput>);

// Packer and unpacker run at the same time, joined by a pipe, while the test feeds the first one.
// The input is larger than the usual capacity of a Linux pipe, so data has to flow through both
// programs before the test has finished writing.
TEST_F(EndToEnd, StandardStreamsThroughPipes) {
  const std::string input = textLines(300000, 7) + "no newline at the end";
  int toPacker[2];
  int between[2];
  // With O_CLOEXEC a started program does not inherit the other pipe ends. Otherwise a child could
  // itself hold a write end open and the reader of that pipe would never see the end of its input.
  ASSERT_EQ(pipe2(toPacker, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(between, O_CLOEXEC), 0);
  // Two programs run at once, so each needs its own directory for the captured streams.
  ScratchDir io2;
  const pid_t packer = jobtest::startKrvc(work_.path().string(), io_.path().string(),
                                          {"-stdin", "-stdout", "-c", "-k", "pipe key"}, "",
                                          toPacker[0], between[1]);
  const pid_t unpacker =
      jobtest::startKrvc(work_.path().string(), io2.path().string(),
                         {"-stdin", "-stdout", "-d", "-k", "pipe key"}, "", between[0]);
  // The test must give up its copies of the ends the children use. If it kept between[1], the
  // unpacker would wait for more data after the packer has ended.
  close(toPacker[0]);
  close(between[0]);
  close(between[1]);
  std::size_t written = 0;
  while (written < input.size()) {
    // A write to a pipe may take fewer bytes than offered, so the loop continues from the count
    // that was accepted.
    const ssize_t n = write(toPacker[1], input.data() + written, input.size() - written);
    ASSERT_GT(n, 0);
    written += static_cast<std::size_t>(n);
  }
  // Tells the packer that its input has ended. It has to come before finishKrvc, which would
  // otherwise wait for a program that is itself waiting for input.
  close(toPacker[1]);
  const RunResult packed = jobtest::finishKrvc(packer, io_.path().string());
  const RunResult unpacked = jobtest::finishKrvc(unpacker, io2.path().string());
  EXPECT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(unpacked.status, 0) << unpacked.err;
  EXPECT_TRUE(unpacked.out == input);
  EXPECT_TRUE(work_.entries().empty()) << "the standard streams create no file";
}

// Without an input file name the header gets the name _stdin_ instead.
TEST_F(EndToEnd, PackingStdinStoresItsPlaceholderName) {
  writeFile(io_.file("input"), "from stdin\n");
  const RunResult r = run({"-stdin", "p.krvc", "-c"}, io_.file("input"));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string packed = readFile(file("p.krvc"));
  // The length of the name is stored at offset 64 as decimal text and counts the closing NUL: 7
  // characters and the NUL give "8". The name itself starts at offset 76.
  EXPECT_EQ(packed.substr(64, 2), std::string("8\0", 2));
  EXPECT_EQ(packed.substr(76, 8), std::string("_stdin_\0", 8));
}

// ---------------------------------------------------------------------------------------
// Names.

TEST_F(EndToEnd, DefaultNamesPackToKrvcAndUnpackToTheStoredName) {
  // Packs and unpacks with nothing but the input name, so the direction, the output name and the
  // stored name are all the program's own choice.
  const std::string input = "report line\r\n";
  writeFile(file("data.txt"), input);
  const RunResult packed = run({"data.txt"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(packed.err, "");
  EXPECT_EQ(work_.entries(), (std::vector<std::string>{"data.txt", "data.txt.krvc"}));
  const std::string header = readFile(file("data.txt.krvc"));
  EXPECT_EQ(header.substr(76, 9), std::string("data.txt\0", 9));

  // Removed so that the file found afterwards must come from unpacking, and so that the run
  // without -o is not refused.
  std::filesystem::remove(file("data.txt"));
  const RunResult unpacked = run({"data.txt.krvc"});
  EXPECT_EQ(unpacked.status, 0);
  // When the name comes from the packed file, the program reports the full path it writes to.
  EXPECT_EQ(unpacked.err, "Output filename:\n" + canonicalWork() + "/data.txt\n");
  EXPECT_EQ(readFile(file("data.txt")), input);
}

// Directories in the stored name are dropped, whether separated by slash or backslash, and so is a
// drive letter: "../../etc/y.txt" becomes y.txt in the current directory. If nothing usable is
// left, as for "dir\" or "..", the run fails and creates no file.
TEST_F(EndToEnd, StoredNameGivesOnlyItsLastComponentInTheCurrentDirectory) {
  struct Case {
    const char* stored;
    int status;
    const char* created;  // nullptr: nothing is created
  };
  const Case cases[] = {
      {"..", exitStatusOf(ResultCode::kOutputNameMissing), nullptr},
      {"..\\x.txt", 0, "x.txt"},
      {"", exitStatusOf(ResultCode::kOutputNameMissing), nullptr},
      {".", exitStatusOf(ResultCode::kOutputNameMissing), nullptr},
      {"dir\\", exitStatusOf(ResultCode::kOutputNameMissing), nullptr},
      {"../../etc/y.txt", 0, "y.txt"},
      {"C:z.txt", 0, "z.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    jobtest::PackedFileLayout layout;
    layout.name = c.stored;
    // Line end code 2 stands for a line feed, hence the expected content "hello" with LF.
    layout.blocks = {jobtest::frameRecords({{2, "hello"}})};
    writeFile(file("s.krvc"), jobtest::buildPackedFile(layout));
    const RunResult r = run({"s.krvc", "-d"});
    EXPECT_EQ(r.status, c.status) << r.err;
    std::vector<std::string> expected = {"s.krvc"};
    if (c.created != nullptr) {
      expected.emplace_back(c.created);
      // The names from entries() are compared in sorted order, so the expected list has to be
      // sorted too.
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(readFile(file(c.created)), "hello\n");
      EXPECT_EQ(r.err, "Output filename:\n" + canonicalWork() + "/" + c.created + "\n");
    }
    EXPECT_EQ(work_.entries(), expected);
    // Brings the directory back to s.krvc alone for the next case.
    if (c.created != nullptr) std::filesystem::remove(file(c.created));
  }
}

// The name has 204 characters, so the header takes at least 76 + 205 = 281 bytes with its NUL.
// Unpacking under the stored name works only if the whole name was read.
TEST_F(EndToEnd, HeaderLongerThanTheFirstReadIsReadWhole) {
  const std::string longName = letters(200, 11) + ".txt";
  const std::string input = textLines(5000, 12);
  writeFile(file(longName), input);
  const RunResult packed = run({longName, "p.krvc", "-c", "-ts1"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  // The stored name leads back to this file, so it must be gone before unpacking without -o.
  std::filesystem::remove(file(longName));
  const RunResult unpacked = run({"p.krvc", "-ts1"});
  EXPECT_EQ(unpacked.status, 0) << unpacked.err;
  EXPECT_EQ(readFile(file(longName)), input);
}

// ---------------------------------------------------------------------------------------
// Direction by content.

TEST_F(EndToEnd, WithoutDirectionUnpacksPackedFilesAndPacksEverythingElse) {
  const std::string packedInput = "was packed\n";
  // This also leaves in.bin and p.krvc in the directory. The test therefore removes its own
  // outputs and does not compare the entries.
  const std::string packed = pack(packedInput);
  struct Case {
    const char* name;
    std::string content;
    bool isPacked;
  };
  const Case cases[] = {
      {"PackedFile", packed, true},
      {"PlainFile", textLines(2000, 13), false},
      {"ShorterThanAHeader", "short", false},
      {"MagicOnlyNoHeader", std::string("KRV_BRAXEL_PACKER_CRYPT_DATA_") + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(file("input"), c.content);
    // Neither -c nor -d is given, so the content of the input alone decides.
    const RunResult r = run({"input", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.isPacked) {
      EXPECT_EQ(readFile(file("out")), packedInput);
    } else {
      // The 29 characters at the start mark a packed file. The case MagicOnlyNoHeader has them in
      // its input already, so unpacking again is what proves that the input was packed and not
      // copied.
      EXPECT_EQ(readFile(file("out")).substr(0, 29), "KRV_BRAXEL_PACKER_CRYPT_DATA_");
      const RunResult back = run({"out", "back", "-d"});
      ASSERT_EQ(back.status, 0) << back.err;
      EXPECT_TRUE(readFile(file("back")) == c.content);
      std::filesystem::remove(file("back"));
    }
    std::filesystem::remove(file("out"));
  }
}

// ---------------------------------------------------------------------------------------
// Existing outputs and failures leave nothing behind.

TEST_F(EndToEnd, ExistingOutputWithoutOverwriteIsLeftUntouched) {
  // Provides both inputs of the loop, p.krvc for unpacking and in.bin for packing.
  pack("new content\n");
  writeFile(file("out.txt"), "old content");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"p.krvc", "out.txt", "-d"},
        std::vector<std::string>{"in.bin", "out.txt", "-c"}}) {
    SCOPED_TRACE(args[2]);
    const RunResult r = run(args);
    EXPECT_EQ(r.status, exitStatusOf(ResultCode::kOutputExists));
    EXPECT_EQ(readFile(file("out.txt")), "old content");
    // The refused run must leave no temporary file either.
    EXPECT_EQ(work_.entries(), (std::vector<std::string>{"in.bin", "out.txt", "p.krvc"}));
  }
}

TEST_F(EndToEnd, OverwriteReplacesOnlyAfterSuccess) {
  std::string packed = pack(textLines(20000, 14));
  writeFile(file("out.txt"), "old content");
  // Damage the bzip2 stream inside the first piece.
  std::string damaged = packed;
  // The exclusive or with a value other than zero is sure to change the byte, and the length stays
  // the same, so the run fails because of the content and not because the file is cut.
  damaged[packed.size() / 2] = static_cast<char>(damaged[packed.size() / 2] ^ 0x5A);
  writeFile(file("bad.krvc"), damaged);
  // Overwriting is allowed here, yet the failure must leave the old file as it was. The output may
  // thus take the final name only when unpacking has succeeded.
  const RunResult failed = run({"bad.krvc", "out.txt", "-d", "-o"});
  EXPECT_NE(failed.status, 0);
  EXPECT_EQ(readFile(file("out.txt")), "old content");
  EXPECT_EQ(work_.entries(), (std::vector<std::string>{"bad.krvc", "in.bin", "out.txt", "p.krvc"}));

  // The same command with the undamaged file shows that -o does replace the output once the run
  // succeeds.
  const RunResult replaced = run({"p.krvc", "out.txt", "-d", "-o"});
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(readFile(file("out.txt")), readFile(file("in.bin")));
  EXPECT_EQ(work_.entries(), (std::vector<std::string>{"bad.krvc", "in.bin", "out.txt", "p.krvc"}));
}

// A packed file that ends early gives the same result code wherever it is cut: inside the header,
// right behind it or inside the block.
TEST_F(EndToEnd, CutPackedFilesGiveInputTooShort) {
  jobtest::PackedFileLayout layout;
  layout.blocks = {jobtest::frameRecords({{2, textLines(3000, 15)}})};
  const std::string whole = jobtest::buildPackedFile(layout);
  // 76 fixed bytes, the name and its closing NUL.
  const std::size_t headerLength = 76 + layout.name.size() + 1;
  struct Case {
    const char* name;
    std::size_t length;
  };
  const Case cases[] = {
      {"EndsRightAfterTheHeader", headerLength},
      {"EndsInsideTheHeader", headerLength - 3},
      {"EndsInsideTheBlock", whole.size() - 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(file("cut.krvc"), whole.substr(0, c.length));
    // The direction is tried both ways, because a file cut inside its header must still be
    // recognised as packed. Treated as plain input, it would be packed once more and the run would
    // end with status 0.
    for (const bool decideByContent : {false, true}) {
      std::vector<std::string> args = {"cut.krvc", "out"};
      if (!decideByContent) args.emplace_back("-d");
      const RunResult r = run(args);
      EXPECT_EQ(r.status, exitStatusOf(ResultCode::kInputTooShort)) << r.err;
      EXPECT_EQ(work_.entries(), std::vector<std::string>{"cut.krvc"});
    }
  }
}

// With size set 1 a block of 1023 incompressible bytes gives a bzip2 stream larger than the
// 1124 bytes reserved for it, so encrypting packing refuses such data; nothing is left.
TEST_F(EndToEnd, SizeSetOneWithKeyRefusesIncompressibleData) {
  Lcg g{21};
  std::string noise(4000, '\0');
  // The low 8 of the 15 random bits give bytes over the whole range from 0 to 255, which leaves
  // bzip2 nothing to compress.
  for (char& c : noise) c = static_cast<char>(g.next() & 0xFF);
  // 4000 bytes fill more than three blocks of 1023 bytes, so full blocks are sure to occur.
  writeFile(file("in.bin"), noise);
  const RunResult r = run({"in.bin", "p.krvc", "-c", "-ts1", "-k", "geheim12"});
  EXPECT_EQ(r.status, exitStatusOf(ResultCode::kBzOutbuffFull));
  EXPECT_EQ(work_.entries(), std::vector<std::string>{"in.bin"});
}

// The only test that waits out the pause after a wrong key.
TEST_F(EndToEnd, KeysAreRequiredAndChecked) {
  const std::string input = textLines(3000, 16);
  pack(input, {"-k", "right key"});
  // The runs without a key and with a wrong one have different result codes, so a caller can tell
  // whether to ask for a key or to reject the one it got.
  const RunResult missing = run({"p.krvc", "out"});
  EXPECT_EQ(missing.status, exitStatusOf(ResultCode::kKeyMissing));
  const RunResult wrong = run({"p.krvc", "out", "-k", "wrong key"});
  EXPECT_EQ(wrong.status, exitStatusOf(ResultCode::kKeyWrong));
  // Neither failed run may create "out", which also lets the last run write it without -o.
  EXPECT_EQ(work_.entries(), (std::vector<std::string>{"in.bin", "p.krvc"}));
  const RunResult right = run({"p.krvc", "out", "-k", "right key"});
  EXPECT_EQ(right.status, 0) << right.err;
  EXPECT_EQ(readFile(file("out")), input);
}

// A test reads the whole packed file, names it on one line of standard error when it is sound,
// and leaves the directory and standard output as they were.
TEST_F(EndToEnd, TestSaysOkOrFailsAsUnpackingAndWritesNothing) {
  // The file is encrypted, so a successful test also shows that the key reached the check.
  pack(textLines(300000, 19), {"-k", "right key"});
  // The name contains the escape character and a sequence that clears a terminal. The NameEscaped
  // case expects it printed as the visible text \x1b, so a file name cannot control the terminal.
  writeFile(file("p\x1b[2J.krvc"), readFile(file("p.krvc")));
  // Taken once before the loop. Each case must leave exactly these files.
  const std::vector<std::string> before = work_.entries();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* stdinFile;
    int status;
    const char* err;  // the whole of standard error, or its first line on failure
  };
  const Case cases[] = {
      {"ByName", {"-v", "p.krvc", "-k", "right key"}, "", 0, "krvc: p.krvc: OK\n"},
      {"FromStdin",
       {"-verify", "-stdin", "-k", "right key", "-tj2"},
       "p.krvc",
       0,
       "krvc: _stdin_: OK\n"},
      {"NameEscaped",
       {"p\x1b[2J.krvc", "-V", "-k", "right key"},
       "",
       0,
       "krvc: p\\x1b[2J.krvc: OK\n"},
      {"NoKey",
       {"-v", "p.krvc"},
       "",
       exitStatusOf(ResultCode::kKeyMissing),
       "Fehlercode: 19 = Key is missing"},
      {"NotAPackedFile",
       {"-v", "in.bin"},
       "",
       exitStatusOf(ResultCode::kHeaderDataWrong),
       "Fehlercode: 16 = Data in header is wrong"},
      {"WithAnOutputName",
       {"-v", "p.krvc", "out.txt"},
       "",
       exitStatusOf(ResultCode::kParametersWrong),
       "Fehlercode: 5 = Parameters wrong"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run(c.args, c.stdinFile[0] == '\0' ? "" : file(c.stdinFile));
    EXPECT_EQ(r.status, c.status);
    // On success the whole of standard error must match, so an extra line fails the test. On
    // failure just the first line is compared, and further text may follow it.
    EXPECT_EQ(c.status == 0 ? r.err : r.err.substr(0, r.err.find('\n')), c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(work_.entries(), before);
  }
}

// Lists an encrypted file without giving the key, which shows that the header alone is enough for
// the listing. Adding a direction or an output name is a parameter error.
TEST_F(EndToEnd, ListingWritesTheFieldsOnStandardOutputOnly) {
  const std::string input = textLines(3000, 17);
  const std::string packed = pack(input, {"-k", "right key", "-u", "Mai"});
  struct Case {
    std::vector<std::string> args;
    std::string stdinPath;
    int status;
  };
  const std::vector<Case> cases = {
      {{"-l", "p.krvc"}, "", 0},
      {{"-list", "-stdin"}, file("p.krvc"), 0},
      {{"-l", "in.bin"}, "", exitStatusOf(ResultCode::kHeaderDataWrong)},
      {{"-l", "p.krvc", "-d"}, "", exitStatusOf(ResultCode::kParametersWrong)},
      {{"-l", "p.krvc", "copy"}, "", exitStatusOf(ResultCode::kParametersWrong)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult r = run(c.args, c.stdinPath);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
      // The fields are searched as one string, so their order and the absence of lines between
      // them are checked as well. Mode B follows from packing with a key.
      const std::string fields =
          "\nuser data: Mai\ntype: R (records)\nmode: B (compressed and encrypted)\n"
          "key needed: yes\n";
      EXPECT_NE(r.out.find(fields), std::string::npos) << r.out;
      // The data starts behind the header, which has 86 bytes here: 76 fixed ones, 7 for "in.bin"
      // with its NUL and 3 for the user data "Mai".
      const std::string dataBytes = "\npacked data bytes: " + std::to_string(packed.size() - 86);
      EXPECT_NE(r.out.find(dataBytes + "\n"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
      // rfind with position 0 looks only at the start of the string, so the error text must begin
      // with this word.
      EXPECT_EQ(r.err.rfind("Fehlercode: ", 0), 0U) << r.err;
    }
    EXPECT_EQ(work_.entries(), (std::vector<std::string>{"in.bin", "p.krvc"}));
  }
}

// ---------------------------------------------------------------------------------------
// Format options.

TEST_F(EndToEnd, FormatOptionsSelectStoredFormatAndLineEnds) {
  // Mixes CR LF, LF, an empty line and a last line without an end. The literal is split after \xDF
  // because the next letter, e, is a hex digit and would be taken into the escape.
  const std::string text =
      "Gr\xFC\xDF"
      "e\r\nzwei\n\nend";
  // The same text after a conversion that writes each line end as CR LF. The last line still has
  // none, so a conversion must not add one.
  const std::string allCrLf =
      "Gr\xFC\xDF"
      "e\r\nzwei\r\n\r\nend";
  struct Case {
    const char* pack;  // "" for no format option
    char storedFormat;
    const char* unpack;  // "" for no format option
    int status;
    std::string output;
  };
  // Result for a stored format and an unpack option that have no conversion between them. Such a
  // run must create no file.
  const int noPair = exitStatusOf(ResultCode::kInternalError1);
  // The expected byte depends on the pack option: none, -textde and -textdos store T, -bin stores
  // B, and -rec and -textbin store R. Unpacking without an option restores the text exactly in
  // each of these cases.
  const Case cases[] = {
      {"", 'T', "", 0, text},
      {"", 'T', "-text", 0, text},
      {"", 'T', "-textde", 0, text},
      {"", 'T', "-bin", 0, text},
      {"", 'T', "-textbin", 0, allCrLf},
      {"", 'T', "-rec", 0, allCrLf},
      {"", 'T', "-textdos", noPair, ""},
      {"", 'T', "-textdedos", noPair, ""},
      {"-textde", 'T', "", 0, text},
      {"-textdos", 'T', "", 0, text},
      {"-bin", 'B', "", 0, text},
      {"-bin", 'B', "-text", 0, allCrLf},
      {"-rec", 'R', "", 0, text},
      {"-textbin", 'R', "-text", 0, allCrLf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("pack '") + c.pack + "' unpack '" + c.unpack + "'");
    std::vector<std::string> packArgs;
    if (c.pack[0] != '\0') packArgs.emplace_back(c.pack);
    const std::string packed = pack(text, packArgs);
    // Stops the test before the next line reads byte 63 of a file that is too short.
    ASSERT_GT(packed.size(), 63U);
    EXPECT_EQ(packed[63], c.storedFormat);
    std::vector<std::string> args = {"p.krvc", "out", "-d"};
    if (c.unpack[0] != '\0') args.emplace_back(c.unpack);
    const RunResult r = run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(readFile(file("out")), c.output);
      std::filesystem::remove(file("out"));
    }
    EXPECT_EQ(work_.entries(), (std::vector<std::string>{"in.bin", "p.krvc"}));
    // pack() runs without -o, so the file must be gone before the next case.
    std::filesystem::remove(file("p.krvc"));
  }
}

// ---------------------------------------------------------------------------------------
// Packed files from other systems, built by hand.

struct HostCase {
  const char* name;
  // Describes the packed file. The bytes are built from it inside the test, not when the table is
  // made.
  jobtest::PackedFileLayout layout;
  std::vector<std::string> args;  // behind "h.krvc"
  int status;
  // Empty for a case that fails, where the test looks at the directory instead.
  std::string output;  // of the file "out"
};

// Builds the table of packed files. Several cases share the same records and differ in origin,
// format or options, so their expected outputs show what the code pair alone changes: line end
// code 6 gives CR LF for origin S with format T, the byte 0x15 for origin P with format B, and
// nothing for origin S with format B.
std::vector<HostCase> hostCases() {
  using jobtest::frameRecords;
  // EBCDIC "AB", "C", "a" with a host new line, no line end and CR LF.
  const std::vector<Record> ebcdic = {{6, "\xC1\xC2"}, {0, "\xC3"}, {1, "\x81"}};
  // The German EBCDIC codes of A-umlaut and o-umlaut, which are '[' and '|' internationally.
  // NOLINTNEXTLINE(modernize-raw-string-literal): host byte 0x4F, which is not the letter O here
  const std::vector<Record> german = {{7, "\xBB\xC1"}, {3, "\x4F"}};
  std::vector<Record> ownRecords;
  std::string expectedOwn;
  {
    Lcg g{18};
    // 200 records of 0 to 59 letters, so empty records occur as well. expectedOwn is built in the
    // same pass and must stay in step with the records.
    for (int i = 0; i < 200; ++i) {
      const std::string data = letters(g.next() % 60, static_cast<std::uint32_t>(i));
      // Code 1 is CR LF and code 2 is LF. Records 0, 3, 6 and so on get CR LF.
      const std::uint8_t lineEnd = (i % 3 == 0) ? 1 : 2;
      ownRecords.push_back({lineEnd, data});
      expectedOwn += data + (lineEnd == 1 ? "\r\n" : "\n");
    }
  }
  auto layout = [](char type, char mode, char origin, char format, std::vector<std::string> blocks,
                   const char* version = "1.0.4", bool newLineBytes = false) {
    jobtest::PackedFileLayout s = jobtest::layoutOf(type, mode, origin, format, std::move(blocks));
    s.version = version;
    // 0x15 behind the header and in front of every later piece, in pieces of 256 bytes.
    s.newLineAfterHeader = newLineBytes;
    s.newLineBetweenPieces = newLineBytes;
    // Small pieces make the blocks span several of them, so that bytes between pieces really
    // occur.
    if (newLineBytes) s.pieceSize = 256;
    return s;
  };
  // Code 0 adds no line end, so the record after it continues on the same line: the records AB, C
  // and a come out as "AB", CR LF, "Ca", CR LF when read as text.
  std::vector<HostCase> cases = {
      {"HostTextUnchangedWithCrLf",
       layout('R', 'C', 'S', 'T', {frameRecords(ebcdic)}),
       {},
       0,
       "\xC1\xC2\r\n\xC3\x81\r\n"},
      {"HostBinaryNoLineEnds",
       layout('R', 'C', 'S', 'B', {frameRecords(ebcdic)}),
       {},
       0,
       "\xC1\xC2\xC3\x81"},
      {"HostBinaryAsTextTranslated",
       layout('R', 'C', 'S', 'B', {frameRecords(ebcdic)}),
       {"-text"},
       0,
       "AB\r\nCa\r\n"},
      {"HostRecordsAsGermanText",
       layout('R', 'C', 'S', 'R', {frameRecords(german)}),
       {"-textde"},
       0,
       "\xC4"
       "A\r\n\xF6\r\n"},
      {"HostRecordsAsText",
       layout('R', 'C', 'S', 'R', {frameRecords(german)}),
       {"-text"},
       0,
       "[A\r\n|\r\n"},
      {"HostGermanText",
       layout('R', 'C', 'S', 'D', {frameRecords(ebcdic)}),
       {},
       0,
       "\xC1\xC2\r\n\xC3\x81\r\n"},
      {"OtherHostBinaryKeepsOwnLineEnds",
       layout('R', 'C', 'P', 'B', {frameRecords(ebcdic)}),
       {},
       0,
       "\xC1\xC2\x15\xC3\x81\r\n"},
      {"OtherHostTextAsBinaryToEbcdic",
       layout('R', 'C', 'P', 'T', {frameRecords({{2, "AB"}})}),
       {"-bin"},
       0,
       "\xC1\xC2\n"},
      {"OtherHostHasNoGermanText",
       layout('R', 'C', 'P', 'D', {frameRecords(ebcdic)}),
       {},
       exitStatusOf(ResultCode::kInternalError1),
       ""},
      {"ByteStreamWithoutRecords",
       layout('B', 'C', 'S', 'B', {"raw\x15 bytes\r\n", "block 2"}),
       {},
       0,
       "raw\x15 bytes\r\nblock 2"},
      {"EncryptedOnly",
       layout('R', 'E', 'W', 'T', {frameRecords(ownRecords)}),
       {"-k", "host key"},
       0,
       expectedOwn},
      {"BothVersion103",
       layout('R', 'B', 'W', 'T', {frameRecords(ownRecords)}, "1.0.3"),
       {"-k", "host key"},
       0,
       expectedOwn},
      {"SeveralBlocks",
       layout('R', 'C', 'W', 'T', {frameRecords(ownRecords), frameRecords(ebcdic)}),
       {},
       0,
       expectedOwn + "\xC1\xC2\x15\xC3\x81\r\n"},
      {"NewLineBytesAfterHeaderAndBetweenPieces",
       layout('R', 'B', 'W', 'T', {frameRecords(ownRecords), frameRecords(ownRecords)}, "1.0.4",
              true),
       {"-k", "host key"},
       0,
       expectedOwn + expectedOwn},
  };
  // Set for all cases to keep the table short. The cases with mode C pass no -k and must unpack
  // without it.
  for (HostCase& c : cases) c.layout.key = "host key";
  return cases;
}

class HostFile : public EndToEnd, public testing::WithParamInterface<HostCase> {};

TEST_P(HostFile, UnpacksByTheCodePair) {
  const HostCase& c = GetParam();
  const std::string bytes = jobtest::buildPackedFile(c.layout);
  if (c.layout.newLineAfterHeader) {
    // Checks the test's own input: the 0x15 must stand directly behind the header, or the case
    // would pass without testing what its name says.
    ASSERT_EQ(bytes[jobtest::buildHeader(c.layout).size()], '\x15');
  }
  writeFile(file("h.krvc"), bytes);
  std::vector<std::string> args = {"h.krvc", "out", "-d"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const RunResult r = run(args);
  EXPECT_EQ(r.status, c.status) << r.err;
  if (c.status == 0) {
    EXPECT_TRUE(readFile(file("out")) == c.output)
        << "got " << testing::PrintToString(readFile(file("out")));
  } else {
    // A failed run leaves neither "out" nor a temporary file.
    EXPECT_EQ(work_.entries(), std::vector<std::string>{"h.krvc"});
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostFile, testing::ValuesIn(hostCases()), caseName<HostCase>);

// With an EBCDIC header the name and user data are translated, while the records keep their host
// bytes. Just the line end, code 6, becomes CR LF.
TEST_F(EndToEnd, EbcdicHeaderGivesTheNameInAscii) {
  jobtest::PackedFileLayout layout;
  layout.origin = 'S';
  layout.name = "HOST.DATA(TEXT)";
  layout.userData = "user";
  layout.ebcdicHeader = true;
  layout.blocks = {jobtest::frameRecords({{6, "\xC1\xC2"}})};
  const std::string bytes = jobtest::buildPackedFile(layout);
  // Makes sure that the built header does not start with the ASCII letters, so the translation is
  // really needed.
  ASSERT_NE(bytes.substr(0, 3), "KRV");
  writeFile(file("h.krvc"), bytes);
  // No output name is given, so the translated name is also the one the file is created under.
  const RunResult r = run({"h.krvc", "-d", "-tp1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("  Filename: HOST.DATA(TEXT)\n  Userdata(4): user\n"
                       "  Mode=C Type=R Ursprung=S Format=T\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(readFile(file("HOST.DATA(TEXT)")), "\xC1\xC2\r\n");
}

// The data section holds plain bzip2 streams: the first block's payload, joined from its
// pieces by hand, is a stream that bzip2 itself decompresses into the framed records.
TEST_F(EndToEnd, CompressedBlockPayloadIsABzip2Stream) {
  const std::string input = textLines(20000, 19);
  const std::string packed = pack(input);
  // stoul stops at the first character that is not a digit. For "in.bin" the field reads 7, the
  // NUL included, and the data starts at 76 + 7 = 83, as there is no user data.
  const std::size_t nameField = std::stoul(packed.substr(64, 4));
  std::size_t offset = 76 + nameField;
  std::string payload;
  // The numbers in front of each piece are stored with the high byte first, whatever the byte
  // order of the machine.
  const auto be = [&](std::size_t at) {
    return common::loadBe32(reinterpret_cast<const std::uint8_t*>(packed.data()) + at);
  };
  // The length of the whole block, taken from the first piece. The sum of the pieces is checked
  // against it after the loop.
  const std::uint32_t blockLength = be(offset + 4);
  // Each piece has 16 bytes in front: the block number at 0, the block length at 4 and the piece
  // length at 8. The size is tested first so that the number is not read beyond the end of the
  // file.
  while (offset + 16 <= packed.size() && be(offset) == 1) {
    const std::uint32_t pieceLength = be(offset + 8);
    // A piece with its 16 bytes may take at most 2028 bytes, so the payload is at most 2012.
    ASSERT_LE(pieceLength + 16, 2028U);
    payload += packed.substr(offset + 16, pieceLength);
    offset += 16 + pieceLength;
  }
  EXPECT_EQ(payload.size(), blockLength);
  // The loop also ends at a second block. Reaching the end of the file shows that there was none
  // and that no bytes follow the last piece.
  EXPECT_EQ(offset, packed.size()) << "one block only";
  writeFile(file("payload.bz2"), payload);

  ScratchDir io2;
  // With -c the result goes to standard output, where it is captured in io2 and can be compared
  // directly.
  const pid_t pid = jobtest::startProgram("/usr/bin/bzip2", work_.path().string(),
                                          io2.path().string(), {"-d", "-c", "payload.bz2"});
  const RunResult r = jobtest::finishKrvc(pid, io2.path().string());
  ASSERT_EQ(r.status, 0) << r.err;

  std::vector<Record> records;
  std::size_t start = 0;
  // Splits the input again the way packing is expected to. Each line of textLines ends in LF, so
  // find always succeeds here.
  while (start < input.size()) {
    const std::size_t lf = input.find('\n', start);
    // For an empty line the LF is at start itself, and the byte before it belongs to the previous
    // line or lies before the string, so it must not be looked at.
    const bool crlf = lf > start && input[lf - 1] == '\r';
    // The line end is left out of the data and kept as the code, 1 for CR LF and 2 for LF: "x",
    // CR, LF becomes the record {1, "x"}.
    records.push_back({static_cast<std::uint8_t>(crlf ? 1 : 2),
                       input.substr(start, lf - start - (crlf ? 1 : 0))});
    start = lf + 1;
  }
  EXPECT_TRUE(r.out == jobtest::frameRecords(records));
}

// ---------------------------------------------------------------------------------------
// Interrupts.

TEST_F(EndToEnd, TerminationDuringARunRemovesTheTemporaryFile) {
  // The watch is set up before the program starts. Set up later, it could miss the creation of the
  // file, and the test would wait in vain.
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, work_.path().c_str(), IN_CREATE), 0);
  int feed[2];
  ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
  const pid_t pid = jobtest::startKrvc(work_.path().string(), io_.path().string(),
                                       {"-stdin", "out.krvc", "-c"}, "", feed[0]);
  close(feed[0]);
  const std::string some = textLines(10000, 20);
  // The write end stays open afterwards, so the program has some data but no end of input and
  // cannot finish before the signal arrives.
  ASSERT_EQ(write(feed[1], some.data(), some.size()), static_cast<ssize_t>(some.size()));

  // Wait for the temporary file to appear (an event, not a timed sleep).
  bool seen = false;
  // The bytes are read as inotify_event records, so the buffer needs their alignment.
  alignas(inotify_event) char events[4096];
  while (!seen) {
    pollfd p{watch, POLLIN, 0};
    // Gives up after 30 seconds without an event. The program is then still signalled and
    // collected below, so a failure does not leave it running.
    if (poll(&p, 1, 30000) != 1) break;
    const ssize_t n = read(watch, events, sizeof events);
    // One read may return several events of different lengths. The field len counts the name with
    // its padding, so the next event starts that many bytes behind the fixed part.
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      if (e->len > 0 && std::string(e->name).rfind("krvc.temp", 0) == 0) seen = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  close(watch);
  EXPECT_TRUE(seen) << "no temporary file appeared";
  kill(pid, SIGTERM);
  const RunResult r = jobtest::finishKrvc(pid, io_.path().string());
  // Closed only after the program has ended. An earlier close would look like the end of the input
  // and let packing finish normally.
  close(feed[1]);
  // 128 plus the signal number, 143 for SIGTERM, is the status a shell reports for a program ended
  // by that signal.
  EXPECT_EQ(r.status, 128 + SIGTERM);
  // Neither the temporary file nor a partial out.krvc may remain.
  EXPECT_TRUE(work_.entries().empty());
}

}  // namespace
