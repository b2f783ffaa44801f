/*
 * Checks how a data block is cut into pieces with 16-byte headers and how a received byte stream
 * is put back together. Expected streams come from framePieces, so the joining tests don't depend
 * on emitPiece being right. The writing test drives emitPiece piece by piece over one buffer,
 * while the joining tests feed a Receiver, whose buffer and fill carry the state from one
 * joinPieces call to the next. Appending joins what has arrived, and taking then checks the
 * block's number and completeness.
 */
#include "pipeline/block_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "platform/platform.h"
#include "result/result_code.h"
#include "settings/run_settings.h"
#include "support/fake_clock.h"
#include "support/program_state.h"

namespace {

using pipeline::emitPiece;
using pipeline::joinPieces;
using pipeline::kPieceHeaderSize;
using result::ResultCode;
using Bytes = std::vector<std::uint8_t>;

// Far above the 5364 bytes of the longest stream joined here, so the length limit plays no part in
// tests that use it.
constexpr std::uint32_t kDefaultCapacity = 1843200;

// The mt19937 sequence is fixed by the standard, so a seed gives the same bytes on every run and a
// failure can be repeated.
Bytes randomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes data(size);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  return data;
}

void putWord(Bytes& out, std::uint32_t value) {
  std::uint8_t word[4];
  common::storeBe32(word, value);
  out.insert(out.end(), word, word + 4);
}

// The pieces of one block as the writing rule lays them out, built independently of emitPiece.
Bytes framePieces(std::uint32_t number, const Bytes& payload, std::uint32_t pieceSize) {
  const std::uint32_t room = pieceSize - kPieceHeaderSize;
  const auto length = static_cast<std::uint32_t>(payload.size());
  Bytes out;
  std::uint32_t offset = 0;
  // The body runs before the test so that an empty payload still yields one piece, a bare header
  // with lengths 0.
  do {
    const std::uint32_t n = std::min(room, length - offset);
    putWord(out, number);
    putWord(out, length);
    putWord(out, n);
    putWord(out, offset + n);
    out.insert(out.end(), payload.begin() + offset, payload.begin() + offset + n);
    offset += n;
  } while (offset < length);
  return out;
}

Bytes pieceHeader(std::uint32_t number, std::uint32_t blockLength, std::uint32_t pieceLength,
                  std::uint32_t pieceEnd) {
  Bytes out;
  putWord(out, number);
  putWord(out, blockLength);
  putWord(out, pieceLength);
  putWord(out, pieceEnd);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// puff3 of the joiner with its fill, appended to the way the block engine does.
struct Receiver {
  explicit Receiver(std::uint32_t capacity) : buffer(capacity) {}

  // Appends, then joins without taking.
  ResultCode append(const std::uint8_t* bytes, std::size_t count) {
    // The buffer keeps its constructed size, so what a test appends has to fit behind fill.
    std::copy(bytes, bytes + count, buffer.begin() + fill);
    fill += static_cast<std::uint32_t>(count);
    std::uint32_t unused = 0;
    // The number 0 matches no block in these tests; the appends still expect kOk because the
    // number counts only when taking. joinPieces lowers fill by the bytes it removes.
    return joinPieces(testsupport::settings(), buffer, 0, fill, 0, false, unused);
  }
  ResultCode append(const Bytes& bytes) { return append(bytes.data(), bytes.size()); }
  ResultCode take(std::uint32_t number, std::uint32_t& blockSize) {
    return joinPieces(testsupport::settings(), buffer, 0, fill, number, true, blockSize);
  }
  Bytes slice(std::size_t from, std::size_t count) const {
    return Bytes(buffer.data() + from, buffer.data() + from + count);
  }

  Bytes buffer;
  std::uint32_t fill = 0;
};

class BlockFrame : public testsupport::FreshProgramTest {};

struct WritingCase {
  std::int32_t pieceSize;
  std::uint32_t payloadLength;
  // Payload bytes expected in the successive pieces, headers not counted.
  std::vector<std::uint32_t> pieceLengths;
};

TEST_F(BlockFrame, WritingRuleCutsFullPiecesAndOneRestInPlace) {
  // A size of 2028 leaves 2012 payload bytes, so 2012 fits exactly, 2013 spills one byte and 5000
  // leaves 976. A size of 256 leaves 240, and 481 is 240 + 240 + 1.
  const WritingCase cases[] = {
      {2028, 2012, {2012}},      {2028, 2013, {2012, 1}}, {2028, 5000, {2012, 2012, 976}},
      {256, 481, {240, 240, 1}}, {2028, 0, {0}},
  };
  // Four different bytes, so a swapped byte order would show in the header.
  constexpr std::uint32_t kBlockNumber = 0x01020304;
  for (const auto& c : cases) {
    SCOPED_TRACE("S=" + std::to_string(c.pieceSize) + " L=" + std::to_string(c.payloadLength));
    const Bytes payload = randomBytes(c.payloadLength, c.payloadLength);
    // The payload starts 16 bytes in, which leaves room for the first header in front of it.
    Bytes puff3(kPieceHeaderSize + c.payloadLength + 64);
    std::copy(payload.begin(), payload.end(), puff3.begin() + kPieceHeaderSize);
    pipeline::PieceCursor cursor{0, c.payloadLength};
    // Counts the header gap too, so an empty payload starts at 16 rather than 0 and still gets its
    // one piece.
    std::uint32_t fill = kPieceHeaderSize + c.payloadLength;

    std::uint32_t end = 0;
    for (std::size_t i = 0; i < c.pieceLengths.size(); ++i) {
      const std::uint32_t n = c.pieceLengths[i];
      ASSERT_NE(fill, 0U) << "the block ended before piece " << i;
      const auto piece = emitPiece(puff3, c.pieceSize, kBlockNumber, cursor, fill);
      // In place: the header sits over the last 16 payload bytes of the previous piece.
      EXPECT_EQ(piece.data(), puff3.data() + end);
      ASSERT_EQ(piece.size(), n + kPieceHeaderSize);
      EXPECT_EQ(Bytes(piece.begin(), piece.begin() + 16),
                pieceHeader(kBlockNumber, c.payloadLength, n, end + n));
      // Has to be compared before the next emitPiece call, whose header overwrites the end of this
      // piece; the separate payload copy stays intact for that.
      EXPECT_EQ(Bytes(piece.begin() + 16, piece.end()),
                Bytes(payload.begin() + end, payload.begin() + end + n));
      end += n;
      EXPECT_EQ(cursor.readOffset, end);
    }
    // A fill of 0 after the last piece tells the caller that the block is finished.
    EXPECT_EQ(fill, 0U);
    EXPECT_EQ(cursor.payloadLength, 0U);
  }
}

TEST_F(BlockFrame, JoinFollowsAnySlicingOfTheStream) {
  const Bytes payload = randomBytes(5000, 7);
  const Bytes block1 = framePieces(1, payload, 2028);  // pieces of 2028, 2028 and 992
  const Bytes block2 = framePieces(2, randomBytes(300, 8), 2028);
  const Bytes stream = concat({block1, block2});
  const std::size_t laterPieceStarts[] = {2028, 4056};
  for (const std::size_t sliceSize : {1, 7, 256, 2028, 5348}) {
    SCOPED_TRACE("slice " + std::to_string(sliceSize));
    Receiver r(kDefaultCapacity);
    for (std::size_t at = 0; at < stream.size(); at += sliceSize) {
      const std::size_t count = std::min(sliceSize, stream.size() - at);
      ASSERT_EQ(r.append(stream.data() + at, count), ResultCode::kOk);
      // A later piece of block 1 is joined as soon as its last byte is there, not before.
      const std::size_t received = at + count;
      std::size_t joinedPieces = 0;
      for (const std::size_t start : laterPieceStarts) {
        const std::size_t pieceEnd = std::min(start + 2028, block1.size());
        if (received >= pieceEnd) ++joinedPieces;
      }
      // Each join drops one 16-byte header. With slices of 7, fill is 4053 after 4053 bytes, but
      // 4044 after 4060, because the second piece was complete at 4056.
      ASSERT_EQ(r.fill, received - 16 * joinedPieces) << "after " << received << " bytes";
    }
    std::uint32_t blockSize = 0;
    ASSERT_EQ(r.take(1, blockSize), ResultCode::kOk);
    EXPECT_EQ(blockSize, 5016U);
    // The joined header's piece length has grown to 5000, while its end offset is still the 2012
    // of the first piece.
    EXPECT_EQ(r.slice(0, 16), pieceHeader(1, 5000, 5000, 2012));
    EXPECT_EQ(r.slice(16, 5000), payload);
    EXPECT_EQ(r.slice(5016, block2.size()), block2);  // the other block keeps its header
  }
}

TEST_F(BlockFrame, JoinTracesEachJoinedPiece) {
  testsupport::settings().traceLevel = 1;
  const Bytes block1 = framePieces(1, randomBytes(5000, 3), 2028);
  const Bytes block2 = framePieces(2, randomBytes(100, 4), 2028);  // 116 bytes
  Receiver r(kDefaultCapacity);
  testsupport::MessageCapture capture;
  ASSERT_EQ(r.append(concat({block1, block2})), ResultCode::kOk);
  // Fill starts at 5048 + 116 = 5164 and loses 16 per join; the last number counts the 0x15 bytes
  // dropped along with the header.
  EXPECT_EQ(capture.text(), "Teilblock raus 1 5148 0\nTeilblock raus 1 5132 0\n");
  EXPECT_EQ(r.fill, 5132U);
}

TEST_F(BlockFrame, ToleratesOne0x15InFrontOfAPieceOfTheSameBlockOnly) {
  testsupport::settings().traceLevel = 1;
  const Bytes payload = randomBytes(3000, 5);
  const Bytes block1 = framePieces(1, payload, 2028);  // pieces of 2028 and 1004
  const Bytes piece1(block1.begin(), block1.begin() + 2028);
  const Bytes piece2(block1.begin() + 2028, block1.end());
  const Bytes block2 = framePieces(2, randomBytes(40, 6), 2028);
  const Bytes nl{0x15};

  {
    SCOPED_TRACE("between two pieces of one block");
    Receiver r(kDefaultCapacity);
    testsupport::MessageCapture capture;
    ASSERT_EQ(r.append(concat({piece1, nl, piece2})), ResultCode::kOk);
    // 2028 + 1 + 1004 = 3033 bytes arrive, and the join removes 17 of them.
    EXPECT_EQ(capture.text(), "Teilblock raus 1 3016 1\n");
    std::uint32_t blockSize = 0;
    ASSERT_EQ(r.take(1, blockSize), ResultCode::kOk);
    EXPECT_EQ(r.slice(16, 3000), payload);
  }
  {
    SCOPED_TRACE("in front of another block's piece");
    Receiver r(kDefaultCapacity);
    ASSERT_EQ(r.append(concat({block1, nl, block2})), ResultCode::kOk);
    // Only the header inside block 1 is removed; the 0x15 stays in the buffer as received.
    EXPECT_EQ(r.fill, 3016U + 1 + block2.size());
    EXPECT_EQ(r.slice(3016, 1 + block2.size()), concat({nl, block2}));
  }
  {
    SCOPED_TRACE("two bytes 0x15");
    Receiver r(kDefaultCapacity);
    ASSERT_EQ(r.append(concat({piece1, nl, nl, piece2})), ResultCode::kOk);
    std::uint32_t blockSize = 0;
    // Appending still succeeds, but the second piece is not joined, so block 1 remains incomplete.
    EXPECT_EQ(r.take(1, blockSize), ResultCode::kInputTooShort);
  }
}

TEST_F(BlockFrame, TakingABlockChecksItsNumberAndCompleteness) {
  const Bytes block1 = framePieces(1, randomBytes(3000, 9), 2028);
  // Same seed as block 1, so the two differ only in the block number.
  const Bytes block2 = framePieces(2, randomBytes(3000, 9), 2028);
  struct Case {
    const char* name;
    Bytes received;
    std::uint32_t expectedNumber;
    ResultCode expected;
  };
  const Case cases[] = {
      {"complete", block1, 1, ResultCode::kOk},
      {"block number 2 first", block2, 1, ResultCode::kBlockCounterWrong},
      {"cut inside the last piece", Bytes(block1.begin(), block1.end() - 1), 1,
       ResultCode::kInputTooShort},
      {"cut inside the first piece", Bytes(block1.begin(), block1.begin() + 1000), 1,
       ResultCode::kInputTooShort},
      {"less than a header", Bytes(block1.begin(), block1.begin() + 15), 1,
       ResultCode::kInputTooShort},
      {"nothing", Bytes{}, 1, ResultCode::kInputTooShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r(kDefaultCapacity);
    ASSERT_EQ(r.append(c.received), ResultCode::kOk);  // incomplete is no error before taking
    std::uint32_t blockSize = 0;
    EXPECT_EQ(r.take(c.expectedNumber, blockSize), c.expected);
    if (c.expected == ResultCode::kOk) {
      EXPECT_EQ(blockSize, 3016U);
    }
  }
}

TEST_F(BlockFrame, LengthFieldsMustStayBelowTheCapacity) {
  testsupport::settings().traceLevel = 1;
  constexpr std::uint32_t kCapacity = 1844;  // K in the case names
  struct Case {
    const char* name;
    Bytes received;
    ResultCode expected;
    const char* traceText;
  };
  const Bytes first = concat({pieceHeader(1, 100, 10, 10), Bytes(10, 0xAA)});
  // A length plus its 16-byte header must stay below K = 1844: 1828 + 16 reaches it and is
  // refused. 0xFFFFFFF0 + 16 wraps to 0 in 32 bits, so comparing only that sum would accept it.
  // The first-piece cases send a bare header, so the error must come before any payload arrives.
  const Case cases[] = {
      {"block length K - 16", concat({pieceHeader(1, kCapacity - 16, 10, 10), Bytes(10)}),
       ResultCode::kDataBlockInconsistent, ""},
      {"block length wrapping 32 bits", concat({pieceHeader(1, 0xFFFFFFF0U, 10, 10), Bytes(10)}),
       ResultCode::kDataBlockInconsistent, ""},
      {"first piece length K - 16", pieceHeader(1, 100, kCapacity - 16, 100),
       ResultCode::kDataBlockInconsistent, ""},
      {"first piece length wrapping 32 bits", pieceHeader(1, 100, 0xFFFFFFF0U, 100),
       ResultCode::kDataBlockInconsistent, ""},
      {"later piece length K - 16",
       concat({first, pieceHeader(1, 100, kCapacity - 16, 100), Bytes(4)}),
       ResultCode::kDataBlockInconsistent, "Fehler Laengen 1\n"},
      {"later piece length wrapping 32 bits",
       concat({first, pieceHeader(1, 100, 0xFFFFFFF0U, 100), Bytes(4)}),
       ResultCode::kDataBlockInconsistent, "Fehler Laengen 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r(kCapacity);
    testsupport::MessageCapture capture;
    EXPECT_EQ(r.append(c.received), c.expected);
    EXPECT_EQ(capture.text(), c.traceText);
  }

  SCOPED_TRACE("block length K - 17 fills the buffer to K - 1 and is taken");
  Receiver r(kCapacity);
  // 1827 + 16 = 1843, the largest block this capacity accepts.
  ASSERT_EQ(r.append(concat({pieceHeader(1, kCapacity - 17, kCapacity - 17, kCapacity - 17),
                             Bytes(kCapacity - 17, 0x5A)})),
            ResultCode::kOk);
  std::uint32_t blockSize = 0;
  ASSERT_EQ(r.take(1, blockSize), ResultCode::kOk);
  EXPECT_EQ(blockSize, kCapacity - 1);
}

}  // namespace
