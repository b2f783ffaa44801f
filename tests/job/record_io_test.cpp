/*
 * Checks how records move between stdio streams and memory: cutting input into records, reading
 * raw chunks, writing records with line ends, and turning a whole record block into output bytes.
 * In both directions a record travels as one line-end byte followed by its data. The fixture's
 * helpers run a complete open, transfer and close cycle over scratch files, and a plain second
 * reader supplies the expected records for large generated input. Settings and the platform
 * function table are shared program state, so the tests set them before the calls that depend on
 * them and put replaced platform functions back before they end.
 */
#include "job/record_io.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codes/code_pairs.h"
#include "job/scratch_dir.h"
#include "platform/platform.h"
#include "pool/pool.h"
#include "settings/run_settings.h"
#include "support/program_state.h"

namespace {

using jobtest::ScratchDir;
using result::ResultCode;

// One record as the tests compare it. A line end of 0 means the record had none, either because
// the input ended or because the line was cut for length; 1 stands for CR LF and 2 for LF.
struct Item {
  int lineEnd;
  std::string data;
  bool operator==(const Item&) const = default;
};

// Lets GoogleTest print a failed comparison readably; it finds the operator because it shares
// Item's namespace. Control and high bytes appear in decimal, so the data "a\r\x15" prints as
// a<CR><21>.
std::ostream& operator<<(std::ostream& os, const Item& item) {
  os << "(" << item.lineEnd << ", ";
  // Taken as unsigned, so that 0xff prints as 255 and not as a negative number.
  for (const unsigned char c : item.data) {
    if (c == '\r') {
      os << "<CR>";
    } else if (c >= 32 && c < 127) {
      os << c;
    } else {
      os << "<" << static_cast<int>(c) << ">";
    }
  }
  return os << ")";
}

class RecordIo : public testsupport::FreshProgramTest {
 protected:
  // Stores the bytes under a fresh name and opens them in binary mode. The caller checks for null
  // and closes the stream, after closing the reader that uses it.
  std::FILE* openInput(const std::string& bytes) {
    const std::string path = dir_.file("in" + std::to_string(files_++));
    jobtest::writeFile(path, bytes);
    return std::fopen(path.c_str(), "rb");
  }

  // Cuts `input` into record items until the reader reports the input exhausted.
  std::vector<Item> cut(const std::string& input) {
    std::FILE* f = openInput(input);
    // EXPECT is used here because GoogleTest's ASSERT macros return without a value, which a
    // helper that returns a result does not allow.
    EXPECT_NE(f, nullptr);
    job::InputReader reader;
    EXPECT_EQ(job::openReader(reader, f, testsupport::settings(), testsupport::pool()),
              ResultCode::kOk);
    std::vector<std::uint8_t> record(testsupport::settings().recordBufferSize +
                                     job::kWorkBufferExtra);
    std::vector<Item> items;
    // The bound ends the loop with a wrong result, rather than a hang, if the reader never reports
    // the end of the input.
    for (int guard = 0; guard < 1'000'000; ++guard) {
      std::int32_t count = 0;
      const ResultCode rc = job::readRecord(reader, record, 'W', ' ', count);
      EXPECT_EQ(rc, ResultCode::kOk);
      if (rc != ResultCode::kOk || count == job::kEndOfInput) break;
      EXPECT_GE(count, 1);
      // The count includes the line-end byte: "abc\r\n" gives count 4 with 1 in record[0], and a
      // lone "\n" gives count 1 and empty data.
      items.push_back({record[0], std::string(reinterpret_cast<const char*>(record.data()) + 1,
                                              static_cast<std::size_t>(count - 1))});
    }
    job::closeReader(reader);
    std::fclose(f);
    return items;
  }

  // Writes the items with `pair` and returns the bytes written.
  std::string write(const std::vector<Item>& items, const codes::CodePair* pair) {
    const std::string path = dir_.file("out" + std::to_string(files_++));
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    job::OutputWriter writer;
    EXPECT_EQ(job::openWriter(writer, f, testsupport::settings(), testsupport::pool()),
              ResultCode::kOk);
    for (const Item& item : items) {
      // Builds the layout readRecord delivers, line-end byte first, so that items from cut() can
      // be written back unchanged.
      std::vector<std::uint8_t> bytes(item.data.size() + 1);
      bytes[0] = static_cast<std::uint8_t>(item.lineEnd);
      std::memcpy(bytes.data() + 1, item.data.data(), item.data.size());
      EXPECT_EQ(job::writeRecord(writer, bytes, pair), ResultCode::kOk);
    }
    // Records may still wait in the writer's buffer, so the flush comes before the close. The
    // stream in turn must be closed before the file is read back, because stdio can hold bytes of
    // its own.
    EXPECT_EQ(job::flushWriter(writer), ResultCode::kOk);
    job::closeWriter(writer);
    std::fclose(f);
    return jobtest::readFile(path);
  }

  ScratchDir dir_;
  // Shared by input and output files, so repeated calls within one test never reuse a name.
  int files_ = 0;
};

// The record cutting rules with one held carriage return, as a plain byte-by-byte reader
// states them; the bulk-copying reader must agree with it on every input.
std::vector<Item> cutByteByByte(const std::string& input, std::uint32_t recordBufferSize) {
  // The limit counts the line-end byte too. With a buffer of 256 it is 248, so a line is cut once
  // 247 data bytes are stored.
  const std::size_t limit = recordBufferSize - 8;
  std::vector<Item> items;
  std::size_t pos = 0;
  bool eof = false;
  // Sets eof only when a read is tried past the last byte, so a record ending exactly with the
  // input is still kept and the next round finds the end.
  auto next = [&](int& c) {
    if (pos == input.size()) {
      eof = true;
      return false;
    }
    c = static_cast<unsigned char>(input[pos++]);
    return true;
  };
  for (;;) {
    Item item{0, ""};
    // A carriage return is held back until the next byte shows whether it belongs to a CR LF. At
    // most one is held; a second one pushes the first into the data, which is why "abc\r\r\n"
    // yields "abc\r" with line end 1.
    bool held = false;
    int c = 0;
    bool more = next(c);
    while (more) {
      bool stored = true;
      if (c == '\r') {
        if (held) {
          item.data += '\r';
        } else {
          held = true;
          // A newly held return adds nothing to the data yet, so the length check is skipped for
          // it.
          stored = false;
        }
      } else if (c == '\n') {
        item.lineEnd = held ? 1 : 2;
        break;
      } else {
        if (held) item.data += '\r';
        held = false;
        item.data += static_cast<char>(c);
      }
      // A return still held at the cut goes into this record, which can make it one byte longer
      // than usual. With limit 248, 246 letters followed by two returns store 247 bytes at the
      // second return, then the held one as byte 248.
      if (stored && item.data.size() + 1 >= limit) {
        if (held) item.data += '\r';
        break;
      }
      more = next(c);
      // With no byte left to follow it, a held return can only be data.
      if (!more && held) item.data += '\r';
    }
    // An empty item at the end of the input is no record, so empty input gives none. An empty line
    // does not get here with eof set, because its line feed was read.
    if (eof && item.data.size() + 1 < 2) break;
    items.push_back(item);
  }
  return items;
}

struct CutCase {
  const char* name;
  int sizeSet;  // 0: defaults
  std::string input;
  std::vector<Item> expected;
};

std::vector<CutCase> cutCases() {
  // One byte below the limit for a buffer of 32773: 32764 data bytes and the line-end byte reach
  // 32765, so the cut comes before the line feed is looked at. That line feed then forms an empty
  // record of its own.
  const std::string maxLine(32773 - 9, 'x');
  // The longest run without returns at size set 1. A CR LF right behind it becomes an empty record
  // with line end 1, so no byte is lost when the records are written again.
  const std::string long1(247, 'a');
  return {
      {"CrLf", 0, "abc\r\n", {{1, "abc"}}},
      {"Lf", 0, "abc\n", {{2, "abc"}}},
      {"LoneLf", 0, "\n", {{2, ""}}},
      {"CrInsideIsData", 0, "a\rb\n", {{2, "a\rb"}}},
      {"CrCrLfKeepsOneCr", 0, "abc\r\r\n", {{1, "abc\r"}}},
      {"ThreeCrThenLf", 0, "\r\r\r\n", {{1, "\r\r"}}},
      {"NoFinalNewline", 0, "abc", {{0, "abc"}}},
      {"CrAtEndOfFile", 0, "abc\r", {{0, "abc\r"}}},
      {"LoneCr", 0, "\r", {{0, "\r"}}},
      {"Empty", 0, "", {}},
      {"SeveralLines", 0, "one\r\ntwo\n\nthree", {{1, "one"}, {2, "two"}, {2, ""}, {0, "three"}}},
      {"LineOfMaximumLength", 0, maxLine + "\n", {{0, maxLine}, {2, ""}}},
      {"LineOneLonger", 0, maxLine + "y\r\n", {{0, maxLine}, {1, "y"}}},
      {"SizeSetOneCutsAfter247",
       1,
       std::string(300, 'a') + "\n",
       {{0, long1}, {2, std::string(53, 'a')}}},
      {"CrLfRightAfterTheCut", 1, long1 + "\r\n", {{0, long1}, {1, ""}}},
      {"HeldCrStoredAtTheCut",
       1,
       std::string(246, 'a') + "\r\rx\n",
       {{0, std::string(246, 'a') + "\r\r"}, {2, "x"}}},
      {"ReleasedCrAndByteAtTheCut",
       1,
       std::string(246, 'a') + "\rxy\n",
       {{0, std::string(246, 'a') + "\rx"}, {2, "y"}}},
  };
}

TEST_F(RecordIo, CutsRecordsAtLineEnds) {
  for (const CutCase& c : cutCases()) {
    SCOPED_TRACE(c.name);
    // Size sets change the shared settings, so each case starts from the defaults; otherwise a
    // case with size set 0 would inherit the previous lengths.
    testsupport::settings() = settings::RunSettings{};
    if (c.sizeSet != 0) settings::applySizeSet(testsupport::settings(), c.sizeSet);
    EXPECT_EQ(cut(c.input), c.expected);
    EXPECT_EQ(cutByteByByte(c.input, testsupport::settings().recordBufferSize), c.expected)
        << "reference reader disagrees with the table";
  }
}

// Dense CR/LF data across many refills of the read-ahead buffer, cut with both record
// lengths, must give the same records as the byte-by-byte rules and come back byte for byte
// when written with each record's own line end.
TEST_F(RecordIo, BulkReaderMatchesByteRulesAndRoundTrips) {
  std::string input;
  // A fixed seed makes the input the same on every run, so a failure can be repeated.
  std::uint32_t state = 12345;
  const char alphabet[] = {'\r', '\n', 'a', 'b', '\0', '\x15', '\xff'};
  while (input.size() < 3 * job::kReadAheadSize + 777) {
    state = state * 1103515245U + 12345U;
    const std::uint32_t r = (state >> 16) & 0x7FFF;
    if (r % 50 == 0) {
      // A multiple of 50 taken modulo 700 gives runs of 0 to 650 letters, well beyond the 247 at
      // which size set 1 cuts.
      input.append(r % 700, 'L');  // long runs reach the cut at size set 1
    } else {
      input += alphabet[r % sizeof alphabet];
    }
  }
  const codes::CodePair* own = codes::findCodePair('W', 'T', 'W', ' ');
  ASSERT_NE(own, nullptr);
  for (const int sizeSet : {1, 4}) {
    SCOPED_TRACE(sizeSet);
    settings::applySizeSet(testsupport::settings(), sizeSet);
    const std::vector<Item> items = cut(input);
    EXPECT_EQ(items, cutByteByByte(input, testsupport::settings().recordBufferSize));
    // Pieces of a cut line carry line end 0 and so join up again. EXPECT_TRUE keeps a failure from
    // printing the whole input.
    EXPECT_TRUE(write(items, own) == input);
  }
}

TEST_F(RecordIo, ReadErrorGivesSeven) {
  std::FILE* f = openInput("abc\n");
  ASSERT_NE(f, nullptr);
  job::InputReader reader;
  ASSERT_EQ(job::openReader(reader, f, testsupport::settings(), testsupport::pool()),
            ResultCode::kOk);
  // Replaced only after opening, and before the first read. The test relies on the reader not
  // having fetched "abc\n" yet, since buffered bytes would be handed out instead of the error.
  platform::current().read = [](void*, std::size_t, std::FILE*) -> std::size_t { return 0; };
  // A read of 0 bytes also occurs at the end of the input; the error flag is what tells the two
  // apart.
  platform::current().error = [](std::FILE*) { return true; };
  std::vector<std::uint8_t> buffer(testsupport::settings().recordBufferSize +
                                   job::kWorkBufferExtra);
  std::int32_t count = 99;
  EXPECT_EQ(job::readRecord(reader, buffer, 'W', ' ', count), ResultCode::kReadError);
  EXPECT_EQ(job::readChunk(reader, buffer, count), ResultCode::kReadError);
  job::closeReader(reader);
  platform::restoreDefaults();
  std::fclose(f);
}

TEST_F(RecordIo, ReadsChunksOf256CountsThemAndTracesThem) {
  const std::string tracePath = dir_.file("trace");
  // Static, so the lambda below can name it without a capture. The separate assignment opens the
  // file anew if the test is repeated in one process.
  static std::FILE* traceFile = nullptr;
  traceFile = std::fopen(tracePath.c_str(), "wb");
  ASSERT_NE(traceFile, nullptr);
  platform::current().messageStream = [] { return traceFile; };
  testsupport::settings().traceLevel = 1;

  struct ChunkCase {
    std::size_t size;
    std::vector<std::int32_t> counts;
  };
  const ChunkCase cases[] = {
      {600, {256, 256, 88, job::kEndOfInput}},
      {512, {256, 256, job::kEndOfInput}},  // a multiple of 256 ends with a read of 0
      {0, {job::kEndOfInput}},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.size);
    std::string input(c.size, '\0');
    // As 7 is odd, 256 successive positions produce each byte value once, so zero bytes, CR and LF
    // all have to pass through unchanged.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7);
    std::FILE* f = openInput(input);
    ASSERT_NE(f, nullptr);
    job::InputReader reader;
    ASSERT_EQ(job::openReader(reader, f, testsupport::settings(), testsupport::pool()),
              ResultCode::kOk);
    std::vector<std::uint8_t> chunk(job::kChunkSize);
    std::string got;
    for (const std::int32_t expected : c.counts) {
      std::int32_t count = 0;
      ASSERT_EQ(job::readChunk(reader, chunk, count), ResultCode::kOk);
      EXPECT_EQ(count, expected);
      if (count > 0) got.append(reinterpret_cast<const char*>(chunk.data()), count);
      // The read-ahead holds far more than a chunk; only what was handed on counts.
      EXPECT_EQ(job::bytesConsumed(reader), got.size());
    }
    EXPECT_TRUE(got == input);
    job::closeReader(reader);
    std::fclose(f);
  }
  // Closing flushes the trace to disk for the comparison below. The message stream is reset
  // straight afterwards, as it would otherwise still return the closed file.
  std::fclose(traceFile);
  platform::restoreDefaults();
  EXPECT_EQ(jobtest::readFile(tracePath),
            "fread binaer laenge=256\nfread binaer laenge=256\nfread binaer laenge=88\n"
            "fread binaer laenge=0\n"
            "fread binaer laenge=256\nfread binaer laenge=256\nfread binaer laenge=0\n"
            "fread binaer laenge=0\n");
}

TEST_F(RecordIo, WritesLineEndsByMode) {
  // Mode 2 writes each record's own line end, with 6 and 7 both giving 0x15 and the unknown 9
  // giving nothing. Mode 1 writes CR LF for everything but 0, even for 9. Mode 0 and a null pair
  // write data alone.
  const std::vector<Item> items = {{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"},
                                   {6, "e"}, {7, "f"}, {9, "g"}, {0, ""}};
  const codes::CodePair mode2{'W', 'T', 'W', 'T', codes::TableNumber::kNone, 2};
  const codes::CodePair mode1{'W', 'T', 'W', 'T', codes::TableNumber::kNone, 1};
  const codes::CodePair mode0{'W', 'T', 'W', 'T', codes::TableNumber::kNone, 0};
  // The literal is split because "\x15f" would be read as one longer hex escape.
  EXPECT_EQ(write(items, &mode2), std::string("ab\r\nc\nd\re\x15"
                                              "f\x15g"));
  EXPECT_EQ(write(items, &mode1), "ab\r\nc\r\nd\r\ne\r\nf\r\ng\r\n");
  EXPECT_EQ(write(items, &mode0), "abcdefg");
  EXPECT_EQ(write(items, nullptr), "abcdefg");
  EXPECT_EQ(write({{2, ""}, {0, ""}, {1, ""}}, &mode2), "\n\r\n");
}

TEST_F(RecordIo, WriteRecordConvertsDataButNotTheLineEnd) {
  // Binary data of a host unpacked here as text: table 2 (EBCDIC to Latin-1), CR LF.
  const codes::CodePair* pair = codes::findCodePair('S', 'B', 'W', 'T');
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(write({{6, "\xC1\xC2\x40\xF1"}, {0, "\x81"}}, pair), "AB 1\r\na");
}

// Writes are collected in the write-behind buffer, so a failing stream shows at the write that
// reaches it: a write too large for the buffer, or the flush. From then on every write and
// the flush give 8, and nothing more is written.
TEST_F(RecordIo, WriteErrorGivesEight) {
  const std::string path = dir_.file("full");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  static int writes = 0;
  // The static initialiser runs once per process, so the count is reset here for repeated runs.
  writes = 0;
  platform::current().write = [](const void*, std::size_t, std::FILE*) -> std::size_t {
    ++writes;
    return 0;
  };
  const codes::CodePair mode2{'W', 'T', 'W', 'T', codes::TableNumber::kNone, 2};
  std::uint8_t item[] = {2, 'x'};
  std::uint8_t lineOnly[] = {2};
  // Must stay larger than the write-behind buffer; a shorter record would wait there and return
  // kOk.
  std::vector<std::uint8_t> large(testsupport::settings().recordBufferSize + 201, 'y');
  large[0] = job::kLineEndLf;

  job::OutputWriter writer;
  ASSERT_EQ(job::openWriter(writer, f, testsupport::settings(), testsupport::pool()),
            ResultCode::kOk);
  EXPECT_EQ(job::writeRecord(writer, item, &mode2), ResultCode::kOk);  // waits in the buffer
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(job::flushWriter(writer), ResultCode::kWriteError);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(job::writeRecord(writer, item, &mode2), ResultCode::kWriteError);
  EXPECT_EQ(job::writeRecord(writer, lineOnly, &mode2), ResultCode::kWriteError);
  EXPECT_EQ(job::flushWriter(writer), ResultCode::kWriteError);
  EXPECT_EQ(writes, 1);
  job::closeWriter(writer);

  // Opening again clears the remembered failure: the next write reaches the stream and raises the
  // count to 2, where the failed writer made no further call.
  ASSERT_EQ(job::openWriter(writer, f, testsupport::settings(), testsupport::pool()),
            ResultCode::kOk);
  EXPECT_EQ(job::writeRecord(writer, large, &mode2), ResultCode::kWriteError);  // goes through
  EXPECT_EQ(writes, 2);
  job::closeWriter(writer);
  EXPECT_EQ(job::writePlain(f, item), ResultCode::kWriteError);  // plain writes go out at once
  EXPECT_EQ(writes, 3);
  platform::restoreDefaults();
  std::fclose(f);
}

// A worker turns an unpacked block into the very bytes that writing its records one by one
// gives: short and long records, every line end, records at the block's very end (the block
// is exactly as long as its records, so nothing may be read past them).
TEST_F(RecordIo, FinishedBlockEqualsTheRecordsWrittenOneByOne) {
  const codes::CodePair* own = codes::findCodePair('W', 'T', 'W', ' ');
  ASSERT_NE(own, nullptr);
  std::uint32_t state = 99;
  const auto next = [&state] {
    state = state * 1103515245U + 12345U;
    return (state >> 16) & 0x7FFF;
  };
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<Item> items;
    std::vector<std::uint8_t> block;
    const std::uint32_t count = 1 + next() % 300;
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t r = next();
      // One record in ten or so may be up to 390 bytes long, the others stay below 40; both kinds
      // include empty ones.
      const std::size_t length = r % 10 == 0 ? r % 400 : r % 40;
      std::string data(length, '\0');
      for (char& c : data) c = static_cast<char>('a' + next() % 26);
      const std::uint8_t ends[] = {job::kLineEndNone, job::kLineEndCrLf,  job::kLineEndLf,
                                   job::kLineEndCr,   job::kLineEndHostA, job::kLineEndHostB};
      const int lineEnd = ends[next() % std::size(ends)];
      items.push_back({lineEnd, data});
      // The prefix counts its own 4 bytes, the line-end byte and the data, so a single letter
      // gives 6. It is stored high byte first.
      const auto prefix = static_cast<std::uint32_t>(length + 5);
      for (const int shift : {24, 16, 8, 0}) {
        block.push_back(static_cast<std::uint8_t>(prefix >> shift));
      }
      block.push_back(static_cast<std::uint8_t>(lineEnd));
      block.insert(block.end(), data.begin(), data.end());
    }
    std::uint32_t length = 0;
    // The lines replace the records at the front of the same block, and length tells how many
    // bytes are valid; what lies behind them is left over.
    ASSERT_EQ(job::finishRecordBlock(block, length, own), ResultCode::kOk);
    EXPECT_EQ(std::string(block.begin(), block.begin() + length), write(items, own))
        << "trial " << trial;
  }
}

// The chain is checked in the pass that writes the output, so a break anywhere, even after
// whole records have been turned into lines, fails the block; a whole chain ending in an empty
// record passes.
TEST_F(RecordIo, FinishedBlockFailsOnEveryBreakOfTheChain) {
  const codes::CodePair* own = codes::findCodePair('W', 'T', 'W', ' ');
  ASSERT_NE(own, nullptr);
  // Each prefix must be at least 4 and stay within the bytes left. In BrokenAfterWholeRecords the
  // third record starts at 12 and claims 9 of an 18-byte block, so it fails after two good ones. A
  // prefix of exactly 4 is accepted as a record without even a line-end byte, and adds nothing to
  // the output.
  const struct {
    const char* name;
    std::vector<std::uint8_t> block;
    ResultCode expected;
    std::string output;
  } cases[] = {
      {"Empty", {}, ResultCode::kDataBlockInconsistent, ""},
      {"TooShortForAPrefix", {0, 0, 4}, ResultCode::kDataBlockInconsistent, ""},
      {"PrefixZero", {0, 0, 0, 0, 2, 'a', 'b', 'c'}, ResultCode::kDataBlockInconsistent, ""},
      {"PrefixBelowItsOwnSize", {0, 0, 0, 3, 2}, ResultCode::kDataBlockInconsistent, ""},
      {"PrefixPastTheEnd", {0, 0, 0, 9, 2, 'a', 'b'}, ResultCode::kDataBlockInconsistent, ""},
      {"HugePrefix", {0xFF, 0xFF, 0xFF, 0xFF, 2, 'a'}, ResultCode::kDataBlockInconsistent, ""},
      {"BrokenAfterWholeRecords",
       {0, 0, 0, 6, 2, 'a', 0, 0, 0, 6, 2, 'b', 0, 0, 0, 9, 2, 'c'},
       ResultCode::kDataBlockInconsistent,
       ""},
      {"ThreeBytesLeftOver", {0, 0, 0, 6, 2, 'a', 0, 0, 0}, ResultCode::kDataBlockInconsistent, ""},
      {"WholeWithAnEmptyRecordLast",
       {0, 0, 0, 6, 2, 'a', 0, 0, 0, 5, 2, 0, 0, 0, 4},
       ResultCode::kOk,
       "a\n\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> block = c.block;
    std::uint32_t length = 0;
    EXPECT_EQ(job::finishRecordBlock(block, length, own), c.expected) << c.name;
    // Length and contents are compared for success only; after a failure the block may be partly
    // rewritten.
    if (c.expected == ResultCode::kOk) {
      EXPECT_EQ(std::string(block.begin(), block.begin() + length), c.output) << c.name;
    }
  }
}

// Records reach the stream in order whether they wait in the buffer, fill it, or are too large
// for it and go through directly.
TEST_F(RecordIo, WriterKeepsTheOrderOfShortAndLongRecords) {
  const std::size_t capacity = testsupport::settings().recordBufferSize + job::kWorkBufferExtra;
  std::vector<Item> items;
  std::string expected;
  // With a buffer of capacity bytes, 3 letters and a line feed leave room for exactly the second
  // record's capacity - 4 bytes. The later sizes make an oversized record arrive while shorter
  // ones wait, and leave one byte free before a record that needs two.
  for (const std::size_t length :
       {std::size_t{3}, capacity - 5, std::size_t{7}, capacity, std::size_t{0}, 2 * capacity + 1,
        capacity - 2, std::size_t{1}}) {
    std::string data;
    // Letters follow the position in the whole output, not in the record, so swapped or lost
    // pieces show up in the comparison.
    for (std::size_t i = 0; i < length; ++i)
      data += static_cast<char>('a' + (expected.size() + i) % 26);
    items.push_back({2, data});
    expected += data + "\n";
  }
  const codes::CodePair mode2{'W', 'T', 'W', 'T', codes::TableNumber::kNone, 2};
  EXPECT_EQ(write(items, &mode2), expected);
}

}  // namespace
