/*
 * Drives pipeline::compressStage and pipeline::extractStage with generated data and checks result
 * codes, output lengths, stream bytes, trace text and pool use. Both stages work on
 * testsupport::settings() and testsupport::pool(), so a test writes the settings it wants before
 * it calls a stage. The compress and extract helpers wrap the two calls for most tests; the others
 * call the stages directly to pass short or missing buffers. Output lengths start at a negative
 * marker, which shows whether a failing call wrote to them. The last two tests cover input that
 * bzip2::fastCompress declines, where the stage must still deliver a stream.
 */
#include "pipeline/compression_stage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>  // mkdtemp
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bzip2/encoder.h"
#include "platform/platform.h"
#include "pool/pool.h"
#include "result/result_code.h"
#include "settings/run_settings.h"
#include "support/bzip2_streams.h"
#include "support/fake_clock.h"
#include "support/named_cases.h"
#include "support/program_state.h"

namespace {

using testsupport::caseName;
using testsupport::PrintTo;  // NOLINT(misc-unused-using-decls): gtest finds it by ADL

using result::ResultCode;
using testsupport::periodic;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t kUntouched = -12345;  // marks an output length the stage must not set

// kEmpty and kZeros take the same path in makeData, so kEmpty is empty only because its table row
// also gives size 0.
enum class Kind { kEmpty, kText, kZeros, kRandom };

// The result depends on kind and size alone, so two calls with equal arguments give equal bytes
// and a failure can be repeated.
Bytes makeData(Kind kind, std::size_t size) {
  Bytes data(size);
  switch (kind) {
    case Kind::kText: {
      static constexpr char kLine[] = "Kunde 4711;Meier;Hauptstrasse 12;80331 Muenchen\r\n";
      // The line is 49 characters without its terminating zero, which the -1 leaves out: index 48
      // is the line feed and index 49 starts again at 'K'.
      for (std::size_t i = 0; i < size; ++i) data[i] = kLine[i % (sizeof kLine - 1)];
      break;
    }
    case Kind::kRandom: {
      // Seeding with the size keeps the data fixed from run to run, while different sizes get
      // different sequences.
      std::mt19937 random(static_cast<std::uint32_t>(size));
      for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(random());
      break;
    }
    default:
      break;  // zeros; an empty vector for kEmpty
  }
  return data;
}

// Room for any stream of `size` input bytes: the library's bound is 1% + 600 bytes.
std::size_t roomFor(std::size_t size) { return size + size / 100 + 601; }

// A span that is never null, so that an empty input is not mistaken for a missing buffer.
std::span<const std::uint8_t> view(const Bytes& data, const std::uint8_t& anchor) {
  // The zero-length span points at the caller's anchor, so the anchor must outlive the stage call
  // that uses the span.
  return data.empty() ? std::span<const std::uint8_t>(&anchor, 0)
                      : std::span<const std::uint8_t>(data);
}

// One row of the round trip table. blockSize and workFactor are copied into the settings before
// compressing; kind and size go to makeData.
struct RoundTripCase {
  const char* name;
  Kind kind;
  std::size_t size;
  std::uint8_t blockSize;
  std::int16_t workFactor;
};

// Sizes are picked around the library's block limit of about 100,000 bytes times the block size:
// 1,000,000 random bytes at 9 need a second block, and 250,000 at 1 need a third. The 1,024,000
// zeros stay within one block, because bzip2 shortens long runs before it fills the block.
constexpr RoundTripCase kRoundTrips[] = {
    {"Empty", Kind::kEmpty, 0, 9, 30},
    {"OneByte", Kind::kText, 1, 9, 30},
    {"Text", Kind::kText, 50000, 9, 30},
    {"ZerosFullBlock", Kind::kZeros, 1024000, 9, 30},
    {"RandomTwoLibraryBlocks", Kind::kRandom, 1000000, 9, 30},
    {"RandomSmallLibraryBlocks", Kind::kRandom, 250000, 1, 30},
    {"TextWorkFactor200", Kind::kText, 200000, 9, 200},
    {"ZerosLibraryDefaultWorkFactor", Kind::kZeros, 100000, 5, 0},
};

// One fixture for the single tests and the table of round trips.
class CompressionStage : public testsupport::FreshProgramTest,
                         public testing::WithParamInterface<RoundTripCase> {
 protected:
  // Compresses under whatever the settings hold at the moment of the call and returns the stream
  // cut to its real length. An empty input still gets 601 bytes of room, since even an empty
  // stream has a header and a trailer.
  static Bytes compress(const Bytes& input) {
    Bytes out(roomFor(input.size()));
    std::int32_t length = kUntouched;
    const std::uint8_t anchor = 0;
    EXPECT_EQ(pipeline::compressStage(testsupport::settings(), testsupport::pool(), out,
                                      view(input, anchor), length),
              ResultCode::kOk);
    EXPECT_GT(length, 0);
    // The checks above do not stop the function, so after a failure length may still be -12345.
    // Clamping to 0 keeps the cast to an unsigned size from asking for a gigantic vector.
    out.resize(static_cast<std::size_t>(std::max(length, 0)));
    return out;
  }

  // Extracts into `capacity` bytes; `length` receives the stage's output length.
  static ResultCode extract(const Bytes& stream, std::size_t capacity, Bytes& out,
                            std::int32_t& length) {
    out.assign(capacity + 1, 0);  // one spare byte keeps the buffer non-null at capacity 0
    // Reset on each call, so a length left by an earlier success cannot pass for one set by this
    // call.
    length = kUntouched;
    const std::uint8_t anchor = 0;
    return pipeline::extractStage(testsupport::settings(), testsupport::pool(),
                                  std::span<std::uint8_t>(out.data(), capacity),
                                  view(stream, anchor), length);
  }
};

// GetParam is valid only here, in the TEST_P; the TEST_F tests on the same fixture run without a
// parameter and must not call it.
TEST_P(CompressionStage, GivesBackTheSameBytes) {
  const RoundTripCase& c = GetParam();
  testsupport::settings().bzipBlockSize = c.blockSize;
  testsupport::settings().bzipWorkFactor = c.workFactor;
  const Bytes input = makeData(c.kind, c.size);

  const Bytes stream = compress(input);
  // Fatal, because the four header bytes are indexed next.
  ASSERT_GE(stream.size(), 4U);
  EXPECT_EQ(stream[0], 'B');
  EXPECT_EQ(stream[1], 'Z');
  EXPECT_EQ(stream[2], 'h');
  // The fourth byte is the block size as a digit: 9 gives '9', 1 gives '1'. This proves that the
  // setting reached the encoder.
  EXPECT_EQ(stream[3], '0' + c.blockSize);

  // Exactly the decompressed size is enough room.
  Bytes out;
  std::int32_t length = kUntouched;
  ASSERT_EQ(extract(stream, input.size(), out, length), ResultCode::kOk);
  ASSERT_EQ(length, static_cast<std::int32_t>(input.size()));
  // Drops the spare byte that extract adds: for 50,000 bytes of input, out holds 50,001 until
  // here.
  out.resize(input.size());
  EXPECT_TRUE(out == input);
}

INSTANTIATE_TEST_SUITE_P(RoundTrip, CompressionStage, testing::ValuesIn(kRoundTrips),
                         caseName<RoundTripCase>);

// Damage done to a valid stream of 20,000 text bytes before extracting it.
struct ExtractFailure {
  const char* name;
  // Changes the stream, the capacity or both in place. It is a plain function pointer, so the
  // lambdas in the table cannot capture anything.
  void (*damage)(Bytes& stream, std::size_t& capacity);
  ResultCode expected;
};

// Each row starts from an intact stream and a capacity of exactly 20,000, so the one thing it
// changes accounts for the expected code.
const ExtractFailure kExtractFailures[] = {
    {"NotBzip2Data",
     [](Bytes& stream, std::size_t&) {
       // The first byte is 'p' where a stream must have 'B', so extraction stops at the header.
       const std::string text = "plain text, no stream header at all";
       stream.assign(text.begin(), text.end());
     },
     ResultCode::kBzDataErrorMagic},
    {"StreamCutShort", [](Bytes& stream, std::size_t&) { stream.resize(stream.size() / 2); },
     ResultCode::kBzUnexpectedEof},
    {"EmptyInput", [](Bytes& stream, std::size_t&) { stream.clear(); },
     ResultCode::kBzUnexpectedEof},
    {"FlippedBitMidStream",
     [](Bytes& stream, std::size_t& capacity) {
       stream[stream.size() / 2] ^= 0x10;
       // Raises the room from 20,000 to 200,000 bytes; otherwise kBzOutbuffFull could come before
       // the damage is detected.
       capacity *= 10;  // damaged data may decode longer; the room lets the check be reached
     },
     ResultCode::kBzDataError},
    {"CapacityOneByteShort", [](Bytes&, std::size_t& capacity) { --capacity; },
     ResultCode::kBzOutbuffFull},
    {"NoCapacity", [](Bytes&, std::size_t& capacity) { capacity = 0; }, ResultCode::kBzOutbuffFull},
};

TEST_F(CompressionStage, ExtractReportsTheLibraryCodes) {
  const Bytes input = makeData(Kind::kText, 20000);
  const Bytes valid = compress(input);
  for (const ExtractFailure& failure : kExtractFailures) {
    SCOPED_TRACE(failure.name);
    // A new copy per row keeps one row's damage out of the next.
    Bytes stream = valid;
    std::size_t capacity = input.size();
    failure.damage(stream, capacity);
    Bytes out;
    std::int32_t length = kUntouched;
    EXPECT_EQ(extract(stream, capacity, out, length), failure.expected);
    // A failed extraction must leave the caller's length alone, even where some bytes were already
    // decoded.
    EXPECT_EQ(length, kUntouched);
  }
}

TEST_F(CompressionStage, CompressReportsTheLibraryCodes) {
  struct Failure {
    const char* name;
    std::size_t capacity;
    std::uint8_t blockSize;
    std::uint8_t verbosity;
    std::int16_t workFactor;
    ResultCode expected;
  };
  const Bytes input = makeData(Kind::kRandom, 5000);
  // Measured under the settings the test starts with; the loop below changes them.
  const std::size_t streamSize = compress(input).size();
  // The parameter rows each have one value just outside the library's range (block size 1 to 9,
  // verbosity 0 to 4, work factor 0 to 250). They get the full stream size as room, so the error
  // cannot be due to space.
  const Failure kFailures[] = {
      {"CapacityOneByteShort", streamSize - 1, 9, 0, 30, ResultCode::kBzOutbuffFull},
      {"TinyCapacity", 10, 9, 0, 30, ResultCode::kBzOutbuffFull},
      {"BlockSizeZero", streamSize, 0, 0, 30, ResultCode::kBzParamError},
      {"BlockSizeTen", streamSize, 10, 0, 30, ResultCode::kBzParamError},
      {"VerbosityFive", streamSize, 9, 5, 30, ResultCode::kBzParamError},
      {"WorkFactorNegative", streamSize, 9, 0, -1, ResultCode::kBzParamError},
      {"WorkFactor251", streamSize, 9, 0, 251, ResultCode::kBzParamError},
  };
  for (const Failure& f : kFailures) {
    SCOPED_TRACE(f.name);
    // All three settings are written for every row, so a bad value from the row before does not
    // carry over.
    testsupport::settings().bzipBlockSize = f.blockSize;
    testsupport::settings().bzipVerbosity = f.verbosity;
    testsupport::settings().bzipWorkFactor = f.workFactor;
    Bytes out(f.capacity);
    std::int32_t length = kUntouched;
    EXPECT_EQ(
        pipeline::compressStage(testsupport::settings(), testsupport::pool(), out, input, length),
        f.expected);
    EXPECT_EQ(length, kUntouched);
  }

  // The exact size is enough.
  testsupport::settings() = settings::RunSettings{};
  // Without the reset the work factor would still be 251 from the last row, and this call would
  // fail with kBzParamError. The default settings must also give the same stream length as the
  // measurement at the start.
  Bytes out(streamSize);
  std::int32_t length = kUntouched;
  EXPECT_EQ(
      pipeline::compressStage(testsupport::settings(), testsupport::pool(), out, input, length),
      ResultCode::kOk);
  EXPECT_EQ(length, static_cast<std::int32_t>(streamSize));
}

// An empty span made from {} has a null pointer, which the stages report as an error, unlike the
// zero-length span with an address that view builds.
TEST_F(CompressionStage, MissingBufferIsAParameterError) {
  const Bytes input = makeData(Kind::kText, 100);
  Bytes out(1000);
  std::int32_t length = kUntouched;
  EXPECT_EQ(
      pipeline::compressStage(testsupport::settings(), testsupport::pool(), {}, input, length),
      ResultCode::kBzParamError);
  EXPECT_EQ(pipeline::compressStage(testsupport::settings(), testsupport::pool(), out, {}, length),
            ResultCode::kBzParamError);
  // The input here is plain text, not a bzip2 stream. Getting kBzParamError instead of
  // kBzDataErrorMagic shows that the missing buffer counts before the header does.
  EXPECT_EQ(pipeline::extractStage(testsupport::settings(), testsupport::pool(), {}, input, length),
            ResultCode::kBzParamError);
  EXPECT_EQ(pipeline::extractStage(testsupport::settings(), testsupport::pool(), out, {}, length),
            ResultCode::kBzParamError);
  // One variable serves all four calls, so a write by any of them would show here.
  EXPECT_EQ(length, kUntouched);
}

TEST_F(CompressionStage, TraceLineShowsCapacityInputAndResult) {
  const testsupport::MessageCapture messages;

  const Bytes input = makeData(Kind::kText, 1000);
  Bytes stream(1126400);
  std::int32_t length = kUntouched;
  ASSERT_EQ(
      pipeline::compressStage(testsupport::settings(), testsupport::pool(), stream, input, length),
      ResultCode::kOk);  // level 0: silent

  testsupport::settings().traceLevel = 1;
  ASSERT_EQ(
      pipeline::compressStage(testsupport::settings(), testsupport::pool(), stream, input, length),
      ResultCode::kOk);
  // Kept apart because length is passed to the next call as its output, while the expected text
  // needs the compressed size.
  const std::int32_t streamLength = length;
  // A failure shows the capacity as retlang.
  Bytes out(999);
  // The original has 1,000 bytes, so a buffer of 999 is one short.
  EXPECT_EQ(
      pipeline::extractStage(testsupport::settings(), testsupport::pool(), out,
                             std::span<const std::uint8_t>(stream.data(), streamLength), length),
      ResultCode::kBzOutbuffFull);

  // Only one compress line is expected although compressStage ran twice, since the first call was
  // made at level 0. The two spaces after "extract" are part of the format.
  const std::string expected =
      "compress zlang=1126400 slang=1000 retlang=" + std::to_string(streamLength) +
      " retcode=0\n"
      "extract  zlang=999 slang=" +
      std::to_string(streamLength) + " retlang=999 retcode=-8\n";
  EXPECT_EQ(messages.text(), expected);
}

TEST_F(CompressionStage, LaterBlocksAreServedFromPooledMemory) {
  const Bytes input = makeData(Kind::kText, 300000);
  // One round covers success and failure in both directions. The failing calls belong in it
  // because they too must return what they took from the pool.
  const auto oneRound = [&] {
    const Bytes stream = compress(input);
    Bytes out;
    std::int32_t length = kUntouched;
    EXPECT_EQ(extract(stream, input.size(), out, length), ResultCode::kOk);
    Bytes damaged = stream;
    damaged[damaged.size() / 2] ^= 0x10;
    // Ten times the room, 3,000,000 bytes, lets the decoder reach the damage before it runs out of
    // space.
    EXPECT_EQ(extract(damaged, 10 * input.size(), out, length), ResultCode::kBzDataError);
    Bytes small(20);
    EXPECT_EQ(
        pipeline::compressStage(testsupport::settings(), testsupport::pool(), small, input, length),
        ResultCode::kBzOutbuffFull);
  };
  oneRound();
  // Taken after a full round, when the pool has already met every request that the later rounds
  // repeat.
  const std::int16_t listed = pool::poolListedCount(testsupport::pool());
  EXPECT_GT(listed, 0);  // the library's memory does come from the pool

  // Every call, failed or not, gave all its memory back, so the same blocks serve again.
  for (int round = 0; round < 3; ++round) oneRound();
  EXPECT_EQ(pool::poolListedCount(testsupport::pool()), listed);
}

TEST_F(CompressionStage, StreamIsAcceptedByTheBzip2Command) {
  if (std::system("command -v bzip2 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no bzip2 command";
  std::string dirTemplate = testing::TempDir() + "compression_stage_XXXXXX";
  // mkdtemp overwrites the six X characters in place, hence the modifiable string; the path is
  // read from it only afterwards.
  ASSERT_NE(mkdtemp(dirTemplate.data()), nullptr);
  const std::filesystem::path dir = dirTemplate;
  const std::filesystem::path file = dir / "block.bz2";

  const Bytes input = makeData(Kind::kRandom, 1000000);
  const Bytes stream = compress(input);
  std::FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::fwrite(stream.data(), 1, stream.size(), out), stream.size());
  // Closing flushes the buffered bytes, which must be in the file before the command opens it.
  ASSERT_EQ(std::fclose(out), 0);

  const std::string command = "bzip2 -dc '" + file.string() + "'";
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  Bytes decoded;
  std::uint8_t buffer[65536];
  std::size_t n = 0;
  // A read from a pipe may return less than a full buffer, so the loop appends what came and ends
  // only at 0.
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    decoded.insert(decoded.end(), buffer, buffer + n);
  }
  // pclose gives the command's exit status, and 0 means bzip2 accepted the stream, checksums
  // included. The pipe is read to its end first, so the command is not cut off while writing.
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_TRUE(decoded == input);
  std::filesystem::remove_all(dir);
}

class CompressStageDeclined : public testsupport::FreshProgramTest {};

// The library takes over a declined block in the writer's own pooled memory: of its four
// arrays only its state, which the writer does not use, is new to the pool (the writer's
// block sort holds one of the size of the library's two-byte bucket table).
TEST_F(CompressStageDeclined, LibraryReusesTheWritersMemory) {
  // Random data goes first so that the pool already holds the writer's blocks; the growth after
  // the second call is then due to the declined input alone.
  const Bytes input = makeData(Kind::kRandom, 300000);
  Bytes out(roomFor(input.size()));
  std::int32_t length = -1;
  ASSERT_EQ(
      pipeline::compressStage(testsupport::settings(), testsupport::pool(), out, input, length),
      ResultCode::kOk);
  const std::int16_t writer = pool::poolListedCount(testsupport::pool());
  ASSERT_EQ(pipeline::compressStage(testsupport::settings(), testsupport::pool(), out,
                                    periodic(3000), length),
            ResultCode::kOk);
  EXPECT_EQ(pool::poolListedCount(testsupport::pool()), writer + 1);
}

TEST_F(CompressStageDeclined, StillGivesTheLibrarysBytes) {
  testsupport::settings().bzipBlockSize = 1;
  // Block size 1 closes a block at 99,981 bytes: there the second block alone is periodic.
  Bytes periodicSecond = makeData(Kind::kRandom, 99981);
  // Together 99,981 + 15,000 = 114,981 bytes, so the first block is random and the periodic tail
  // falls entirely into the second.
  const Bytes tail = periodic(15000);
  periodicSecond.insert(periodicSecond.end(), tail.begin(), tail.end());
  for (const Bytes& input : {periodic(120000), periodicSecond}) {
    Bytes out(roomFor(input.size()));
    std::size_t written = 0;
    // Confirms that the writer really declines this input; otherwise the comparison below would
    // not exercise the library path. The stage call then reuses the same buffer, so nothing the
    // declined attempt left there may show in the result.
    ASSERT_EQ(bzip2::fastCompress(out, input, 1, written), bzip2::FastResult::kDeclined);
    std::int32_t length = -1;
    ASSERT_EQ(
        pipeline::compressStage(testsupport::settings(), testsupport::pool(), out, input, length),
        ResultCode::kOk);
    out.resize(static_cast<std::size_t>(length));
    // The block size 1 must agree in three places, the settings, fastCompress and this reference
    // call, for the streams to be comparable.
    EXPECT_TRUE(out == testsupport::bzip2Compress(input, 1));
  }
}

}  // namespace
