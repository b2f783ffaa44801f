/*
 * Writes packed-file headers into memory, reads them back and compares bytes, result codes and the
 * shared container state. The helpers write() and read() wrap the two calls and copy their outputs
 * into plain structs, and many tests damage a valid header between the two. A header is a fixed
 * part of 76 bytes, then the name with its zero byte, then the user data; its lengths are stored
 * as decimal text. Both operations fill the same engine and state, so tests that must tell reading
 * from writing clear the state in between.
 */
#include "container/file_header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codes/code_tables.h"
#include "container/container_state.h"
#include "pipeline/block_engine.h"
#include "platform/platform.h"
#include "pool/pool.h"
#include "settings/run_settings.h"
#include "support/fake_clock.h"
#include "support/program_state.h"

namespace {

using container::readHeader;
using container::TagRecord;
using container::writeHeader;
using result::ResultCode;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t kPieceSize = 2028;

// Origin and format end up as single characters in the header behind type and mode. The defaults
// give "RCWT" for mode C.
TagRecord tagFor(char mode, char type = 'R') {
  TagRecord tag;
  tag.type = container::typeOf(type);
  tag.mode = container::modeOf(mode);
  tag.origin = 'W';
  tag.format = 'T';
  tag.version = container::makeVersion(1, 0, 4);
  return tag;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The first argument is taken by value, so the caller's header stays unchanged and can be used
// again for the next case.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Overwrites a fixed-part field with `text`, zero-filled behind it.
void setField(Bytes& header, std::size_t offset, std::size_t width, const std::string& text) {
  // A fatal assertion leaves only this function: on a text that is too long the header stays as it
  // was and the calling test runs on.
  ASSERT_LE(text.size(), width);
  std::fill_n(header.begin() + static_cast<std::ptrdiff_t>(offset), width, std::uint8_t{0});
  std::copy(text.begin(), text.end(), header.begin() + static_cast<std::ptrdiff_t>(offset));
}

// bytes is a copy and outlives an engine reset; pointer is the address writeHeader handed out and
// is kept only for comparison.
struct Written {
  ResultCode rc = ResultCode::kOk;
  Bytes bytes;
  const std::uint8_t* pointer = nullptr;
};

Written write(const char* key, const std::string& name, const Bytes& user, TagRecord tag) {
  Written w;
  std::int32_t length = -1;
  // Empty user data is passed as a null pointer with length 0. The size cast cannot overflow with
  // the sizes used here, at most about ten million bytes.
  w.rc = writeHeader(testsupport::engine(), key, name.c_str(), user.empty() ? nullptr : user.data(),
                     static_cast<std::int32_t>(user.size()), kPieceSize, tag, w.pointer, length);
  if (w.rc == ResultCode::kOk) w.bytes.assign(w.pointer, w.pointer + length);
  return w;
}

struct Read {
  ResultCode rc = ResultCode::kOk;
  Bytes buffer;  // the input buffer after the call
  std::int32_t count = 0;
  std::string name;
  Bytes user;
  TagRecord tag;
};

// Reads from a buffer of exactly the input's size, so that any read past the given bytes is
// a read outside the buffer.
Read read(const char* key, const Bytes& input, std::int32_t capacity = 256) {
  Read r;
  // The reader works in place: it translates, moves the data to the front and lowers the count. It
  // therefore gets a copy, and the tests can compare that copy with the input.
  r.buffer = input;
  r.count = static_cast<std::int32_t>(input.size());
  std::array<char, container::kNameBufferSize> name{};
  // The filler makes a missing zero byte visible: without one, the '#' characters would become
  // part of the name.
  name.fill('#');
  Bytes user(static_cast<std::size_t>(capacity));
  // No real length is negative, so this value can only be what was there before the call.
  std::int32_t userLength = -7;
  r.rc = readHeader(testsupport::engine(), key, r.buffer.data(), r.count, name.data(), user.data(),
                    capacity, userLength, r.tag);
  // The two key verdicts count as complete reads here, because name and user data are filled in
  // before the key is judged. After other failures the outputs are not looked at.
  if (r.rc == ResultCode::kOk || r.rc == ResultCode::kKeyMissing ||
      r.rc == ResultCode::kKeyLengthWrong) {
    r.name.assign(name.data(), strnlen(name.data(), name.size()));
    r.user.assign(user.begin(), user.begin() + userLength);
  }
  return r;
}

class FileHeader : public testsupport::FreshProgramTest {
 protected:
  // A packed header of report.txt without user data, as this system writes it.
  static Bytes reportHeader(char mode = 'C', const char* key = nullptr) {
    // Modes that encrypt need a key of valid length here. The check below is non-fatal because a
    // fatal one cannot be used in a function that returns a value.
    const auto w = write(key, "report.txt", {}, tagFor(mode));
    EXPECT_EQ(w.rc, ResultCode::kOk);
    return w.bytes;
  }
};

TEST_F(FileHeader, WritesTheHeaderOfReportTxtByteForByte) {
  const auto w = write(nullptr, "report.txt", {}, tagFor('C'));
  ASSERT_EQ(w.rc, ResultCode::kOk);

  // 76 fixed bytes, ten letters of the name and its zero byte make 87. Starting from zeros lets
  // the comparison cover the unused bytes behind each text too.
  Bytes expected(87, 0);
  std::memcpy(expected.data(), "KRV_BRAXEL_PACKER_CRYPT_DATA_", 29);
  std::memcpy(&expected[32], "1.0.4", 5);
  std::memcpy(&expected[48], "87", 2);
  std::memcpy(&expected[56], "76", 2);
  // Type, mode, origin and format, one character each, at offsets 60 to 63.
  std::memcpy(&expected[60], "RCWT", 4);
  // The stored name length includes the zero byte, hence 11 for ten letters. The user length
  // behind it is 0.
  std::memcpy(&expected[64], "11", 2);
  expected[68] = '0';
  std::memcpy(&expected[76], "report.txt", 10);
  EXPECT_EQ(w.bytes, expected);

  const auto& state = testsupport::containerState();
  // The caller gets the engine's own header buffer, not a copy.
  EXPECT_EQ(w.pointer, testsupport::engine().engineBuffers().headerBuffer);
  EXPECT_EQ(testsupport::engine().engineBuffers().headerLength, 87);
  EXPECT_TRUE(std::equal(state.headerCopy.begin(), state.headerCopy.end(), expected.begin()));
  EXPECT_EQ(container::letterOf(state.direction), '1');
  EXPECT_EQ(container::letterOf(state.mode), 'C');
  EXPECT_EQ(state.outputPieceSize, kPieceSize);
  EXPECT_EQ(state.writtenVersion.packed, container::kVersion104);
  EXPECT_STREQ(state.writtenVersion.text.data(), "1.0.4");
  // Mode C takes no key, so the key field stays zero.
  EXPECT_TRUE(std::all_of(state.key.begin(), state.key.end(), [](auto b) { return b == 0; }));
}

TEST_F(FileHeader, KeyIsNormalisedIntoTheStateButNeverStored) {
  const char key[] = "geheim\xE4\x7F";
  const auto w = write(key, "report.txt", {}, tagFor('B'));
  ASSERT_EQ(w.rc, ResultCode::kOk);
  EXPECT_EQ(w.bytes[61], 'B');
  // Only the first six characters are searched for: they are the same before and after
  // normalisation, while the last two turn into 0xFF.
  EXPECT_EQ(std::search(w.bytes.begin(), w.bytes.end(), key, key + 6), w.bytes.end());

  std::array<std::uint8_t, container::kMaxKeyLength + 1> expected{};
  std::memcpy(expected.data(), "geheim\xFF\xFF", 8);
  EXPECT_EQ(testsupport::containerState().key, expected);
}

TEST_F(FileHeader, KeyVerdictsOfBothOperations) {
  const std::string k3(3, 'k');
  const std::string k4(4, 'k');
  const std::string k56(56, 'k');
  const std::string k57(57, 'k');
  struct Case {
    char mode;
    const char* key;
    ResultCode expected;
  };
  // Lengths from 4 to 56 are accepted. An empty key counts as a wrong length, and only a null
  // pointer counts as missing. Mode C ignores the key, so even three characters pass.
  const Case kCases[] = {
      {'B', k3.c_str(), ResultCode::kKeyLengthWrong},
      {'B', k4.c_str(), ResultCode::kOk},
      {'B', k56.c_str(), ResultCode::kOk},
      {'B', k57.c_str(), ResultCode::kKeyLengthWrong},
      {'B', nullptr, ResultCode::kKeyMissing},
      {'E', "", ResultCode::kKeyLengthWrong},
      {'E', nullptr, ResultCode::kKeyMissing},
      {'C', k3.c_str(), ResultCode::kOk},
      {'C', nullptr, ResultCode::kOk},
  };
  for (const auto& c : kCases) {
    // 999 stands for a null key in the trace, since strlen must not be called on a null pointer.
    SCOPED_TRACE(testing::Message()
                 << c.mode << " key length " << (c.key ? std::strlen(c.key) : 999));
    testsupport::containerState() = container::ContainerState{};
    EXPECT_EQ(write(c.key, "report.txt", {}, tagFor(c.mode)).rc, c.expected);

    // This header is written with a valid key whatever the case, so a failure below comes from
    // reading. The 56-character key differs from the one used here and still reads as kOk: the
    // header holds nothing to compare a key with.
    const auto header =
        write(c.mode == 'C' ? nullptr : k4.c_str(), "report.txt", {}, tagFor(c.mode));
    ASSERT_EQ(header.rc, ResultCode::kOk);
    // Without this, the key stored by the write above would still be in the state and keyStored
    // would be true even for a refused key.
    testsupport::containerState() = container::ContainerState{};
    const auto r = read(c.key, concat(header.bytes, bytesOf("data")));
    EXPECT_EQ(r.rc, c.expected);
    // A key verdict comes after a complete read: name and data are already in place.
    EXPECT_EQ(r.name, "report.txt");
    EXPECT_EQ(r.count, 4);

    const auto& key = testsupport::containerState().key;
    const bool keyStored = std::any_of(key.begin(), key.end(), [](auto b) { return b != 0; });
    EXPECT_EQ(keyStored, c.mode != 'C' && c.expected == ResultCode::kOk);
  }
}

TEST_F(FileHeader, WriteRefusesBadArguments) {
  const std::string name256(256, 'n');
  const std::string name257(257, 'n');
  // With the one-character name "n" the header is 78 bytes plus the user data.
  const Bytes mostUserData(9'999'999 - 78, 'u');
  // One byte more makes a total of 10,000,000, which needs eight digits and would leave no zero
  // byte in the eight-byte length field.
  const Bytes tooMuchUserData(9'999'999 - 77, 'u');

  // 256 characters are the limit; with the zero byte that gives the stored length 257 checked
  // further down.
  EXPECT_EQ(write(nullptr, name257, {}, tagFor('C')).rc, ResultCode::kOpenParametersWrong);
  EXPECT_EQ(write(nullptr, "n", tooMuchUserData, tagFor('C')).rc, ResultCode::kOpenParametersWrong);
  EXPECT_EQ(write(nullptr, "n", {}, tagFor('X')).rc, ResultCode::kOpenParametersWrong);
  EXPECT_EQ(write(nullptr, "n", {}, tagFor('C', 'X')).rc, ResultCode::kOpenParametersWrong);
  // Argument faults come before the key verdict.
  EXPECT_EQ(write(nullptr, name257, {}, tagFor('B')).rc, ResultCode::kOpenParametersWrong);

  const std::uint8_t* bytes = nullptr;
  // Starts at -1 so that the 0 expected afterwards shows that a refused call sets it.
  std::int32_t length = -1;
  TagRecord tag = tagFor('C');
  const std::uint8_t user[] = {1};
  // Called directly because write() takes the length from a vector, which cannot be negative.
  EXPECT_EQ(
      writeHeader(testsupport::engine(), nullptr, "n", user, -1, kPieceSize, tag, bytes, length),
      ResultCode::kOpenParametersWrong);
  EXPECT_EQ(bytes, nullptr);
  EXPECT_EQ(length, 0);

  const auto longest = write(nullptr, name256, {}, tagFor('C', 'B'));
  ASSERT_EQ(longest.rc, ResultCode::kOk);
  // Building the string stops at the zero byte behind the three digits, so the four-byte field is
  // read as text.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&longest.bytes[64])), "257");
  EXPECT_EQ(longest.bytes[60], 'B');

  const auto largest = write(nullptr, "n", mostUserData, tagFor('C'));
  ASSERT_EQ(largest.rc, ResultCode::kOk);
  ASSERT_EQ(largest.bytes.size(), 9'999'999U);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&largest.bytes[48]), 8),
            std::string("9999999\0", 8));
  // 9,999,999 less the 78 bytes in front of the user data. Comparing eight characters includes the
  // closing zero byte.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&largest.bytes[68]), 8),
            std::string("9999921\0", 8));
}

TEST_F(FileHeader, ReadsBackWhatWasWritten) {
  // A zero byte, 0xFF and a line feed inside the user data show that its end comes from the stored
  // length and not from a terminator.
  const Bytes user = {'u', 0x00, 0xFF, '\n', 'x'};
  TagRecord tag = tagFor('C');
  tag.origin = 'W';
  tag.format = 'R';
  const auto w = write(nullptr, "name with blanks.txt", user, tag);
  ASSERT_EQ(w.rc, ResultCode::kOk);
  // Clears what writing left behind, so the values checked below can only come from the header
  // bytes. w.bytes is a copy and survives the reset.
  testsupport::engine().reset();
  testsupport::containerState() = container::ContainerState{};

  const auto r = read(nullptr, concat(w.bytes, {0x42, 0x15, 0x00}));
  ASSERT_EQ(r.rc, ResultCode::kOk);
  EXPECT_EQ(r.name, "name with blanks.txt");
  EXPECT_EQ(r.user, user);
  EXPECT_EQ(container::letterOf(r.tag.type), 'R');
  EXPECT_EQ(container::letterOf(r.tag.mode), 'C');
  EXPECT_EQ(r.tag.origin, 'W');
  EXPECT_EQ(r.tag.format, 'R');
  EXPECT_EQ(r.tag.readVersion.packed, container::kVersion104);
  ASSERT_EQ(r.count, 3);
  // The data now starts at the front of the buffer. Its 0x15 is kept because it is not the first
  // byte behind the header.
  EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + 3), (Bytes{0x42, 0x15, 0x00}));

  const auto& state = testsupport::containerState();
  // Reading marks the state with '2', writing with '1'.
  EXPECT_EQ(container::letterOf(state.direction), '2');
  EXPECT_EQ(container::letterOf(state.mode), 'C');
  EXPECT_EQ(state.readVersion.packed, container::kVersion104);
  EXPECT_TRUE(std::equal(state.headerCopy.begin(), state.headerCopy.end(), w.bytes.begin()));
  // A successful read leaves the engine with puff1 allocated, while headerBuffer stays null.
  EXPECT_NE(testsupport::engine().engineBuffers().puff1, nullptr);
  EXPECT_EQ(testsupport::engine().engineBuffers().headerBuffer, nullptr);
}

// packed is compared only when kOk is expected.
struct VersionCase {
  const char* name;
  const char* text;  // up to 16 characters; 16 leave no zero byte in the field
  ResultCode expected;
  std::uint32_t packed;
};

// Versions from 1.0.0 to 1.0.4 are accepted. Runs of dots separate like a single one and leading
// dots are skipped, so "..1..0...2" gives 1, 0, 2. Parts keep their low eight bits: 257 becomes 1
// and 260 becomes 4. Three parts are required, and a fourth is ignored.
constexpr VersionCase kVersionCases[] = {
    {"Newest", "1.0.4", ResultCode::kOk, 0x010004},
    {"Oldest", "1.0.0", ResultCode::kOk, 0x010000},
    {"TooNew", "1.0.5", ResultCode::kHeaderDataWrong, 0},
    {"TooOld", "0.9.9", ResultCode::kHeaderDataWrong, 0},
    {"NextMinor", "1.1.0", ResultCode::kHeaderDataWrong, 0},
    {"TwoParts", "1.0", ResultCode::kHeaderDataWrong, 0},
    {"TwoPartsTrailingDot", "1.0.", ResultCode::kHeaderDataWrong, 0},
    {"Empty", "", ResultCode::kHeaderDataWrong, 0},
    {"DotRunsAndLeadingDots", "..1..0...2", ResultCode::kOk, 0x010002},
    {"FourthPartIgnored", "1.0.3.99", ResultCode::kOk, 0x010003},
    {"PartReducedToEightBits", "257.0.260", ResultCode::kOk, 0x010004},
    {"LeadingDigitsOnly", "1x.0.3b", ResultCode::kOk, 0x010003},
    {"NoDigitsIsZero", "1.0.x", ResultCode::kOk, 0x010000},
    {"NoZeroByte", "1.0.4...........", ResultCode::kHeaderDataWrong, 0},
};

// GoogleTest uses this to print the parameter; without it a failure would show the raw bytes of
// the struct.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class FileHeaderVersion : public FileHeader, public testing::WithParamInterface<VersionCase> {};

TEST_P(FileHeaderVersion, ParsesTheVersionText) {
  const auto& c = GetParam();
  auto header = reportHeader();
  const std::string text(c.text);
  // The whole field is cleared first, or the end of "1.0.4" would remain behind a shorter text.
  std::fill_n(header.begin() + 32, 16, std::uint8_t{0});
  std::copy(text.begin(), text.end(), header.begin() + 32);
  const auto r = read(nullptr, header);
  EXPECT_EQ(r.rc, c.expected);
  if (c.expected == ResultCode::kOk) {
    EXPECT_EQ(r.tag.readVersion.packed, c.packed);
    EXPECT_EQ(testsupport::containerState().readVersion.packed, c.packed);
  } else {
    // A refused version leaves both the input bytes and the count as they were.
    EXPECT_EQ(r.buffer, header);
    EXPECT_EQ(r.count, static_cast<std::int32_t>(header.size()));
  }
}

// The generator puts the case name into the test name in place of an index, so the names must be
// unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(FileHeader, FileHeaderVersion, testing::ValuesIn(kVersionCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(FileHeader, ReadsAHeaderWrittenInEbcdic) {
  const Bytes user = bytesOf("user [data]");
  const auto w = write(nullptr, "report.txt", user, tagFor('C'));
  ASSERT_EQ(w.rc, ResultCode::kOk);
  Bytes ebcdic = w.bytes;
  codes::translateBuffer(ebcdic, codes::codeTable(codes::TableNumber::kLatin1ToEbcdic));
  // Makes sure that the translation changed the first byte; otherwise the test would read an
  // ordinary header.
  ASSERT_NE(ebcdic[0], w.bytes[0]);

  const auto r = read(nullptr, concat(ebcdic, {0xC1, 0xC2}));
  ASSERT_EQ(r.rc, ResultCode::kOk);
  EXPECT_EQ(r.name, "report.txt");
  // User data is translated back together with the name, so it equals the text before the
  // translation.
  EXPECT_EQ(r.user, user);
  EXPECT_EQ(container::letterOf(r.tag.mode), 'C');
  EXPECT_EQ(r.tag.format, 'T');
  // The data behind the header is not the header's business: it stays as stored.
  ASSERT_EQ(r.count, 2);
  EXPECT_EQ(r.buffer[0], 0xC1);
  const auto& copy = testsupport::containerState().headerCopy;
  // The state keeps the fixed part in its translated form, equal to the header before it was
  // turned into EBCDIC.
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), w.bytes.begin()));

  // A failure after the recognition leaves the translated fixed part in the input.
  const Bytes cutShort(ebcdic.begin(), ebcdic.end() - 1);
  const auto failed = read(nullptr, cutShort);
  EXPECT_EQ(failed.rc, ResultCode::kInputTooShort);
  EXPECT_TRUE(std::equal(w.bytes.begin(), w.bytes.begin() + 76, failed.buffer.begin()));
  // The name behind the fixed part is still EBCDIC: the length check fails before that part is
  // translated.
  EXPECT_TRUE(std::equal(ebcdic.begin() + 76, ebcdic.end() - 1, failed.buffer.begin() + 76));
}

struct LengthCase {
  const char* name;
  std::size_t offset;
  std::size_t width;
  const char* text;
  ResultCode expected;
};

// Offsets of the three length fields that the cases overwrite, each holding decimal text.
constexpr std::size_t kFixedLength = 56;
constexpr std::size_t kNameLength = 64;
constexpr std::size_t kUserLength = 68;

// The input is 87 header bytes plus 9 bytes of data, 96 in all. A stored name length of 257 would
// end at 76 + 257 = 333 and is too long for it, while 258 breaks the limit itself and is reported
// as wrong data. With length 10 the last name byte is the 't' of "txt" and not zero.
constexpr LengthCase kLengthCases[] = {
    {"NegativeFixedLength", kFixedLength, 4, "-76", ResultCode::kHeaderDataWrong},
    {"FixedLengthBelowFixedPart", kFixedLength, 4, "75", ResultCode::kHeaderDataWrong},
    {"FixedLengthZero", kFixedLength, 4, "0", ResultCode::kHeaderDataWrong},
    {"FixedLengthWithoutDigits", kFixedLength, 4, "", ResultCode::kHeaderDataWrong},
    {"FixedLengthBeyondInput", kFixedLength, 4, "9999", ResultCode::kInputTooShort},
    {"NegativeNameLength", kNameLength, 4, "-1", ResultCode::kHeaderDataWrong},
    {"NameLengthAbove257", kNameLength, 4, "258", ResultCode::kHeaderDataWrong},
    {"NameWithoutZeroByte", kNameLength, 4, "10", ResultCode::kHeaderDataWrong},
    {"NameLengthBeyondInput", kNameLength, 4, "257", ResultCode::kInputTooShort},
    {"NegativeUserLength", kUserLength, 8, "-5", ResultCode::kHeaderDataWrong},
    {"UserLengthBeyondInput", kUserLength, 8, "99999999", ResultCode::kInputTooShort},
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

class FileHeaderLength : public FileHeader, public testing::WithParamInterface<LengthCase> {};

TEST_P(FileHeaderLength, RefusesTheStoredLength) {
  const auto& c = GetParam();
  auto header = concat(reportHeader(), bytesOf("some data"));
  setField(header, c.offset, c.width, c.text);
  const auto r = read(nullptr, header);
  EXPECT_EQ(r.rc, c.expected);
  // None of these refusals may move data or change the count.
  EXPECT_EQ(r.buffer, header);
  EXPECT_EQ(r.count, static_cast<std::int32_t>(header.size()));
}

INSTANTIATE_TEST_SUITE_P(FileHeader, FileHeaderLength, testing::ValuesIn(kLengthCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(FileHeader, MalformedLengthComesBeforeTheKeyVerdict) {
  // No key is given to the read below, so kKeyMissing would be the result if the lengths were
  // checked later.
  auto header = reportHeader('B', "geheim");
  setField(header, kNameLength, 4, "-1");
  EXPECT_EQ(read(nullptr, header).rc, ResultCode::kHeaderDataWrong);
}

TEST_F(FileHeader, HonoursALongerFixedPart) {
  // A fixed part of 80 bytes: the reader skips the four bytes it does not know.
  auto header = reportHeader();
  setField(header, kFixedLength, 4, "80");
  // The header grows to 80 + 11 = 91 bytes while the total length field still says 87. The data is
  // found nevertheless, so its start follows from the lengths of the parts.
  header.insert(header.begin() + 76, {'?', '?', '?', '?'});
  const auto r = read(nullptr, concat(header, bytesOf("xy")));
  ASSERT_EQ(r.rc, ResultCode::kOk);
  EXPECT_EQ(r.name, "report.txt");
  ASSERT_EQ(r.count, 2);
  EXPECT_EQ(r.buffer[0], 'x');
}

TEST_F(FileHeader, ShortInputs) {
  const auto header = reportHeader();
  // 75 bytes are one short of the fixed part. With 76 bytes the length suffices, and the unknown
  // content is refused instead.
  EXPECT_EQ(read(nullptr, Bytes(header.begin(), header.begin() + 75)).rc,
            ResultCode::kHeaderTooShort);
  EXPECT_EQ(read(nullptr, Bytes()).rc, ResultCode::kHeaderTooShort);
  EXPECT_EQ(read(nullptr, bytesOf(std::string(76, 'a'))).rc, ResultCode::kHeaderDataWrong);

  // Only the zero byte of the name is missing: the fixed part is whole, so the verdict is about
  // the input and not the header.
  const Bytes cut(header.begin(), header.end() - 1);
  const auto r = read(nullptr, cut);
  EXPECT_EQ(r.rc, ResultCode::kInputTooShort);
  EXPECT_EQ(r.buffer, cut);
  EXPECT_EQ(r.count, static_cast<std::int32_t>(cut.size()));
}

TEST_F(FileHeader, HeaderLongerThanTheFirstChunkIsTooShort) {
  // A stored name of 200 characters does not fit into the 256 bytes read with the smallest
  // size set, although the file is whole.
  settings::applySizeSet(testsupport::settings(), 1);
  const auto w = write(nullptr, std::string(200, 'n'), {}, tagFor('C'));
  ASSERT_EQ(w.rc, ResultCode::kOk);
  const auto file = concat(w.bytes, bytesOf("data"));
  // The header takes 76 + 201 = 277 bytes, so the first 256 end inside the name.
  const auto r = read(nullptr, Bytes(file.begin(), file.begin() + 256));
  EXPECT_EQ(r.rc, ResultCode::kInputTooShort);
}

TEST_F(FileHeader, UserDataAboveCapacity) {
  const auto w = write(nullptr, "report.txt", bytesOf("abcdef"), tagFor('C'));
  ASSERT_EQ(w.rc, ResultCode::kOk);
  // Six bytes of user data do not fit a capacity of five; a capacity of exactly six is enough.
  EXPECT_EQ(read(nullptr, w.bytes, 5).rc, ResultCode::kOpenParametersWrong);
  const auto r = read(nullptr, w.bytes, 6);
  ASSERT_EQ(r.rc, ResultCode::kOk);
  EXPECT_EQ(r.user, bytesOf("abcdef"));
}

TEST_F(FileHeader, NewLineDirectlyBehindTheHeaderIsSkipped) {
  struct Case {
    Bytes behind;
    Bytes data;
  };
  // At most one 0x15 is dropped, and only as the very first byte: of two, the second stays as
  // data. A header with nothing behind it reads as kOk with a count of 0.
  const Case kCases[] = {
      {{}, {}},
      {{0x15}, {}},
      {{0x15, 'a', 'b'}, {'a', 'b'}},
      {{0x15, 0x15}, {0x15}},
      {{'x', 0x15}, {'x', 0x15}},
  };
  const auto header = reportHeader();
  for (const auto& c : kCases) {
    const auto r = read(nullptr, concat(header, c.behind));
    ASSERT_EQ(r.rc, ResultCode::kOk);
    ASSERT_EQ(r.count, static_cast<std::int32_t>(c.data.size()));
    EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + r.count), c.data);
  }
}

TEST_F(FileHeader, EncryptedFileWithoutKey) {
  const auto header = reportHeader('B', "geheim");
  EXPECT_EQ(read(nullptr, header).rc, ResultCode::kKeyMissing);
  // A cut-off input and an unsupported version are both reported ahead of the missing key, which
  // is named only for a header that is otherwise whole.
  EXPECT_EQ(read(nullptr, Bytes(header.begin(), header.end() - 1)).rc, ResultCode::kInputTooShort);
  auto badVersion = header;
  setField(badVersion, 32, 16, "1.0.5");
  EXPECT_EQ(read(nullptr, badVersion).rc, ResultCode::kHeaderDataWrong);
}

TEST_F(FileHeader, TracesBothHeaders) {
  testsupport::settings().traceLevel = 1;
  testsupport::MessageCapture capture;
  const auto header = reportHeader();
  const auto written = capture.text();
  // The bytes of "KRV_BR" in hex, with a dash after each group of four. Searching backwards from
  // position 0 tests whether the text starts this way.
  EXPECT_EQ(written.rfind("Header Write\n4B52565F-4252", 0), 0U) << written;
  // 87 bytes: two full lines of 32 and one of 23.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 4);

  ASSERT_EQ(read(nullptr, concat(header, Bytes(40, 0xAB))).rc, ResultCode::kOk);
  const auto both = capture.text();
  // The capture keeps collecting, so the part written earlier is cut off before the read trace is
  // checked.
  const auto readPart = both.substr(written.size());
  EXPECT_EQ(readPart.rfind("Header Read\n4B52565F-", 0), 0U) << readPart;
  EXPECT_EQ(std::count(readPart.begin(), readPart.end(), '\n'), 4);  // only the header's bytes
  EXPECT_EQ(readPart.find("AB"), std::string::npos);
}

TEST_F(FileHeader, NoTraceAtLevelZero) {
  // The capture starts before reportHeader() runs, so the silence covers the write as well as the
  // read.
  testsupport::MessageCapture capture;
  ASSERT_EQ(read(nullptr, reportHeader()).rc, ResultCode::kOk);
  EXPECT_EQ(capture.text(), "");
}

}  // namespace
