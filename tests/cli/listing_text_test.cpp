// Listing a packed file (-l) through the command line in process, over files made byte by byte
// from the format: the header's fields for every Mode, Type B, host origins, an EBCDIC header
// and 0x15 separators, the totals for several size sets, and damaged data sections, which must
// end with the code that unpacking the same file gives.
#include "cli/listing_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "cli/options.h"
#include "common/byte_order.h"
#include "job/job_driver.h"
#include "job/packed_file_builder.h"
#include "job/scratch_dir.h"
#include "pipeline/block_engine.h"
#include "platform/platform.h"
#include "pool/pool.h"
#include "settings/run_settings.h"
#include "support/argv.h"
#include "support/name_buffer.h"
#include "support/program_state.h"

namespace {

using job::Direction;
using jobtest::PackedFileLayout;
using jobtest::Record;
using jobtest::ScratchDir;
using jobtest::writeFile;
using result::ResultCode;

// What a listing of a built file must report, counted while the file is put together and not read
// back from it, so the listing is checked against an independent count.
struct Totals {
  std::uint32_t blocks = 0;
  std::uint64_t pieces = 0;
  std::uint32_t largest = 0;
};

// The packed file of `layout`, and the totals a listing must find in it, counted from the
// pieces as they are cut here.
std::string buildCounted(const PackedFileLayout& layout, Totals& totals) {
  std::string file = jobtest::buildHeader(layout);
  // The separator is added here and is not part of what buildHeader returns. A file with it
  // therefore has one more byte of packed data, not a longer header.
  if (layout.newLineAfterHeader) file += '\x15';
  for (const std::string& block : layout.blocks) {
    const std::string payload = jobtest::packPayload(layout, block);
    // 16 bytes of every piece are its own header, so pieceSize must be above 16. A pieceSize of
    // 300 leaves 284 bytes of payload.
    const std::size_t room = layout.pieceSize - 16;
    // Rounds up, and counts one piece even for an empty payload. With room 284, a payload of 600
    // bytes gives (600 + 283) / 284 = 3 pieces, and one of 284 bytes gives exactly 1.
    totals.pieces += std::max<std::size_t>(1, (payload.size() + room - 1) / room);
    totals.largest = std::max(totals.largest, static_cast<std::uint32_t>(payload.size()));
    // The counter is raised before it is passed on, so blocks are numbered from 1 and the counter
    // ends as the number of blocks.
    file += jobtest::cutPieces(layout, ++totals.blocks, payload);
  }
  return file;
}

// Bytes that neither compress nor repeat, so that a block makes many pieces.
std::string noise(std::size_t length, std::uint32_t seed) {
  std::string out(length, '\0');
  for (char& c : out) {
    // A linear congruential step. The unsigned arithmetic wraps modulo 2^32, so a given seed
    // yields the same bytes on every run.
    seed = seed * 1103515245U + 12345U;
    // Takes bits 23 to 30 of the state. The low bits of such a generator repeat after a few steps
    // and would make the text compressible.
    c = static_cast<char>(seed >> 23);
  }
  return out;
}

std::string lines(int count, const std::string& text) {
  std::vector<Record> records;
  records.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) records.push_back({2, text + std::to_string(i)});
  return jobtest::frameRecords(records);
}

// "name: value" lines as a map; a line without ": " keeps an empty value.
std::map<std::string, std::string> fields(const std::string& text) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos;
       start = end + 1, end = text.find('\n', start)) {
    const std::string line = text.substr(start, end - start);
    // Splits at the first colon, so a value may itself contain colons. Were a field name printed
    // twice, the later value would replace the earlier one.
    const std::size_t colon = line.find(':');
    EXPECT_NE(colon, std::string::npos) << line;
    // The value starts after the colon and one space. The size check keeps substr from throwing
    // when a line ends right at its colon; such a field gets an empty value.
    out[line.substr(0, colon)] = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
  }
  EXPECT_EQ(start, text.size()) << "the listing does not end with a line feed";
  return out;
}

// Holds the temporary file that stands in for standard output. It is a static reached by reference
// because the lambda put into the platform table captures nothing, and so that list() can swap the
// file without installing the lambda again.
std::FILE*& listingStream() {
  static std::FILE* stream = nullptr;
  return stream;
}

// Sends the program's standard output to a temporary file and offers the two runs the tests
// compare: list() goes through the command line, unpack() straight to the job. list() must come
// first, because it writes the in.krvc that unpack() reads.
class Listing : public testsupport::FreshProgramTest {
 protected:
  void SetUp() override {
    FreshProgramTest::SetUp();
    listingStream() = std::tmpfile();
    ASSERT_NE(listingStream(), nullptr);
    platform::current().standardOutput = [] { return listingStream(); };
  }
  void TearDown() override {
    // The base class is torn down while the stream is still open, since standardOutput may hand it
    // out until then.
    FreshProgramTest::TearDown();
    std::fclose(listingStream());
    listingStream() = nullptr;
  }

  // Lists `bytes` as the file in.krvc with size set `sizeSet`; returns the code and keeps what
  // was printed in listing_.
  ResultCode list(const std::string& bytes, int sizeSet = 4) {
    writeFile(dir_.file("in.krvc"), bytes);
    // Each call starts with an empty stream, so listing_ holds the output of the last call alone,
    // even when a test lists twice.
    std::fclose(listingStream());
    listingStream() = std::tmpfile();
    // Through the command line, which prints the listing the library fills.
    testsupport::Argv args("krvc", {"-l", "-ts" + std::to_string(sizeSet), dir_.file("in.krvc")});
    std::array<char, cli::kNameCapacity> in{};
    std::array<char, cli::kNameCapacity> out{};
    const auto rc =
        static_cast<ResultCode>(cli::parseOptions(args.argc(), args.argv(), in.data(), out.data()));
    std::fflush(listingStream());
    // A stream that was written to must be repositioned before it is read, and the reading has to
    // start at the first byte anyway.
    std::rewind(listingStream());
    listing_.clear();
    std::array<char, 4096> buffer{};
    // Reads until fread returns 0 and appends by count, so a zero byte in the output would be kept
    // and not end the text.
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), listingStream())) > 0;) {
      listing_.append(buffer.data(), n);
    }
    return rc;
  }

  // Unpacks in.krvc (as list() wrote it) to out.txt with the same size set.
  ResultCode unpack(const char* key, int sizeSet = 4) {
    return run(Direction::kUnpack, key, sizeSet);
  }

  // Starts from fresh settings, so nothing set by the command line of an earlier list() carries
  // over. The size set therefore has to be applied again, and should be the one the file was
  // listed with. `key` is null for a file that needs none.
  ResultCode run(Direction direction, const char* key, int sizeSet) {
    testsupport::settings() = settings::RunSettings{};
    settings::applySizeSet(testsupport::settings(), sizeSet);
    testsupport::NameBuffer in = testsupport::nameBuffer(dir_.file("in.krvc"));
    testsupport::NameBuffer out{};
    if (direction != Direction::kList) out = testsupport::nameBuffer(dir_.file("out.txt"));
    const ResultCode rc = job::runJob(testsupport::testJob(), direction, in.data(), out.data(), key,
                                      "RCW ", true, 2028);
    testsupport::engine().reset();
    return rc;
  }

  ScratchDir dir_;
  std::string listing_;
};

TEST_F(Listing, PrintsOneFieldALine) {
  PackedFileLayout layout;
  layout.name = "report.txt";
  layout.userData = "Mai 2026";
  layout.blocks = {lines(3, "line ")};
  const std::string file = jobtest::buildPackedFile(layout);
  ASSERT_EQ(list(file), ResultCode::kOk);
  // The second big-endian word of the first piece, 4 bytes behind the header, is the payload
  // length of the block. Taking it from the file spares the test from fixing a compressed size.
  const std::uint32_t payload = common::loadBe32(
      reinterpret_cast<const std::uint8_t*>(file.data()) + jobtest::buildHeader(layout).size() + 4);
  // Compares the whole text, so the order and wording of the fields count too. The 95 is the
  // header length for this very name and user data, and is used again below to get the size of the
  // data section.
  EXPECT_EQ(listing_,
            "name: report.txt\n"
            "user data: Mai 2026\n"
            "type: R (records)\n"
            "mode: C (compressed)\n"
            "key needed: no\n"
            "origin: W (this kind of system)\n"
            "format: T (text)\n"
            "version: 1.0.4\n"
            "header code: ASCII\n"
            "header length: 95\n"
            "blocks: 1\n"
            "pieces: 1\n"
            "packed data bytes: " +
                std::to_string(file.size() - 95) +
                "\n"
                "largest packed block: " +
                std::to_string(payload) + "\n");
}

// One packed file and what its listing must show. `expected` names only the fields that matter to
// the case; the counts and lengths are checked for every case by the test itself.
struct ListCase {
  const char* name;
  PackedFileLayout layout;
  int sizeSet;
  bool unpacks;  // a well-formed file that unpacking must take as well
  std::map<std::string, std::string> expected;
};
// Found by GoogleTest through argument-dependent lookup, so a failure shows the name of the case
// instead of the bytes of the struct.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

// Four neighbouring char parameters, so swapped arguments still compile: the order is type, mode,
// origin, format. Everything else keeps the defaults of PackedFileLayout.
PackedFileLayout layoutOf(char type, char mode, char origin, char format) {
  PackedFileLayout layout;
  layout.type = type;
  layout.mode = mode;
  layout.origin = origin;
  layout.format = format;
  return layout;
}

std::vector<ListCase> listCases() {
  std::vector<ListCase> cases;
  {
    PackedFileLayout l = layoutOf('R', 'C', 'W', 'T');
    l.blocks = {lines(2000, "first block, line "), lines(500, "second block, line ")};
    cases.push_back({"CompressedTextTwoBlocks",
                     l,
                     4,
                     true,
                     {{"type", "R (records)"},
                      {"mode", "C (compressed)"},
                      {"key needed", "no"},
                      {"origin", "W (this kind of system)"},
                      {"format", "T (text)"},
                      {"header code", "ASCII"}}});
  }
  {
    PackedFileLayout l = layoutOf('B', 'E', 'S', 'B');
    l.version = "1.0.3";
    l.key = "geheim";
    l.name = "HOST.DATA";
    l.blocks = {noise(6000, 1), noise(3000, 2)};
    cases.push_back({"EncryptedHostBytes",
                     l,
                     4,
                     true,
                     {{"name", "HOST.DATA"},
                      {"type", "B (bytes)"},
                      {"mode", "E (encrypted)"},
                      {"key needed", "yes"},
                      {"origin", "S (an EBCDIC host)"},
                      {"format", "B (binary)"},
                      {"version", "1.0.3"}}});
  }
  {
    // Latin-1 in the name comes back from EBCDIC as Latin-1, which is no UTF-8.
    PackedFileLayout l = layoutOf('R', 'B', 'P', 'R');
    l.key = "schluessel";
    l.name = "M\xe4rz.txt";
    l.userData = "Abt. 7";
    l.ebcdicHeader = true;
    l.newLineAfterHeader = true;
    l.newLineBetweenPieces = true;
    // Leaves 240 bytes of payload a piece, so the noise block is spread over many pieces with
    // separators between them. The separators raise the packed data bytes but not the piece count
    // or the largest block.
    l.pieceSize = 256;
    l.blocks = {jobtest::frameRecords({{2, noise(4000, 3)}}), jobtest::frameRecords({{2, "x"}})};
    cases.push_back({"BothEbcdicHeaderNewLines",
                     l,
                     2,
                     true,
                     {{"name", "M\\xe4rz.txt"},
                      {"user data", "Abt. 7"},
                      {"mode", "B (compressed and encrypted)"},
                      {"key needed", "yes"},
                      {"origin", "P (an EBCDIC host)"},
                      {"format", "R (records without code conversion)"},
                      {"header code", "EBCDIC"}}});
  }
  {
    PackedFileLayout l = layoutOf('R', 'C', 'I', 'D');
    l.version = "1.0.0";
    l.pieceSize = 496;
    l.blocks = {jobtest::frameRecords({{2, noise(700, 4)}}), lines(20, "z"), lines(3, "y")};
    cases.push_back({"SmallestSizeSetOldVersion",
                     l,
                     1,
                     true,
                     {{"origin", "I (an EBCDIC host, read as S)"},
                      {"format", "D (text with German letters)"},
                      {"version", "1.0.0"}}});
  }
  {
    PackedFileLayout l = layoutOf('R', 'C', 'U', 'B');
    // One block with empty contents, not an empty list of blocks: the listing must still count a
    // block.
    l.blocks = {""};
    cases.push_back({"EmptyInputIsOneBlock",
                     l,
                     3,
                     true,
                     {{"origin", "U (an ASCII system, read as W)"}, {"format", "B (binary)"}}});
  }
  {
    // Letters no layer knows, and bytes a terminal would obey.
    PackedFileLayout l = layoutOf('X', 'C', 'Q', 'Z');
    // The valid UTF-8 pair c3 bc stays as it is, while the escape byte, 7f and the lone ff are
    // written as \x and two digits. c2 9b is valid UTF-8 as well, but encodes a control character,
    // so both its bytes are escaped.
    l.name = "a\x1b[2Jb\x7f\xc3\xbc\xff\xc2\x9b";
    l.userData = "x\ty\xe4";
    l.blocks = {"abc"};
    cases.push_back({"UnknownLettersAndControlBytes",
                     l,
                     4,
                     false,
                     {{"name", "a\\x1b[2Jb\\x7f\xc3\xbc\\xff\\xc2\\x9b"},
                      {"user data", "x\\x09y\xe4"},
                      {"type", "X (unknown letter, read as records)"},
                      {"origin", "Q (unknown system)"},
                      {"format", "Z (unknown format)"}}});
  }
  return cases;
}

class ListingCases : public Listing, public testing::WithParamInterface<ListCase> {};

TEST_P(ListingCases, ShowTheHeaderAndCountTheFraming) {
  const ListCase& c = GetParam();
  Totals totals;
  const std::string file = buildCounted(c.layout, totals);
  ASSERT_EQ(list(file, c.sizeSet), ResultCode::kOk) << listing_;
  // Not const, because operator[] adds a missing field with an empty value. A field the listing
  // lacks then fails as a mismatch and does not throw.
  auto shown = fields(listing_);
  for (const auto& [field, value] : c.expected) EXPECT_EQ(shown[field], value) << field;
  const std::size_t headerLength = jobtest::buildHeader(c.layout).size();
  EXPECT_EQ(shown["header length"], std::to_string(headerLength));
  EXPECT_EQ(shown["blocks"], std::to_string(totals.blocks));
  EXPECT_EQ(shown["pieces"], std::to_string(totals.pieces));
  // Everything behind the header counts, including piece headers and 0x15 separators, so this is
  // more than the sum of the payloads.
  EXPECT_EQ(shown["packed data bytes"], std::to_string(file.size() - headerLength));
  EXPECT_EQ(shown["largest packed block"], std::to_string(totals.largest));
  // Unpacking the same in.krvc shows that the built file is well formed, and not merely acceptable
  // to the listing. An empty key in the layout becomes a null pointer.
  if (c.unpacks) {
    EXPECT_EQ(unpack(c.layout.key.empty() ? nullptr : c.layout.key.c_str(), c.sizeSet),
              ResultCode::kOk);
  }
}

// The case name becomes part of the test name, so names must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Listing, ListingCases, testing::ValuesIn(listCases()),
                         [](const testing::TestParamInfo<ListCase>& p) { return p.param.name; });

// A file of three blocks of several pieces each, encrypted, and where its pieces begin.
struct Damageable {
  std::string file;
  std::size_t headerLength = 0;
  std::vector<std::size_t> blockStarts;
  PackedFileLayout layout;
};

// Builds the file by hand rather than with buildPackedFile, in order to note where each block
// starts. Noise of 1500 bytes does not shrink, so at 284 bytes a piece every block needs several
// pieces.
Damageable damageable() {
  Damageable d;
  d.layout = layoutOf('R', 'B', 'W', 'T');
  d.layout.key = "abcdefgh";
  d.layout.pieceSize = 300;
  d.file = jobtest::buildHeader(d.layout);
  d.headerLength = d.file.size();
  std::uint32_t number = 0;
  for (std::uint32_t seed : {5U, 6U, 7U}) {
    d.blockStarts.push_back(d.file.size());
    const std::string payload =
        jobtest::packPayload(d.layout, jobtest::frameRecords({{2, noise(1500, seed)}}));
    d.file += jobtest::cutPieces(d.layout, ++number, payload);
  }
  return d;
}

// Overwrites four bytes in place, big-endian, and leaves the length of the file alone. at + 4 must
// not exceed the file size.
void setWord(std::string& file, std::size_t at, std::uint32_t value) {
  common::storeBe32(reinterpret_cast<std::uint8_t*>(file.data() + at), value);
}

// `damage` is a plain function pointer, so its lambdas cannot capture; they get the intact file
// and return a damaged copy.
struct DamageCase {
  const char* name;
  std::string (*damage)(const Damageable&);
  ResultCode expected;
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

// The offsets used below follow the 16-byte piece header: the block number at 0, the payload
// length of the block at 4 and the length of the piece at 8. Each case is expected to fail in
// listing and in unpacking with the same code.
const DamageCase kDamage[] = {
    {"CutInsideLastBlock",
     [](const Damageable& d) { return d.file.substr(0, d.file.size() - 100); },
     ResultCode::kInputTooShort},
    {"CutInsidePieceHeader",
     [](const Damageable& d) { return d.file.substr(0, d.blockStarts[1] + 9); },
     ResultCode::kInputTooShort},
    {"HeaderOnly", [](const Damageable& d) { return d.file.substr(0, d.headerLength); },
     ResultCode::kInputTooShort},
    {"FirstBlockNumberedTwo",
     [](const Damageable& d) {
       std::string f = d.file;
       setWord(f, d.blockStarts[0], 2);
       return f;
     },
     ResultCode::kBlockCounterWrong},
    {"BlocksSwapped",
     [](const Damageable& d) {
       // Puts the blocks in the order 1, 3, 2, each undamaged in itself, so number 3 turns up
       // where 2 is due.
       return d.file.substr(0, d.blockStarts[1]) + d.file.substr(d.blockStarts[2]) +
              d.file.substr(d.blockStarts[1], d.blockStarts[2] - d.blockStarts[1]);
     },
     ResultCode::kBlockCounterWrong},
    {"JunkBetweenBlocks",
     [](const Damageable& d) {
       // The five bytes shift the header: "junk" falls where the block number is read, and "!"
       // with three zero bytes of the number 3 gives the length 0x21000000. The expected code thus
       // needs the length to be judged before the number.
       std::string f = d.file;
       f.insert(d.blockStarts[2], "junk!");
       return f;
     },
     ResultCode::kDataBlockInconsistent},  // "!" and the next block number read as its length
    {"BlockLengthBeyondTheBuffer",
     [](const Damageable& d) {
       std::string f = d.file;
       // Only the length word of the second block changes; its number is still 2, so the block
       // counter cannot be what fails.
       setWord(f, d.blockStarts[1] + 4, 1843200 - 16);
       return f;
     },
     ResultCode::kDataBlockInconsistent},
    {"PieceLengthBeyondTheBuffer",
     [](const Damageable& d) {
       std::string f = d.file;
       // The first piece is full and takes 300 bytes with its header, so the second begins at 300
       // and its length stands 8 bytes further on. This holds only while the layout puts no
       // separators between pieces.
       setWord(f, d.blockStarts[0] + 300 + 8, 0x00FFFFFF);  // the block's second piece
       return f;
     },
     ResultCode::kDataBlockInconsistent},
    {"TwoBytesBehindTheLastBlock", [](const Damageable& d) { return d.file + "\x15\x15"; },
     ResultCode::kInputTooShort},
};

class ListingDamage : public Listing, public testing::WithParamInterface<DamageCase> {};

TEST_P(ListingDamage, EndsWithTheCodeOfUnpackingAfterTheHeaderLines) {
  const Damageable d = damageable();
  ASSERT_EQ(list(d.file), ResultCode::kOk);  // the file as it was made lists
  const ResultCode expected = GetParam().expected;
  // Replaces the intact in.krvc with the damaged one, which the unpack at the end of the test
  // reads.
  EXPECT_EQ(list(GetParam().damage(d)), expected);
  const auto shown = fields(listing_);
  EXPECT_EQ(shown.at("mode"), "B (compressed and encrypted)");
  EXPECT_EQ(shown.at("header length"), std::to_string(d.headerLength));
  // The header lines are out before the data section has been gone through, so they remain after a
  // failure; the totals must not appear, as they would be incomplete.
  EXPECT_EQ(shown.count("blocks"), 0U) << listing_;
  // Listing was given no key although the file is encrypted; unpacking gets the right one, so that
  // a wrong key cannot be the cause of its code.
  EXPECT_EQ(unpack(d.layout.key.c_str()), expected);
}

INSTANTIATE_TEST_SUITE_P(Listing, ListingDamage, testing::ValuesIn(kDamage),
                         [](const testing::TestParamInfo<DamageCase>& p) { return p.param.name; });

// The limit is exactly one byte: two of them are a case of kDamage and end with kInputTooShort.
// The tolerated byte is still counted among the packed data bytes.
TEST_F(Listing, OneNewLineBehindTheLastBlockIsTolerated) {
  const Damageable d = damageable();
  ASSERT_EQ(list(d.file + "\x15"), ResultCode::kOk);
  const auto shown = fields(listing_);
  EXPECT_EQ(shown.at("blocks"), "3");
  EXPECT_EQ(shown.at("packed data bytes"), std::to_string(d.file.size() + 1 - d.headerLength));
}

TEST_F(Listing, AFileThatIsNoPackedFilePrintsNothing) {
  // 200 bytes are enough to be judged by their contents, while the five of "short" fail on length
  // alone. Neither may print even a first header line.
  EXPECT_EQ(list(std::string(200, 'a')), ResultCode::kHeaderDataWrong);
  EXPECT_EQ(listing_, "");
  EXPECT_EQ(list("short"), ResultCode::kHeaderTooShort);
  EXPECT_EQ(listing_, "");
}

// The read calls of a listing, counted.
struct Reads {
  int opens = 0;
  std::uint64_t bytes = 0;
};
// A static, so that the lambdas in the platform table can count without capturing anything.
Reads& reads() {
  static Reads r;
  return r;
}

TEST_F(Listing, ReadsTheFileOnceFromFrontToBack) {
  PackedFileLayout layout;
  layout.blocks = {lines(30000, "a line of text "), noise(50000, 9), lines(10, "end ")};
  const std::string file = jobtest::buildPackedFile(layout);
  reads() = Reads{};
  platform::current().openRead = [](const char* path) {
    ++reads().opens;
    return std::fopen(path, "rb");
  };
  platform::current().read = [](void* buffer, std::size_t size, std::FILE* stream) {
    const std::size_t n = std::fread(buffer, 1, size, stream);
    reads().bytes += n;
    return n;
  };
  ASSERT_EQ(list(file), ResultCode::kOk);
  EXPECT_EQ(reads().opens, 1);
  // One open alone would not rule out seeking back. Bytes read twice would make the sum larger
  // than the file, and bytes skipped would make it smaller.
  EXPECT_EQ(reads().bytes, file.size());
  EXPECT_EQ(fields(listing_).at("blocks"), "3");
}

TEST_F(Listing, ReadsStandardInput) {
  PackedFileLayout layout;
  layout.blocks = {lines(5, "x")};
  writeFile(dir_.file("piped.krvc"), jobtest::buildPackedFile(layout));
  // Static so that the lambda below can use it without a capture. It is assigned in a separate
  // statement because a static initializer would run only once, even if the test is repeated in
  // one process.
  static std::FILE* piped = nullptr;
  piped = std::fopen(dir_.file("piped.krvc").c_str(), "rb");
  ASSERT_NE(piped, nullptr);
  platform::current().standardInput = [] { return piped; };
  platform::current().isTerminal = [](std::FILE*) { return false; };
  testsupport::Argv args("krvc", {"-l", "-stdin"});
  std::array<char, cli::kNameCapacity> in{};
  std::array<char, cli::kNameCapacity> out{};
  EXPECT_EQ(cli::parseOptions(args.argc(), args.argv(), in.data(), out.data()), KRVC_OK);
  // The test opened the stream and closes it, so the program must leave its standard input open.
  std::fclose(piped);
  std::fflush(listingStream());
  // list() is not used here, so the text is not read back; a position above 0 shows that something
  // was printed.
  EXPECT_GT(std::ftell(listingStream()), 0);
}

TEST_F(Listing, AFailingStandardOutputGivesWriteError) {
  PackedFileLayout layout;
  layout.blocks = {lines(5, "x")};
  platform::current().write = [](const void* buffer, std::size_t size, std::FILE* stream) {
    // Fails only for the listing's stream and writes normally to any other. A return of 0 means
    // that no byte was taken, as fwrite reports it for elements of size 1.
    return stream == listingStream() ? 0 : std::fwrite(buffer, 1, size, stream);
  };
  EXPECT_EQ(list(jobtest::buildPackedFile(layout)), ResultCode::kWriteError);
  // A listing creates no file, not even when it fails: the input is the only entry.
  EXPECT_TRUE(dir_.entries() == std::vector<std::string>{"in.krvc"});
}

}  // namespace
