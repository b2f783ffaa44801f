#include "container/record_framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "container/container_state.h"
#include "container/file_header.h"
#include "pipeline/block_engine.h"
#include "platform/platform.h"
#include "pool/pool.h"
#include "settings/run_settings.h"
#include "support/fake_clock.h"
#include "support/program_state.h"

namespace {

using container::bb_data;
using pipeline::kEndOfData;
using pipeline::kEndOfInput;
using pipeline::kOutputRequest;
using pipeline::kTakenMarker;
using result::ResultCode;
using Bytes = std::vector<std::uint8_t>;

constexpr char kKey[] = "framing-key";
constexpr std::size_t kChunk = 256;  // what the job driver reads per call when unpacking

Bytes randomBytes(std::size_t n, std::mt19937& random) {
  Bytes bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

Bytes concatAll(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One bb_data call while unpacking: the input length offered and returned, the output length.
struct Call {
  std::int32_t offered;
  std::int32_t inputAfter;
  std::int32_t outputLength;
};

struct Unpacked {
  ResultCode rc = ResultCode::kOk;
  std::vector<Bytes> outputs;  // every output of length 0 or more, in order
  std::vector<Call> calls;
};

class RecordFraming : public testsupport::FreshProgramTest {
 protected:
  // Writes the header of a packing run named "t.txt" and returns it (empty on failure).
  static Bytes startPacking(char mode = 'C', char type = 'R', std::int32_t pieceSize = 2028) {
    container::TagRecord tag;
    tag.type = container::typeOf(type);
    tag.mode = container::modeOf(mode);
    tag.version = container::makeVersion(1, 0, 4);
    const std::uint8_t* header = nullptr;
    std::int32_t headerLength = 0;
    const char* key = mode == 'C' ? nullptr : kKey;
    if (container::writeHeader(testsupport::engine(), key, "t.txt", nullptr, 0, pieceSize, tag,
                               header, headerLength) != ResultCode::kOk) {
      ADD_FAILURE() << "writeHeader failed";
      return {};
    }
    return Bytes(header, header + headerLength);
  }

  // Writes the header and offers every item to bb_data as the job driver does: the same
  // item again until it is taken, then the end-of-input marker until the end of the data.
  // Returns the packed file.
  static Bytes packFile(const std::vector<Bytes>& items, char mode = 'C', char type = 'R',
                        std::int32_t pieceSize = 2028) {
    Bytes file = startPacking(mode, type, pieceSize);
    if (file.empty()) return {};
    std::size_t next = 0;
    for (int guard = 0; guard < 10'000'000; ++guard) {
      const bool more = next < items.size();
      // Each item lies in a buffer of exactly its size, so reading past it is detectable.
      const Bytes offer = more ? items[next] : Bytes();
      const auto offered = more ? static_cast<std::int32_t>(offer.size()) : kEndOfInput;
      std::int32_t inputLength = offered;
      std::uint8_t* output = nullptr;
      std::int32_t outputLength = kOutputRequest;
      const ResultCode rc =
          bb_data(testsupport::engine(), offer.data(), inputLength, output, outputLength);
      if (rc != ResultCode::kOk) {
        ADD_FAILURE() << "bb_data while packing: " << result::toInt(rc);
        return {};
      }
      if (outputLength > 0) file.insert(file.end(), output, output + outputLength);
      if (outputLength == kEndOfData) return file;
      if (!more) {
        EXPECT_EQ(inputLength, kEndOfInput);
      } else if (inputLength == kTakenMarker) {
        ++next;
      } else {
        EXPECT_EQ(inputLength, offered);
      }
    }
    ADD_FAILURE() << "packing never ended";
    return {};
  }

  // Reads the header from the first recordBufferSize bytes and then offers the data in
  // chunks of 256 bytes, as the job driver does, collecting every output.
  static Unpacked unpackFile(const Bytes& file, const char* key = nullptr) {
    Unpacked result;
    const std::size_t firstRead =
        std::min<std::size_t>(file.size(), testsupport::settings().recordBufferSize);
    Bytes buffer(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(firstRead));
    auto count = static_cast<std::int32_t>(buffer.size());
    std::array<char, container::kNameBufferSize> name{};
    Bytes user(testsupport::settings().recordBufferSize);
    std::int32_t userLength = 0;
    container::TagRecord tag;
    result.rc =
        container::readHeader(testsupport::engine(), key, buffer.data(), count, name.data(),
                              user.data(), static_cast<std::int32_t>(user.size()), userLength, tag);
    if (result.rc != ResultCode::kOk) return result;

    Bytes chunk(buffer.begin(), buffer.begin() + count);
    std::size_t position = firstRead;
    for (int guard = 0; guard < 10'000'000; ++guard) {
      if (chunk.empty() && position < file.size()) {
        const std::size_t n = std::min(kChunk, file.size() - position);
        chunk.assign(file.begin() + static_cast<std::ptrdiff_t>(position),
                     file.begin() + static_cast<std::ptrdiff_t>(position + n));
        position += n;
      }
      const auto offered = chunk.empty() ? kEndOfInput : static_cast<std::int32_t>(chunk.size());
      std::int32_t inputLength = offered;
      std::uint8_t* output = nullptr;
      std::int32_t outputLength = kOutputRequest;
      result.rc = bb_data(testsupport::engine(), chunk.data(), inputLength, output, outputLength);
      if (result.rc != ResultCode::kOk) return result;
      result.calls.push_back({offered, inputLength, outputLength});
      if (outputLength >= 0) result.outputs.emplace_back(output, output + outputLength);
      if (outputLength == kEndOfData) return result;
      if (offered == kEndOfInput) {
        EXPECT_EQ(inputLength, kEndOfInput);
      } else if (inputLength == kTakenMarker) {
        chunk.clear();
      } else {
        EXPECT_EQ(inputLength, offered);
      }
    }
    ADD_FAILURE() << "unpacking never ended";
    return result;
  }

  // Packs `block` as the one block of a byte-stream file and marks the file as a record
  // stream, so that unpacking hands the crafted block to the record chain check.
  static Bytes craftedRecordFile(const Bytes& block) {
    Bytes file = packFile({block}, 'C', 'B');
    if (file.size() > container::kHeaderTypeOffset) file[container::kHeaderTypeOffset] = 'R';
    return file;
  }
};

TEST_F(RecordFraming, PrefixesEachRecordWithItsLengthPlusFour) {
  const Bytes file = packFile({{'a', 'b', 'c', 'd', 'e'}, {}, {'x', 'y', 'z'}});
  // Read as a byte stream, the file gives back the framed block itself.
  Bytes asBytes = file;
  asBytes[container::kHeaderTypeOffset] = 'B';
  const auto unpacked = unpackFile(asBytes);
  ASSERT_EQ(unpacked.rc, ResultCode::kOk);
  const Bytes expected = {0, 0, 0, 9, 'a', 'b', 'c', 'd', 'e', 0,
                          0, 0, 4, 0, 0,   0,   7,   'x', 'y', 'z'};
  EXPECT_EQ(concatAll(unpacked.outputs), expected);
}

TEST_F(RecordFraming, RecordsComeBackOneByOneInEveryMode) {
  settings::applySizeSet(testsupport::settings(),
                         2);  // blocks of 10240 bytes, so that the records span several blocks
  std::mt19937 random(7);
  const std::size_t longest = testsupport::settings().recordBufferSize - 4;
  std::vector<Bytes> records = {{}, {2}, randomBytes(longest, random), {0, 'x'}};
  for (int i = 0; i < 60; ++i) records.push_back(randomBytes(random() % 900, random));
  records.push_back(randomBytes(longest, random));

  for (const char mode : {'C', 'E', 'B'}) {
    SCOPED_TRACE(testing::Message() << "Mode " << mode);
    testsupport::engine().reset();
    testsupport::containerState() = container::ContainerState{};
    const Bytes file = packFile(records, mode);
    const auto unpacked = unpackFile(file, mode == 'C' ? nullptr : kKey);
    ASSERT_EQ(unpacked.rc, ResultCode::kOk);
    EXPECT_EQ(unpacked.outputs, records);
  }
}

TEST_F(RecordFraming, ByteStreamPassesStraightThrough) {
  std::mt19937 random(3);
  const std::vector<Bytes> chunks = {randomBytes(256, random), randomBytes(17, random),
                                     randomBytes(256, random)};
  const auto unpacked = unpackFile(packFile(chunks, 'C', 'B'));
  ASSERT_EQ(unpacked.rc, ResultCode::kOk);
  ASSERT_EQ(unpacked.outputs.size(), 1U);  // the whole block in one output
  EXPECT_EQ(unpacked.outputs[0], concatAll(chunks));
}

TEST_F(RecordFraming, HandsOutTheRecordsOfABlockOnePerCall) {
  // Block 1 holds 1000 records of 5 bytes (9000 framed bytes); the record of 2000 bytes behind
  // them no longer fits and starts block 2. The random data keeps the packed blocks larger
  // than the unpacking buffer, so block 1 is taken while a chunk is being offered.
  settings::applySizeSet(testsupport::settings(), 2);
  testsupport::settings().traceLevel = 1;
  testsupport::MessageCapture capture;
  std::mt19937 random(11);
  std::vector<Bytes> records;
  records.reserve(1000 + 15);
  for (int i = 0; i < 1000; ++i) records.push_back(randomBytes(5, random));
  for (int i = 0; i < 15; ++i) records.push_back(randomBytes(2000, random));

  const auto unpacked = unpackFile(packFile(records));
  ASSERT_EQ(unpacked.rc, ResultCode::kOk);
  ASSERT_EQ(unpacked.outputs, records);

  std::vector<Call> recordCalls;
  for (const auto& call : unpacked.calls) {
    if (call.outputLength >= 0) recordCalls.push_back(call);
  }
  ASSERT_GE(recordCalls.size(), 1000U);
  ASSERT_GT(recordCalls[0].offered, 0) << "block 1 was expected to arrive with a chunk";
  for (std::size_t i = 0; i < 999; ++i) {
    ASSERT_EQ(recordCalls[i].inputAfter, recordCalls[i].offered) << "record " << i;
  }
  // The 1000th record carries the engine's verdict on the chunk: it took it with the block.
  EXPECT_EQ(recordCalls[999].inputAfter, kTakenMarker);

  const std::string traces = capture.text();
  auto occurrences = [&traces](const std::string& what) {
    std::size_t n = 0;
    for (auto at = traces.find(what); at != std::string::npos; at = traces.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(occurrences("bb_data blocklg=9000\n"), 1U);
  EXPECT_EQ(occurrences("bb_data nicht letzter retsatz=5\n"), 999U);
  EXPECT_EQ(occurrences("bb_data       letzter retsatz=5\n"), 1U);
}

TEST_F(RecordFraming, RecordLongerThanTheRecordBufferComesBackWhole) {
  // Packed with the default sizes, unpacked with the smallest set: its record buffer holds
  // 272 bytes, the block's records are longer.
  std::mt19937 random(5);
  const std::vector<Bytes> records = {
      randomBytes(600, random), {'s', 'h', 'o', 'r', 't'}, randomBytes(300, random)};
  const Bytes file = packFile(records);
  testsupport::engine().reset();
  testsupport::containerState() = container::ContainerState{};
  settings::applySizeSet(testsupport::settings(), 1);
  const auto unpacked = unpackFile(file);
  ASSERT_EQ(unpacked.rc, ResultCode::kOk);
  EXPECT_EQ(unpacked.outputs, records);
}

struct ChainCase {
  const char* name;
  Bytes block;
  ResultCode expected;
  std::vector<Bytes> records;  // handed out when the chain is whole
};

const ChainCase kChainCases[] = {
    {"EmptyRecord", {0, 0, 0, 4}, ResultCode::kOk, {{}}},
    {"TwoRecords", {0, 0, 0, 5, 'a', 0, 0, 0, 4}, ResultCode::kOk, {{'a'}, {}}},
    {"PrefixPastTheEnd", {0, 0, 0, 9, 'a', 'b', 'c', 'd'}, ResultCode::kDataBlockInconsistent, {}},
    {"OneByteLeftOver", {0, 0, 0, 5, 'a', 'x'}, ResultCode::kDataBlockInconsistent, {}},
    {"PrefixZero", {0, 0, 0, 0, 'a', 'b', 'c', 'd'}, ResultCode::kDataBlockInconsistent, {}},
    {"PrefixBelowItsOwnSize", {0, 0, 0, 3, 'a'}, ResultCode::kDataBlockInconsistent, {}},
    {"TooShortForAPrefix", {0, 0, 4}, ResultCode::kDataBlockInconsistent, {}},
    {"HugePrefix", {0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b'}, ResultCode::kDataBlockInconsistent, {}},
    {"LaterRecordBroken",
     {0, 0, 0, 5, 'a', 0, 0, 0, 9, 'b'},
     ResultCode::kDataBlockInconsistent,
     {}},
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class RecordFramingChain : public RecordFraming, public testing::WithParamInterface<ChainCase> {};

TEST_P(RecordFramingChain, ChecksTheWholeChainBeforeTheFirstRecord) {
  const auto& c = GetParam();
  const auto unpacked = unpackFile(craftedRecordFile(c.block));
  EXPECT_EQ(unpacked.rc, c.expected);
  EXPECT_EQ(unpacked.outputs, c.records);
}

INSTANTIATE_TEST_SUITE_P(RecordFraming, RecordFramingChain, testing::ValuesIn(kChainCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(RecordFraming, UnpackingRefusesAnEmptyOffer) {
  const Bytes file = packFile({{'a'}});
  testsupport::engine().reset();
  const auto header = Bytes(file.begin(), file.begin() + 82);
  Bytes buffer = header;
  auto count = static_cast<std::int32_t>(buffer.size());
  std::array<char, container::kNameBufferSize> name{};
  std::int32_t userLength = 0;
  container::TagRecord tag;
  ASSERT_EQ(container::readHeader(testsupport::engine(), nullptr, buffer.data(), count, name.data(),
                                  nullptr, 0, userLength, tag),
            ResultCode::kOk);
  ASSERT_EQ(count, 0);
  std::int32_t inputLength = 0;
  std::uint8_t* output = nullptr;
  std::int32_t outputLength = kOutputRequest;
  EXPECT_EQ(bb_data(testsupport::engine(), buffer.data(), inputLength, output, outputLength),
            ResultCode::kInputTooShort);
  EXPECT_EQ(inputLength, 0);
  EXPECT_EQ(outputLength, kOutputRequest);
}

TEST_F(RecordFraming, PackingRefusesAnItemThatDoesNotFitAnOffer) {
  settings::applySizeSet(testsupport::settings(),
                         1);  // offers of at most 256 bytes, the prefix included
  ASSERT_FALSE(startPacking('C', 'R', 496).empty());

  const Bytes fits(252, 'f');
  std::int32_t inputLength = 252;
  std::uint8_t* output = nullptr;
  std::int32_t outputLength = kOutputRequest;
  ASSERT_EQ(bb_data(testsupport::engine(), fits.data(), inputLength, output, outputLength),
            ResultCode::kOk);
  EXPECT_EQ(inputLength, kTakenMarker);

  const Bytes tooLong(253, 't');
  inputLength = 253;
  outputLength = kOutputRequest;
  EXPECT_EQ(bb_data(testsupport::engine(), tooLong.data(), inputLength, output, outputLength),
            ResultCode::kInputTooLong);
  EXPECT_EQ(inputLength, 253);
  EXPECT_EQ(outputLength, kOutputRequest);
  EXPECT_EQ(testsupport::engine().engineBuffers().puff1,
            nullptr);  // a failure ends the run's buffer set
}

TEST_F(RecordFraming, TracesEachCallWithItsLengths) {
  ASSERT_FALSE(startPacking().empty());
  testsupport::settings().traceLevel = 1;
  testsupport::MessageCapture capture;
  const Bytes item = {2, 'a', 'b', 'c', 'd'};
  std::int32_t inputLength = 5;
  std::uint8_t* output = nullptr;
  std::int32_t outputLength = kOutputRequest;
  ASSERT_EQ(bb_data(testsupport::engine(), item.data(), inputLength, output, outputLength),
            ResultCode::kOk);
  const std::string text = capture.text();
  EXPECT_EQ(text.rfind("bb_data-anf einl=5 ausl=-1\n", 0), 0U) << text;
  const std::string last = "bb_data-end einl=-1 ausl=-1\n";
  ASSERT_GE(text.size(), last.size());
  EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
}

}  // namespace
