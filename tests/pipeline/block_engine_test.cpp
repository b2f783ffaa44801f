#include "pipeline/block_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "container/container_state.h"
#include "platform/platform.h"
#include "pool/pool.h"
#include "result/result_code.h"
#include "settings/run_settings.h"
#include "support/fake_clock.h"
#include "support/program_state.h"

namespace {

using pipeline::kEndOfData;
using pipeline::kEndOfInput;
using pipeline::kOutputRequest;
using pipeline::kTakenMarker;
using result::ResultCode;
using Bytes = std::vector<std::uint8_t>;
using Blocks = std::vector<Bytes>;

constexpr char kKey[] = "secret-key";

// Text-like records: words and numbers, line lengths spread over 1..maxLength.
std::vector<Bytes> textRecords(std::size_t count, std::size_t maxLength, std::uint32_t seed) {
  static const char* const kWords[] = {"Kunde",    "Meier", "Hauptstrasse", "80331", "Muenchen",
                                       "Rechnung", "4711",  "Betrag",       "EUR",   "Konto",
                                       ";",        " "};
  std::mt19937 random(seed);
  std::vector<Bytes> records;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t length = 1 + random() % maxLength;
    Bytes record;
    while (record.size() < length) {
      const char* word = kWords[random() % std::size(kWords)];
      record.insert(record.end(), word, word + std::strlen(word));
    }
    record.resize(length);
    records.push_back(record);
  }
  return records;
}

// Records of random bytes, which bzip2 cannot shrink.
std::vector<Bytes> randomRecords(std::size_t count, std::size_t maxLength, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<Bytes> records;
  for (std::size_t i = 0; i < count; ++i) {
    Bytes record(1 + random() % maxLength);
    for (auto& b : record) b = static_cast<std::uint8_t>(random());
    records.push_back(record);
  }
  return records;
}

// The blocks the engine must form: an offer is appended while strictly more room than its
// length is left, otherwise it starts the next block. Empty blocks unpack to nothing.
Blocks expectedBlocks(const std::vector<Bytes>& offers, std::uint32_t blockBufferSize) {
  Blocks blocks(1);
  for (const auto& offer : offers) {
    if (blockBufferSize - blocks.back().size() <= offer.size()) blocks.emplace_back();
    blocks.back().insert(blocks.back().end(), offer.begin(), offer.end());
  }
  if (blocks.back().empty()) blocks.pop_back();
  return blocks;
}

Bytes joined(const Blocks& blocks) {
  Bytes out;
  for (const auto& b : blocks) out.insert(out.end(), b.begin(), b.end());
  return out;
}

struct Piece {
  std::size_t offset;
  std::uint32_t number, blockLength, pieceLength, pieceEnd;
};

// Walks a data section by its piece headers.
std::vector<Piece> parsePieces(const Bytes& stream) {
  std::vector<Piece> pieces;
  for (std::size_t at = 0; at + 16 <= stream.size();) {
    const std::uint8_t* h = stream.data() + at;
    pieces.push_back({at, common::loadBe32(h), common::loadBe32(h + 4), common::loadBe32(h + 8),
                      common::loadBe32(h + 12)});
    at += 16 + pieces.back().pieceLength;
  }
  return pieces;
}

class BlockEngine : public testsupport::FreshProgramTest {
 protected:
  void useSizeSet(int n) {
    settings::applySizeSet(testsupport::settings(), n);
    // The piece size that the option parser gives each size set without -b.
    pieceSize_ = n == 1 ? 496 : 2028;
  }
  std::int32_t pieceSize() const { return pieceSize_; }

  void prepare(char direction, char mode, const char* key = kKey) const {
    auto& state = testsupport::containerState();
    state.direction = static_cast<container::EngineDirection>(direction);
    state.mode = container::modeOf(mode);
    state.outputPieceSize = pieceSize_;
    container::setNormalisedKey(testsupport::containerState(), key, std::strlen(key));
    state.writtenVersion = container::makeVersion(1, 0, 4);
    state.readVersion = container::makeVersion(1, 0, 4);
  }

  static ResultCode step(char direction, char mode, const std::uint8_t* input,
                         std::int32_t& inputLength, std::uint8_t*& output,
                         std::int32_t& outputLength) {
    return testsupport::engine().blockEngine(static_cast<container::EngineDirection>(direction),
                                             container::modeOf(mode), input, inputLength, output,
                                             outputLength, testsupport::containerState().key);
  }

  // Packs the offers following the calling protocol; `pieces` receives every handed-out piece.
  ResultCode pack(const std::vector<Bytes>& offers, char mode, Bytes& stream,
                  std::vector<std::size_t>* pieceSizes = nullptr) {
    prepare('1', mode);
    std::size_t next = 0;
    for (std::size_t guard = 0; guard < 50'000'000; ++guard) {
      const bool more = next < offers.size();
      std::int32_t inputLength =
          more ? static_cast<std::int32_t>(offers[next].size()) : kEndOfInput;
      std::uint8_t* output = nullptr;
      std::int32_t outputLength = kOutputRequest;
      const ResultCode rc =
          step('1', mode, more ? offers[next].data() : nullptr, inputLength, output, outputLength);
      if (rc != ResultCode::kOk) return rc;
      if (outputLength == kEndOfData) return ResultCode::kOk;
      if (outputLength > 0) {
        stream.insert(stream.end(), output, output + outputLength);
        if (pieceSizes != nullptr) pieceSizes->push_back(static_cast<std::size_t>(outputLength));
      }
      if (more && inputLength == kTakenMarker) ++next;
    }
    ADD_FAILURE() << "packing did not end";
    return ResultCode::kOk;
  }

  // Unpacks a data section offered in slices whose sizes `nextSlice` chooses.
  ResultCode unpack(const Bytes& stream, char mode, const std::function<std::size_t()>& nextSlice,
                    Blocks& blocks, const char* key = kKey) {
    prepare('2', mode, key);
    std::size_t at = 0;
    std::size_t slice = std::min(nextSlice(), stream.size());
    for (std::size_t guard = 0; guard < 50'000'000; ++guard) {
      const bool more = at < stream.size();
      std::int32_t inputLength = more ? static_cast<std::int32_t>(slice) : kEndOfInput;
      std::uint8_t* output = nullptr;
      std::int32_t outputLength = kOutputRequest;
      const ResultCode rc =
          step('2', mode, more ? stream.data() + at : nullptr, inputLength, output, outputLength);
      if (rc != ResultCode::kOk) return rc;
      if (outputLength == kEndOfData) return ResultCode::kOk;
      if (outputLength >= 0) blocks.emplace_back(output, output + outputLength);
      if (more && inputLength == kTakenMarker) {
        at += slice;
        slice = std::min(nextSlice(), stream.size() - at);
      }
    }
    ADD_FAILURE() << "unpacking did not end";
    return ResultCode::kOk;
  }

  static std::function<std::size_t()> fixedSlices(std::size_t size) {
    return [size] { return size; };
  }
  static std::function<std::size_t()> randomSlices(std::uint32_t seed) {
    auto random = std::make_shared<std::mt19937>(seed);
    const std::uint32_t limit = testsupport::settings().recordBufferSize;
    return [random, limit] { return 1 + (*random)() % limit; };
  }

  static bool keyWiped() {
    const auto& key = testsupport::containerState().key;
    return std::all_of(key.begin(), key.begin() + container::kMaxKeyLength,
                       [](std::uint8_t b) { return b == 0; });
  }

  std::int32_t pieceSize_ = 2028;
};

// Every test of this suite runs with the smallest size set and with the defaults.
class BlockEngineSizes : public BlockEngine, public testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    BlockEngine::SetUp();
    useSizeSet(GetParam());
  }
  static std::uint32_t recordBufferSize() { return testsupport::settings().recordBufferSize; }
  static std::uint32_t blockBufferSize() { return testsupport::settings().blockBufferSize; }
};

std::string sizeSetName(const testing::TestParamInfo<int>& param) {
  return "SizeSet" + std::to_string(param.param);
}
INSTANTIATE_TEST_SUITE_P(SizeSets, BlockEngineSizes, testing::Values(1, 4), sizeSetName);

TEST_P(BlockEngineSizes, EveryModeRoundTripsInRandomSlices) {
  // Enough records for many blocks at the small sizes and three blocks at the defaults.
  const std::size_t count = GetParam() == 1 ? 400 : 220;
  std::vector<Bytes> offers = textRecords(count, recordBufferSize(), 11);
  offers.emplace_back(recordBufferSize(), 'x');  // the longest offer
  const Blocks expected = expectedBlocks(offers, blockBufferSize());
  ASSERT_GE(expected.size(), 3U);

  // 'X' stands for any letter other than 'C' and 'E': it packs like 'B'.
  for (const char mode : {'C', 'E', 'B', 'X'}) {
    SCOPED_TRACE(std::string("mode ") + mode);
    Bytes stream;
    std::vector<std::size_t> pieceSizes;
    ASSERT_EQ(pack(offers, mode, stream, &pieceSizes), ResultCode::kOk);
    EXPECT_TRUE(keyWiped());
    EXPECT_EQ(testsupport::engine().engineBuffers().puff1, nullptr)
        << "the end of the data releases the buffers";

    // The pieces follow the writing rule: blocks numbered 1, 2, ... and every piece but a
    // block's last exactly the piece size.
    const auto pieces = parsePieces(stream);
    ASSERT_EQ(pieces.size(), pieceSizes.size());
    std::uint32_t number = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const auto& p = pieces[i];
      if (p.pieceEnd == p.pieceLength) ++number;
      ASSERT_EQ(p.number, number) << "piece " << i;
      ASSERT_EQ(pieceSizes[i], 16 + p.pieceLength);
      const bool last = p.pieceEnd == p.blockLength;
      ASSERT_TRUE(last ? pieceSizes[i] <= static_cast<std::size_t>(pieceSize())
                       : pieceSizes[i] == static_cast<std::size_t>(pieceSize()));
    }
    EXPECT_EQ(number, expected.size());

    Blocks blocks;
    ASSERT_EQ(unpack(stream, mode == 'X' ? 'B' : mode, randomSlices(GetParam()), blocks),
              ResultCode::kOk);
    EXPECT_TRUE(blocks == expected) << blocks.size() << " blocks, expected " << expected.size();
    EXPECT_EQ(testsupport::engine().engineBuffers().puff3, nullptr);
  }
}

TEST_P(BlockEngineSizes, SlicesOfEverySizeGiveBackTheSameBlocks) {
  // Small sizes: many blocks, every legal slice size. Defaults: one block of many pieces,
  // slices up to a few thousand bytes. Its bytes are random: 9 KB make five pieces, where text
  // took 140 KB for four, and the block is unpacked 2,500 times.
  const bool small = GetParam() == 1;
  const std::vector<Bytes> offers = small ? textRecords(60, 256, 5) : randomRecords(90, 200, 5);
  const Blocks expected = expectedBlocks(offers, blockBufferSize());
  Bytes stream;
  ASSERT_EQ(pack(offers, 'C', stream), ResultCode::kOk);
  ASSERT_GE(parsePieces(stream).size(), 4U);
  const std::size_t largest = small ? recordBufferSize() : 2500;
  for (std::size_t size = 1; size <= largest; ++size) {
    Blocks blocks;
    ASSERT_EQ(unpack(stream, 'C', fixedSlices(size), blocks), ResultCode::kOk) << size;
    ASSERT_TRUE(blocks == expected) << "slice size " << size;
  }
}

TEST_P(BlockEngineSizes, FullBlockPacksWhenTheNextOfferDoesNotFit) {
  // With the defaults 3999 offers of 256 bytes fill a block (1,023,744 of at most 1,023,999
  // bytes) and the 4000th starts block 2.
  const std::size_t perBlock = (blockBufferSize() - 1) / 256;
  if (GetParam() == 4) {
    ASSERT_EQ(perBlock, 3999U);
  }
  std::vector<Bytes> offers;
  for (std::size_t i = 0; i < perBlock + 2; ++i) offers.emplace_back(256, 'a' + i % 26);

  prepare('1', 'C');
  std::uint8_t* output = nullptr;
  for (std::size_t i = 0; i < perBlock; ++i) {
    std::int32_t inputLength = 256;
    std::int32_t outputLength = kOutputRequest;
    ASSERT_EQ(step('1', 'C', offers[i].data(), inputLength, output, outputLength), ResultCode::kOk);
    ASSERT_EQ(inputLength, kTakenMarker) << "offer " << i;
    ASSERT_EQ(outputLength, pipeline::kOutputRequest) << "offer " << i;
  }
  Bytes stream;
  std::int32_t inputLength = 256;
  std::int32_t outputLength = kOutputRequest;
  ASSERT_EQ(step('1', 'C', offers[perBlock].data(), inputLength, output, outputLength),
            ResultCode::kOk);
  EXPECT_EQ(inputLength, kTakenMarker) << "the offer that did not fit starts block 2";
  ASSERT_GT(outputLength, 16);
  EXPECT_EQ(common::loadBe32(output), 1U);
  stream.insert(stream.end(), output, output + outputLength);
  // While block 1's pieces go out, the next offer stays untaken, one piece per call.
  const std::uint32_t blockLength = common::loadBe32(output + 4);
  while (parsePieces(stream).back().pieceEnd < blockLength) {
    inputLength = 256;
    outputLength = kOutputRequest;
    ASSERT_EQ(step('1', 'C', offers[perBlock + 1].data(), inputLength, output, outputLength),
              ResultCode::kOk);
    ASSERT_EQ(inputLength, 256);
    ASSERT_GT(outputLength, 16);
    stream.insert(stream.end(), output, output + outputLength);
  }
  inputLength = 256;
  outputLength = kOutputRequest;
  ASSERT_EQ(step('1', 'C', offers[perBlock + 1].data(), inputLength, output, outputLength),
            ResultCode::kOk);
  EXPECT_EQ(inputLength, kTakenMarker);
  EXPECT_EQ(outputLength, pipeline::kOutputRequest);
  for (;;) {
    inputLength = kEndOfInput;
    outputLength = kOutputRequest;
    ASSERT_EQ(step('1', 'C', nullptr, inputLength, output, outputLength), ResultCode::kOk);
    ASSERT_EQ(inputLength, kEndOfInput);
    if (outputLength == kEndOfData) break;
    stream.insert(stream.end(), output, output + outputLength);
  }

  Blocks blocks;
  ASSERT_EQ(unpack(stream, 'C', randomSlices(3), blocks), ResultCode::kOk);
  ASSERT_EQ(blocks.size(), 2U);
  const auto split = offers.begin() + static_cast<std::ptrdiff_t>(perBlock);
  const std::vector<Bytes> first(offers.begin(), split);
  const std::vector<Bytes> second(split, offers.end());
  EXPECT_TRUE(blocks[0] == joined(first) && blocks[1] == joined(second));
}

TEST_P(BlockEngineSizes, EmptyInputPacksToOnePieceAndUnpacksToNothing) {
  for (const char mode : {'C', 'B'}) {
    SCOPED_TRACE(std::string("mode ") + mode);
    prepare('1', mode);
    std::int32_t inputLength = kEndOfInput;
    std::uint8_t* output = nullptr;
    std::int32_t outputLength = kOutputRequest;
    ASSERT_EQ(step('1', mode, nullptr, inputLength, output, outputLength), ResultCode::kOk);
    ASSERT_GT(outputLength, 16);
    EXPECT_EQ(inputLength, kEndOfInput);
    const Bytes piece(output, output + outputLength);
    EXPECT_EQ(common::loadBe32(piece.data() + 8), piece.size() - 16) << "a single piece";
    outputLength = kOutputRequest;
    ASSERT_EQ(step('1', mode, nullptr, inputLength, output, outputLength), ResultCode::kOk);
    EXPECT_EQ(outputLength, kEndOfData);

    prepare('2', mode);
    for (std::size_t at = 0; at < piece.size(); at += recordBufferSize()) {
      inputLength =
          static_cast<std::int32_t>(std::min<std::size_t>(recordBufferSize(), piece.size() - at));
      outputLength = kOutputRequest;
      ASSERT_EQ(step('2', mode, piece.data() + at, inputLength, output, outputLength),
                ResultCode::kOk);
      EXPECT_EQ(inputLength, kTakenMarker);
      EXPECT_EQ(outputLength, pipeline::kOutputRequest);
    }
    inputLength = kEndOfInput;
    outputLength = kOutputRequest;
    ASSERT_EQ(step('2', mode, nullptr, inputLength, output, outputLength), ResultCode::kOk);
    EXPECT_EQ(outputLength, kEndOfData) << "the end comes in the call that offers -2";
  }
}

TEST_P(BlockEngineSizes, OfferLengthsAndDirectionAreChecked) {
  const auto longest = static_cast<std::int32_t>(recordBufferSize());
  const Bytes data(static_cast<std::size_t>(longest) + 1, 'r');
  struct Case {
    char direction;
    std::int32_t inputLength;
    ResultCode expected;
  };
  const Case cases[] = {
      {'1', longest + 1, ResultCode::kInputTooLong}, {'2', longest + 1, ResultCode::kInputTooLong},
      {'1', 0, ResultCode::kInputTooShort},          {'2', 0, ResultCode::kInputTooShort},
      {'3', 5, ResultCode::kWrongFunction},          {'1', longest, ResultCode::kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("direction ") + c.direction + " length " +
                 std::to_string(c.inputLength));
    prepare(c.direction, 'B');
    ASSERT_EQ(testsupport::engine().setupBuffers(0), ResultCode::kOk);
    std::int32_t inputLength = c.inputLength;
    auto* const sentinel = reinterpret_cast<std::uint8_t*>(&inputLength);
    std::uint8_t* output = sentinel;
    std::int32_t outputLength = kOutputRequest;
    EXPECT_EQ(step(c.direction, 'B', data.data(), inputLength, output, outputLength), c.expected);
    if (c.expected == ResultCode::kOk) {
      EXPECT_EQ(inputLength, kTakenMarker);
      EXPECT_NE(testsupport::engine().engineBuffers().puff1, nullptr);
    } else {
      EXPECT_EQ(inputLength, c.inputLength) << "lengths stay as given on failure";
      EXPECT_EQ(output, sentinel);
      EXPECT_EQ(testsupport::engine().engineBuffers().puff1, nullptr)
          << "a failure releases the buffers";
      EXPECT_TRUE(keyWiped());
    }
    testsupport::engine().reset();
  }
}

TEST_P(BlockEngineSizes, WrongKeyFailsAfterTheFiveSecondPause) {
  const std::vector<Bytes> offers = textRecords(20, recordBufferSize(), 2);
  for (const char mode : {'E', 'B'}) {
    SCOPED_TRACE(std::string("mode ") + mode);
    testsupport::installFakeClock(1'700'000'000, 250);
    Bytes stream;
    ASSERT_EQ(pack(offers, mode, stream), ResultCode::kOk);
    Blocks blocks;
    ASSERT_EQ(unpack(stream, mode, randomSlices(1), blocks), ResultCode::kOk);
    EXPECT_EQ(testsupport::fakeClock().sleptMillis, 0) << "no pause with the right key";

    blocks.clear();
    EXPECT_EQ(unpack(stream, mode, randomSlices(1), blocks, "wrong-key"), ResultCode::kKeyWrong);
    EXPECT_TRUE(blocks.empty());
    // The pause lasts until the clock's seconds reach the start + 5: 4.75 s from .250.
    EXPECT_EQ(testsupport::fakeClock().sleptMillis, 4750);
    EXPECT_EQ(testsupport::engine().engineBuffers().puff1, nullptr);
    EXPECT_TRUE(keyWiped());
  }
}

TEST_P(BlockEngineSizes, DamagedDataSectionsGiveTheirCodes) {
  // Block 1 must have several pieces, and a second block must follow.
  const std::vector<Bytes> offers =
      GetParam() == 1 ? randomRecords(30, 256, 9) : textRecords(5000, 500, 9);
  const Blocks expected = expectedBlocks(offers, blockBufferSize());
  ASSERT_GE(expected.size(), 2U);
  Bytes stream;
  ASSERT_EQ(pack(offers, 'C', stream), ResultCode::kOk);
  const auto pieces = parsePieces(stream);
  ASSERT_GE(pieces.size(), 3U);
  ASSERT_EQ(pieces[1].number, 1U) << "block 1 needs two pieces";
  const std::size_t block2 = std::find_if(pieces.begin(), pieces.end(), [](const Piece& p) {
                               return p.number == 2;
                             })->offset;

  auto inserted = [&](std::size_t at) {
    Bytes s = stream;
    s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), 0x15);
    return s;
  };
  auto patched = [&](std::size_t at, std::uint32_t value) {
    Bytes s = stream;
    common::storeBe32(s.data() + at, value);
    return s;
  };
  struct Case {
    const char* name;
    Bytes stream;
    ResultCode expected;
  };
  const Case cases[] = {
      {"0x15 between two pieces of one block", inserted(pieces[1].offset), ResultCode::kOk},
      {"0x15 at the end of the data", inserted(stream.size()), ResultCode::kOk},
      // Not dropped: once block 1 is taken, the 0x15 leads the next header, whose block length
      // then reads as a huge number.
      {"0x15 in front of another block", inserted(block2), ResultCode::kDataBlockInconsistent},
      {"block number 2 first", patched(0, 2), ResultCode::kBlockCounterWrong},
      {"cut inside block 1",
       Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(pieces[1].offset) + 20),
       ResultCode::kInputTooShort},
      {"cut one byte short", Bytes(stream.begin(), stream.end() - 1), ResultCode::kInputTooShort},
      {"block length beyond the buffer", patched(4, testsupport::settings().cryptBufferSize - 16),
       ResultCode::kDataBlockInconsistent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Blocks blocks;
    ASSERT_EQ(unpack(c.stream, 'C', randomSlices(4), blocks), c.expected);
    if (c.expected == ResultCode::kOk) {
      EXPECT_TRUE(blocks == expected);
    } else {
      EXPECT_EQ(testsupport::engine().engineBuffers().puff3, nullptr);
    }
  }
}

TEST_F(BlockEngine, TracesNameEveryStepWithDumpsAtLevelTwo) {
  testsupport::settings().traceLevel = 2;
  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  Bytes stream;
  {
    testsupport::MessageCapture capture;
    ASSERT_EQ(pack({hello}, 'B', stream), ResultCode::kOk);
    const std::string text = capture.text();
    const std::regex expected(
        "puff1 neue daten vorn voll=0 ein=5\n68656C6C-6F\n"
        "compress both Laenge=5\n68656C6C-6F\n"
        "(.|\n)*encrypt both Laenge=([0-9]+)\n425A6839-(.|\n)*");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
  }
  {
    testsupport::MessageCapture capture;
    Blocks blocks;
    ASSERT_EQ(unpack(stream, 'B', fixedSlices(stream.size()), blocks), ResultCode::kOk);
    const std::string text = capture.text();
    const std::string payload = std::to_string(stream.size() - 16);
    const std::regex expected("puff3 neue daten vorn voll=0 ein=" + std::to_string(stream.size()) +
                              "\n(.|\n)*decrypt block=1 Laenge=" + payload +
                              "\n(.|\n)*extract block=1 Laenge=[0-9]+\n425A6839-(.|\n)*");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
    EXPECT_EQ(blocks, Blocks{hello});
  }
}

TEST_F(BlockEngine, TakingABlockMovesTheRestAndAppendsTheWaitingOffer) {
  useSizeSet(1);
  testsupport::settings().traceLevel = 1;
  const std::vector<Bytes> offers = textRecords(100, 256, 8);
  Bytes stream;
  ASSERT_EQ(pack(offers, 'C', stream), ResultCode::kOk);
  testsupport::MessageCapture capture;
  Blocks blocks;
  ASSERT_EQ(unpack(stream, 'C', fixedSlices(200), blocks), ResultCode::kOk);
  const std::string text = capture.text();
  // A block is taken when the offer no longer fits; what lies behind it moves to the front and
  // the waiting offer is appended behind that.
  const std::regex taken(
      "extract block=1 Laenge=[0-9]+\n(?:[^\n]*\n)*?"
      "nach shift links puff3 alt=([0-9]+) neu=([0-9]+)\n"
      "puff3 neue daten hint voll=([0-9]+) ein=200\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, taken)) << text;
  EXPECT_EQ(m[2].str(), m[3].str());
  EXPECT_GT(std::stol(m[1].str()) + 200,
            static_cast<long>(testsupport::settings().cryptBufferSize));
  EXPECT_EQ(blocks, expectedBlocks(offers, testsupport::settings().blockBufferSize));
}

// The puff3 and join lines of a Mode 'C' unpacking run at trace level 1, worked out from the piece
// layout of the data section and the slice sizes alone: the fill grows by each taken slice,
// shrinks by 16 for every later piece of the front block once it has arrived whole (joined
// after each append and when the block is taken), and loses the front block (its first header
// and whole payload) when a slice no longer fits or the input has ended. The slices are chosen
// here, 1..256 bytes at random, and now and then exactly the room left, which does not fit and
// then fills puff3 to the last byte behind the rest of the taken block.
std::string expectedPuff3Trace(const Bytes& stream, std::uint32_t capacity, std::uint32_t seed,
                               std::vector<std::size_t>& slices) {
  const std::vector<Piece> pieces = parsePieces(stream);
  std::size_t received = 0;   // bytes of the stream offered and taken
  std::size_t front = 0;      // index of the front block's first piece
  std::size_t nextPiece = 1;  // index of the front block's first piece not yet joined
  std::uint64_t fill = 0;
  std::string text;
  char line[96];
  auto join = [&] {
    while (front < pieces.size() && nextPiece < pieces.size() &&
           pieces[nextPiece].number == pieces[front].number &&
           pieces[nextPiece].offset + 16 + pieces[nextPiece].pieceLength <= received) {
      fill -= 16;
      ++nextPiece;
      std::snprintf(line, sizeof line, "Teilblock raus %u %llu 0\n", pieces[front].number,
                    static_cast<unsigned long long>(fill));
      text += line;
    }
  };
  auto append = [&](std::size_t n, const char* where) {
    std::snprintf(line, sizeof line, "puff3 neue daten %s voll=%llu ein=%zu\n", where,
                  static_cast<unsigned long long>(fill), n);
    text += line;
    fill += n;
    received += n;
    join();
  };
  auto take = [&] {
    join();
    const std::uint64_t blockSize = pieces[front].blockLength + 16;
    const std::uint64_t rest = fill - blockSize;
    std::size_t after = front;
    while (after < pieces.size() && pieces[after].number == pieces[front].number) ++after;
    const std::size_t restAt = after < pieces.size() ? pieces[after].offset : stream.size() - 1;
    if (rest == 1 && stream[restAt] == 0x15) {
      fill = 0;
    } else {
      if (rest > 0) {
        std::snprintf(line, sizeof line, "nach shift links puff3 alt=%llu neu=%llu\n",
                      static_cast<unsigned long long>(fill), static_cast<unsigned long long>(rest));
        text += line;
      }
      fill = rest;
    }
    front = after;
    nextPiece = after + 1;
  };
  std::mt19937 random(seed);
  while (received < stream.size()) {
    std::size_t n = 1 + random() % 256;
    if (capacity - fill <= 256 && random() % 2 == 0) n = capacity - fill;
    n = std::min(n, stream.size() - received);
    slices.push_back(n);
    if (capacity - fill > n) {
      append(n, "vorn");
      continue;
    }
    do take();  // one call per block until the waiting slice fits behind the rest
    while (capacity - fill <= n);
    append(n, "hint");
  }
  while (fill > 0) take();
  return text;
}

TEST_F(BlockEngine, TakenBlocksLeaveTheRestInPlaceUntilAnAppendNeedsTheRoom) {
  // Many small compressible blocks: puff3 holds several at once, so while the input lasts each
  // taken block is followed by an append that needs the room behind the rest, and after the end
  // of the input the remaining blocks are taken one after the other from further and further
  // into puff3. The trailing 0x15 is the lone byte left behind the last block. The smallest
  // piece size cuts each block into a few pieces, so the front block is joined after appends.
  useSizeSet(1);
  pieceSize_ = 256;
  const std::vector<Bytes> offers = textRecords(400, 256, 21);
  Bytes stream;
  ASSERT_EQ(pack(offers, 'C', stream), ResultCode::kOk);
  stream.push_back(0x15);
  std::vector<std::size_t> slices;
  const std::string expected =
      expectedPuff3Trace(stream, testsupport::settings().cryptBufferSize, 5, slices);
  testsupport::settings().traceLevel = 1;
  std::string text;
  Blocks blocks;
  {
    testsupport::MessageCapture capture;
    std::size_t next = 0;
    ASSERT_EQ(unpack(
                  stream, 'C', [&] { return next < slices.size() ? slices[next++] : 0; }, blocks),
              ResultCode::kOk);
    text = capture.text();
  }
  EXPECT_EQ(blocks, expectedBlocks(offers, testsupport::settings().blockBufferSize));

  std::string puff3Lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at) + 1;
    const std::string line = text.substr(at, end - at);
    if (line.rfind("puff3 neue daten", 0) == 0 || line.rfind("nach shift links", 0) == 0 ||
        line.rfind("Teilblock raus", 0) == 0) {
      puff3Lines += line;
    }
    at = end;
  }
  EXPECT_EQ(puff3Lines, expected);
  // Every path was taken several times: a block taken while an offer waits (which the offer
  // then fills up to the end of puff3, or which needs the rest moved down), and a block taken
  // after the end of the input with the rest left where it was.
  const std::regex waiting("nach shift links[^\n]*\npuff3 neue daten hint");
  const std::regex drained("nach shift links[^\n]*\n(?:Teilblock[^\n]*\n)*nach shift links");
  const auto count = [&](const std::regex& re) {
    return std::distance(std::sregex_iterator(expected.begin(), expected.end(), re),
                         std::sregex_iterator());
  };
  const std::regex filledUp("puff3 neue daten hint voll=([0-9]+) ein=([0-9]+)\n");
  long filledToTheEnd = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), filledUp);
       it != std::sregex_iterator(); ++it) {
    const std::string before = (*it).prefix().str();
    const std::size_t alt = before.rfind("alt=");
    if (alt != std::string::npos &&
        std::stol(before.substr(alt + 4)) + std::stol((*it)[2]) ==
            static_cast<long>(testsupport::settings().cryptBufferSize)) {
      ++filledToTheEnd;
    }
  }
  EXPECT_GE(filledToTheEnd, 2);
  EXPECT_GE(count(waiting), 5);
  EXPECT_GE(count(drained), 2);
}

TEST_F(BlockEngine, BuffersComeFromThePoolAndGoBackWithTheKeyWiped) {
  prepare('1', 'B');
  auto& state = testsupport::containerState();
  ASSERT_EQ(testsupport::engine().setupBuffers(120), ResultCode::kOk);
  const auto first = testsupport::engine().engineBuffers();
  for (auto* b : {first.puff1, first.puff2, first.puff3, first.recordBuffer, first.headerBuffer}) {
    EXPECT_NE(b, nullptr);
  }
  EXPECT_EQ(first.headerLength, 120);
  // The record buffer's last byte is writable: recordBufferSize + 16 bytes.
  first.recordBuffer[testsupport::settings().recordBufferSize + 15] = 1;

  state.pendingBlock = first.puff1;
  state.pendingLength = 10;
  ASSERT_EQ(testsupport::engine().setupBuffers(0), ResultCode::kOk);
  EXPECT_EQ(testsupport::engine().engineBuffers().puff1, first.puff1)
      << "an existing buffer set is kept";
  EXPECT_EQ(state.pendingLength, 0U) << "setup clears bb_data's pending block";

  state.pendingLength = 10;
  EXPECT_EQ(testsupport::engine().releaseBuffers(), ResultCode::kOk);
  EXPECT_EQ(testsupport::engine().releaseBuffers(), ResultCode::kOk)
      << "release may run any number of times";
  EXPECT_EQ(testsupport::engine().engineBuffers().puff1, nullptr);
  EXPECT_EQ(testsupport::engine().engineBuffers().headerBuffer, nullptr);
  EXPECT_EQ(state.pendingBlock, nullptr);
  EXPECT_EQ(state.pendingLength, 0U);
  EXPECT_TRUE(keyWiped());

  // Given back to the pool: the next run gets the same blocks again.
  ASSERT_EQ(testsupport::engine().setupBuffers(0), ResultCode::kOk);
  EXPECT_EQ(testsupport::engine().engineBuffers().puff3, first.puff3);
  EXPECT_EQ(testsupport::engine().engineBuffers().headerBuffer, nullptr)
      << "no header buffer without a length";
}

TEST_F(BlockEngine, BufferSetThatCannotBeCreatedGivesMemoryError) {
  prepare('1', 'C');
  testsupport::settings().recordBufferSize = 0x7FFFFFF8;  // its buffer exceeds what the pool serves
  EXPECT_EQ(testsupport::engine().setupBuffers(0), ResultCode::kBzMemError);
  EXPECT_EQ(testsupport::engine().engineBuffers().puff1, nullptr)
      << "a failed setup gives back what it obtained";
  EXPECT_EQ(testsupport::engine().engineBuffers().puff3, nullptr);
  std::int32_t inputLength = kEndOfInput;
  std::uint8_t* output = nullptr;
  std::int32_t outputLength = kOutputRequest;
  EXPECT_EQ(step('1', 'C', nullptr, inputLength, output, outputLength), ResultCode::kBzMemError);
  EXPECT_EQ(testsupport::engine().engineBuffers().puff1, nullptr) << "the buffers obtained go back";
}

TEST_F(BlockEngine, WaitSecondsSleepsUntilTheSecondsCountIsReached) {
  struct Case {
    std::int32_t startMillis;
    std::int32_t seconds;
    std::int64_t slept;
  };
  const Case cases[] = {{0, 5, 5000}, {999, 5, 4001}, {500, 1, 500}, {300, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + " s from ." + std::to_string(c.startMillis));
    testsupport::installFakeClock(1000, c.startMillis);
    pipeline::waitSeconds(c.seconds);
    EXPECT_EQ(testsupport::fakeClock().sleptMillis, c.slept);
    EXPECT_EQ(testsupport::fakeClock().sleepCalls > 0, c.slept > 0);
  }
}

// ---------------------------------------------------------------------------------------
// Block workers: the bytes of the engine without them, written by its writer thread, and the
// first failing block's code after exactly the blocks in front of it.

ResultCode collect(std::span<const std::uint8_t> bytes, void* context) {
  auto* out = static_cast<Bytes*>(context);  // only the writer thread appends, one at a time
  out->insert(out->end(), bytes.begin(), bytes.end());
  return ResultCode::kOk;
}

TEST_F(BlockEngine, WorkersWriteTheBytesOfTheEngineWithoutThem) {
  useSizeSet(2);  // many blocks, more than the ring of slots of 2 and 3 workers
  testsupport::installFakeClock(1'700'000'000, 250);
  const std::vector<Bytes> offers = textRecords(4000, 120, 21);
  const Blocks blocks = expectedBlocks(offers, testsupport::settings().blockBufferSize);
  ASSERT_GT(blocks.size(), 12U);
  for (const char mode : {'C', 'B'}) {
    SCOPED_TRACE(mode);
    Bytes reference;
    ASSERT_EQ(pack(offers, mode, reference), ResultCode::kOk);
    for (const std::uint8_t workers : {2, 3}) {
      SCOPED_TRACE(int{workers});
      testsupport::settings().workerCount = workers;
      Bytes written;
      Bytes handedOut;
      testsupport::engine().planWorkers(
          {container::EngineDirection::kPack, nullptr, nullptr, collect, &written});
      ASSERT_EQ(pack(offers, mode, handedOut), ResultCode::kOk);
      EXPECT_TRUE(handedOut.empty());
      EXPECT_TRUE(written == reference)
          << written.size() << " bytes instead of " << reference.size();
      EXPECT_TRUE(keyWiped());

      Bytes unpacked;
      Blocks none;
      testsupport::engine().planWorkers(
          {container::EngineDirection::kUnpack, nullptr, nullptr, collect, &unpacked});
      ASSERT_EQ(unpack(reference, mode, randomSlices(5), none), ResultCode::kOk);
      EXPECT_TRUE(none.empty());
      EXPECT_TRUE(unpacked == joined(blocks));
    }
    // One worker: the blocks come back whole through the protocol, on the driver's thread.
    testsupport::settings().workerCount = 1;
    Blocks whole;
    testsupport::engine().planWorkers(
        {container::EngineDirection::kUnpack, nullptr, nullptr, nullptr, nullptr});
    ASSERT_EQ(unpack(reference, mode, fixedSlices(256), whole), ResultCode::kOk);
    EXPECT_TRUE(whole == blocks);
  }
}

// Packing an input of known size starts no more workers than it can fill blocks: at the most
// 5 block bytes an input byte, and a block packed only when a record of up to
// recordBufferSize + 4 bytes no longer fits (991,222 bytes of the default 1,024,000).
TEST_F(BlockEngine, PackingStartsWorkersOnlyForAsManyBlocksAsTheInputCanFill) {
  struct Case {
    std::int64_t inputBytes;
    bool threaded;  // the engine writes through the workers' writer thread
  };
  const Case cases[] = {
      {0, false},       {30000, false}, {198243, false}, {198244, true},
      {10000000, true}, {-1, true},  // unknown size: the workers the settings ask for
  };
  testsupport::settings().workerCount = 8;
  Bytes written;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inputBytes);
    pipeline::WorkerPlan plan{container::EngineDirection::kPack, nullptr, nullptr, collect,
                              &written};
    plan.inputBytes = c.inputBytes;
    testsupport::engine().planWorkers(plan);
    EXPECT_EQ(testsupport::engine().engineWritesOutput(), c.threaded);
    EXPECT_EQ(testsupport::engine().releaseBuffers(), ResultCode::kOk);
  }
  // Unpacking does not know its block count from the packed size.
  pipeline::WorkerPlan plan{container::EngineDirection::kUnpack, nullptr, nullptr, collect,
                            &written};
  plan.inputBytes = 30000;
  testsupport::engine().planWorkers(plan);
  EXPECT_TRUE(testsupport::engine().engineWritesOutput());
  EXPECT_EQ(testsupport::engine().releaseBuffers(), ResultCode::kOk);
}

TEST_F(BlockEngine, WorkersStopAtTheFirstFailingBlockAfterTheBlocksInFront) {
  useSizeSet(2);
  const std::vector<Bytes> offers = textRecords(3000, 120, 22);
  const Blocks blocks = expectedBlocks(offers, testsupport::settings().blockBufferSize);
  Bytes stream;
  ASSERT_EQ(pack(offers, 'C', stream), ResultCode::kOk);
  const std::vector<Piece> pieces = parsePieces(stream);
  // A byte in the middle of the fifth block's bzip2 stream.
  const auto fifth =
      std::find_if(pieces.begin(), pieces.end(), [](const Piece& p) { return p.number == 5; });
  ASSERT_NE(fifth, pieces.end());
  stream[fifth->offset + 16 + fifth->pieceLength / 2] ^= 0x24;
  Blocks front;
  const ResultCode expected = unpack(stream, 'C', fixedSlices(256), front);
  ASSERT_NE(expected, ResultCode::kOk);
  ASSERT_EQ(front.size(), 4U);
  for (const std::uint8_t workers : {2, 8}) {
    SCOPED_TRACE(int{workers});
    testsupport::settings().workerCount = workers;
    Bytes written;
    Blocks none;
    testsupport::engine().planWorkers(
        {container::EngineDirection::kUnpack, nullptr, nullptr, collect, &written});
    EXPECT_EQ(unpack(stream, 'C', fixedSlices(256), none), expected);
    EXPECT_TRUE(written == joined(front));
    EXPECT_TRUE(keyWiped());
  }
}

}  // namespace
