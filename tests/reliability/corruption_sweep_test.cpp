// Damaged packed files: every prefix of small packed files (a truncated transfer) and every
// single-bit flip of a packed file (a damaged medium) must be answered with a result code from
// the table or with the original bytes, never with a crash, different data or a file left over.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "job/job_driver.h"
#include "reliability/reliability_support.h"
#include "result/result_code.h"
#include "support/name_buffer.h"
#include "support/named_cases.h"

namespace reliability {
namespace {

using testsupport::caseName;
using testsupport::PrintTo;  // NOLINT(misc-unused-using-decls): gtest finds it by ADL

using result::ResultCode;

bool isTableFailure(ResultCode rc) {
  const auto n = result::toInt(rc);
  if (n == 0 || n == 21 || n == 29) return false;
  return std::strncmp(result::resultMessage(rc).c_str(), " Unbekannter", 12) != 0;
}

std::size_t headerLength(const Bytes& packed) {
  return static_cast<std::size_t>(
      std::strtol(reinterpret_cast<const char*>(&packed[48]), nullptr, 10));
}

// Offsets in the packed file at which a block ends (its last piece ends), the file's end
// included.
struct Layout {
  std::set<std::size_t> blockEnds;
};

Layout layoutOf(const Bytes& packed) {
  Layout layout;
  std::size_t at = headerLength(packed);
  while (at + 16 <= packed.size()) {
    const std::uint32_t blockLength = common::loadBe32(&packed[at + 4]);
    const std::uint32_t pieceLength = common::loadBe32(&packed[at + 8]);
    const std::uint32_t pieceEnd = common::loadBe32(&packed[at + 12]);
    at += 16 + pieceLength;
    if (pieceEnd == blockLength) layout.blockEnds.insert(at);
  }
  EXPECT_EQ(at, packed.size()) << "pieces do not tile the data section";
  return layout;
}

struct PackedCase {
  const char* name;
  int sizeSet;
  int lines;   // 0: empty input
  int period;  // lines repeat with this period
  const char* key;
};

// Empty input, one block and several blocks, with and without a key, size sets 1 and 4.
constexpr std::array<PackedCase, 8> kPrefixCases = {{
    {"Set1Empty", 1, 0, 1, nullptr},
    {"Set1EmptyKey", 1, 0, 1, "prefix key"},
    {"Set1OneBlockKey", 1, 12, 1000, "prefix key"},
    {"Set1BlocksPlain", 1, 120, 1000, nullptr},
    {"Set1BlocksKey", 1, 90, 1000, "prefix key"},
    {"Set4EmptyKey", 4, 0, 1, "prefix key"},
    {"Set4OneBlockPlain", 4, 400, 1000, nullptr},
    {"Set4BlocksKey", 4, 30000, 3, "prefix key"},  // two blocks of about 1 MB
}};

class PrefixSweep : public ReliabilityTest, public testing::WithParamInterface<PackedCase> {};

// A prefix that ends inside the data of a block (or inside the header) is refused with a code
// from the table; nothing is left under the output name and no temporary file stays; the run
// never pauses (the pause is for a wrong key only). A prefix that ends exactly behind a block
// looks like a whole file with fewer blocks, since the data section carries no end mark: it
// unpacks to the records of those blocks, which are the leading lines of the input.
TEST_P(PrefixSweep, TruncatedFileIsRefusedAndLeavesNothing) {
  const PackedCase& c = GetParam();
  settings::applySizeSet(testsupport::settings(), c.sizeSet);
  const Bytes original = c.lines == 0 ? Bytes{} : textLines(c.lines, c.period);
  memfiles::install();
  const Bytes packed = memfiles::pack(original, c.key);
  ASSERT_FALSE(packed.empty());
  const Layout layout = layoutOf(packed);
  platform::restoreDefaults();

  ScratchDir dir;
  const std::string cut = dir.file("cut.pk");
  const std::string out = dir.file("out.txt");
  testsupport::installFakeClock(1700000000);
  platform::current().removeOnInterrupt = [](const char*) {};
  platform::current().holdInterrupts = [](bool) {};

  std::size_t atBlockEnd = 0;
  for (std::size_t length = 0; length < packed.size(); ++length) {
    writeFile(cut, Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(length)));
    testsupport::containerState() = container::ContainerState{};
    testsupport::engine().reset();
    testsupport::NameBuffer inName = testsupport::nameBuffer(cut);
    testsupport::NameBuffer outName = testsupport::nameBuffer(out);
    const ResultCode rc = job::runJob(testsupport::testJob(), job::Direction::kUnpack,
                                      inName.data(), outName.data(), c.key, "RCW ", false, 2028);
    SCOPED_TRACE("prefix of " + std::to_string(length) + " of " + std::to_string(packed.size()));
    if (layout.blockEnds.contains(length)) {
      ++atBlockEnd;
      ASSERT_EQ(rc, ResultCode::kOk);
      const Bytes got = readFile(out);
      ASSERT_LT(got.size(), original.size());
      ASSERT_TRUE(std::equal(got.begin(), got.end(), original.begin()));
      std::filesystem::remove(out);
    } else {
      ASSERT_TRUE(isTableFailure(rc)) << result::toInt(rc);
      ASSERT_FALSE(fileExists(out));
    }
    ASSERT_TRUE(temporaries(dir).empty());
    ASSERT_EQ(testsupport::fakeClock().sleptMillis, 0);
  }
  RecordProperty("prefixes", static_cast<int>(packed.size()));
  RecordProperty("blockBoundaries", static_cast<int>(atBlockEnd));
  std::printf("%s: %zu prefixes, %zu at block boundaries\n", c.name, packed.size(), atBlockEnd);
}

INSTANTIATE_TEST_SUITE_P(Reliability, PrefixSweep, testing::ValuesIn(kPrefixCases),
                         caseName<PackedCase>);

// Outcomes of the eight single-bit flips of one byte.
struct FlipOutcome {
  std::size_t refused = 0;    // a code from the table, nothing left behind
  std::size_t identical = 0;  // success with the original bytes
  std::size_t different = 0;  // success with other bytes
  std::size_t bad = 0;        // anything else: a code outside the table, files left over
};

// Unpacks every single-bit flip of `packed` in memory; one outcome per byte.
std::vector<FlipOutcome> flipEveryBit(const Bytes& packed, const Bytes& original, const char* key) {
  std::vector<FlipOutcome> outcomes(packed.size());
  memfiles::keepPoolBetweenRuns() = true;
  for (std::size_t i = 0; i < packed.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes damaged = packed;
      damaged[i] = static_cast<std::uint8_t>(damaged[i] ^ (1U << bit));
      const memfiles::Outcome o = memfiles::unpack(damaged, key);
      FlipOutcome& slot = outcomes[i];
      const bool leftNothing = o.others.empty() && memfiles::memory().streamsOpen == 0;
      if (leftNothing && o.rc == ResultCode::kOk) {
        ++(o.hasOutput && o.output == original ? slot.identical : slot.different);
      } else if (leftNothing && isTableFailure(o.rc) && !o.hasOutput) {
        ++slot.refused;
      } else {
        ++slot.bad;
      }
    }
  }
  memfiles::keepPoolBetweenRuns() = false;
  return outcomes;
}

struct FlipCase {
  const char* name;
  int sizeSet;
  int lines;
  int period;
  const char* key;  // Mode 'C' without, 'B' with
  int width;        // of each line's letters
  int pieceSize;
};

// Size set 1: several blocks of one or two pieces. Size set 4: one block of two pieces, from
// short lines that compress little, so that each of the many unpacking runs decodes a few KB.
// Mode B keeps the default piece size: with pieces of 1000 bytes no flip of its smaller file
// reaches the bzip2 CRC check any more.
constexpr std::array<FlipCase, 4> kFlipCases = {{
    {"Set1BlocksModeC", 1, 100, 1000, nullptr, 40, 2028},
    {"Set1BlocksModeB", 1, 40, 1000, "flip key", 40, 2028},
    {"Set4ModeC", 4, 350, 1000, nullptr, 0, 1000},
    {"Set4ModeB", 4, 600, 1000, "flip key", 0, 2028},
}};

class FlipSweep : public ReliabilityTest, public testing::WithParamInterface<FlipCase> {};

// Every flip inside the data section is caught (by the bzip2 stream's CRC, the piece header
// checks or the key check) or leaves the output unchanged. In the header only the Type,
// Origin and Format letters can change the output: they select the record framing and the
// code conversion, and no check covers them.
TEST_P(FlipSweep, FlipIsCaughtOrHarmless) {
  const FlipCase& c = GetParam();
  settings::applySizeSet(testsupport::settings(), c.sizeSet);
  memfiles::install();
  const Bytes original = textLines(c.lines, c.period, c.width);
  const Bytes packed = memfiles::pack(original, c.key, 'R', 0, ' ', c.pieceSize);
  ASSERT_FALSE(packed.empty());
  ASSERT_LE(packed.size(), 4200U);
  const std::vector<FlipOutcome> outcomes = flipEveryBit(packed, original, c.key);
  const std::size_t header = headerLength(packed);

  FlipOutcome total;
  std::string offsets;
  for (std::size_t offset = 0; offset < outcomes.size(); ++offset) {
    const FlipOutcome& o = outcomes[offset];
    EXPECT_EQ(o.bad, 0U) << "offset " << offset;
    if (o.different != 0) {
      EXPECT_TRUE(offset == 60 || offset == 62 || offset == 63)
          << o.different << " flips at offset " << offset << " (header " << header
          << ") gave other bytes";
      offsets += " " + std::to_string(offset);
    }
    total.refused += o.refused;
    total.identical += o.identical;
    total.different += o.different;
  }
  std::printf("%s: %zu bytes, %zu flips: %zu refused, %zu identical, %zu other output at%s\n",
              c.name, packed.size(), packed.size() * 8, total.refused, total.identical,
              total.different, offsets.c_str());
  RecordProperty("flips", static_cast<int>(packed.size() * 8));
}

INSTANTIATE_TEST_SUITE_P(Reliability, FlipSweep, testing::ValuesIn(kFlipCases), caseName<FlipCase>);

// Where a byte of a packed file lies.
enum class Region { kHeader, kPieceHeader, kPieceEnd, kPreamble, kEncryptedData };

std::vector<Region> regionsOf(const Bytes& packed) {
  std::vector<Region> regions(packed.size(), Region::kHeader);
  std::size_t at = headerLength(packed);
  while (at + 16 <= packed.size()) {
    const std::uint32_t pieceLength = common::loadBe32(&packed[at + 8]);
    const std::uint32_t pieceEnd = common::loadBe32(&packed[at + 12]);
    for (std::size_t i = 0; i < 12; ++i) regions[at + i] = Region::kPieceHeader;
    for (std::size_t i = 12; i < 16; ++i) regions[at + i] = Region::kPieceEnd;
    for (std::uint32_t k = 0; k < pieceLength && at + 16 + k < packed.size(); ++k) {
      const std::uint32_t payloadOffset = pieceEnd - pieceLength + k;
      // 12 random blocks, the time block and the key-check block: 14 blocks of 8 bytes.
      regions[at + 16 + k] = payloadOffset < 112 ? Region::kPreamble : Region::kEncryptedData;
    }
    at += 16 + pieceLength;
  }
  return regions;
}

// Mode 'E' (encryption without compression) is never written by this program but is read.
// Its payload carries no check of the data: the key-check block only tells a wrong key, and
// the chaining carries a damaged block into the next one only. So a flip in the encrypted data
// changes the output undetected (only flips in the last block's count can be refused), while
// flips in the header's lengths, the piece headers and the time and key-check blocks are
// still refused. Every outcome is a code from the table or the output of a complete run.
TEST_F(ReliabilityTest, ModeEncryptOnlyDetectsFramingButNotDataFlips) {
  for (const int sizeSet : {1, 4}) {
    SCOPED_TRACE(sizeSet);
    settings::applySizeSet(testsupport::settings(), sizeSet);
    memfiles::install();
    // Size set 1: two blocks of several pieces; size set 4: one block of two pieces of 1000
    // bytes.
    const Bytes original = textLines(sizeSet == 1 ? 22 : 20);
    const char* key = "encrypt only";
    const Bytes packed = memfiles::pack(original, key, 'R', 'E', ' ', sizeSet == 1 ? 2028 : 1000);
    ASSERT_FALSE(packed.empty());
    ASSERT_EQ(packed[61], 'E');
    const std::vector<Region> regions = regionsOf(packed);

    const std::vector<FlipOutcome> outcomes = flipEveryBit(packed, original, key);
    std::map<Region, FlipOutcome> byRegion;
    std::size_t bad = 0;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      FlipOutcome& slot = byRegion[regions[i]];
      slot.refused += outcomes[i].refused;
      slot.identical += outcomes[i].identical;
      slot.different += outcomes[i].different;
      bad += outcomes[i].bad;
    }
    EXPECT_EQ(bad, 0U);
    EXPECT_EQ(byRegion[Region::kPieceHeader].different, 0U);
    EXPECT_EQ(byRegion[Region::kPieceEnd].different, 0U);  // never read
    EXPECT_EQ(byRegion[Region::kPreamble].different, 0U);
    EXPECT_GT(byRegion[Region::kEncryptedData].different, byRegion[Region::kEncryptedData].refused);
    const char* names[] = {"header", "piece headers", "piece ends", "preamble", "encrypted data"};
    std::printf("Mode E, size set %d, %zu bytes:", sizeSet, packed.size());
    for (const auto& [region, n] : byRegion) {
      std::printf(" %s %zu/%zu/%zu", names[static_cast<int>(region)], n.refused, n.identical,
                  n.different);
    }
    std::printf(" (refused/identical/different)\n");
  }
}

// A packed file made with a larger size set than the reader's: a record longer than the
// reader's record buffer still comes out whole when its block fits the reader's block buffer,
// and a block that does not fit is refused with a code, nothing written.
TEST_F(ReliabilityTest, FileFromLargerSizeSetIsReadWholeOrRefused) {
  struct Case {
    int packSet;
    std::size_t lineLength;
    ResultCode expected;
  };
  constexpr Case kCases[] = {
      {2, 500, ResultCode::kOk},              // record of 501 bytes, record buffer of 272
      {4, 3000, ResultCode::kBzOutbuffFull},  // block of 3005 bytes, block buffer of 1024
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.lineLength);
    Bytes original(c.lineLength, 'x');
    original.push_back('\n');
    settings::applySizeSet(testsupport::settings(), c.packSet);
    memfiles::install();
    const Bytes packed = memfiles::pack(original, nullptr);
    ASSERT_FALSE(packed.empty());
    settings::applySizeSet(testsupport::settings(), 1);
    const memfiles::Outcome o = memfiles::unpack(packed, nullptr);
    EXPECT_EQ(o.rc, c.expected);
    EXPECT_TRUE(o.others.empty());
    if (c.expected == ResultCode::kOk) {
      EXPECT_EQ(o.output, original);
    } else {
      EXPECT_FALSE(o.hasOutput);
    }
  }
}

}  // namespace
}  // namespace reliability
