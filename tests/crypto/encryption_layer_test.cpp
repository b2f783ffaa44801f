/*
 * Tests the layer that turns a buffer into an encrypted payload and back, through cryptBuffer and
 * through the stage functions. The fixture replaces the clock and the random generator, so the
 * same input, key and versions give the same payload and its contents can be predicted. Helpers
 * rebuild the payload length and both key strings from the format, which lets tests open or alter
 * single blocks with the cipher alone. Others cover full round trips, cut payloads, short output
 * buffers, older versions and the trace text. The clock and versions must be set before
 * encrypting, since they shape the layout.
 */
#include "crypto/encryption_layer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "container/container_state.h"
#include "crypto/blowfish.h"
#include "crypto/install_settings.h"
#include "platform/platform.h"
#include "settings/run_settings.h"
#include "support/program_state.h"

namespace crypto {
namespace {

using result::ResultCode;
using Bytes = std::vector<std::uint8_t>;

// The fixed clock and a generator whose every draw is known: draw i after seeding with s is
// (31 s + i) mod 32768.
std::int32_t gSeconds = 0;
// Has three effects on a payload: it sets the size g of the random groups, is added into the seed,
// and is part of the second key string.
std::int32_t gMillis = 0;
std::uint32_t gSeed = 0;
std::uint32_t gDraws = 0;
// Masking with 0x7FFF is the modulo by 32768. Seed 1 and draw 2 give 31 + 2 = 33.
std::int32_t expectedDraw(std::uint32_t seed, std::uint32_t i) {
  return static_cast<std::int32_t>((seed * 31U + i) & 0x7FFFU);
}

// Global because the stream callback that returns it is a lambda without captures.
std::FILE* gCapture = nullptr;

class EncryptionLayer : public testsupport::FreshProgramTest {
 protected:
  void SetUp() override {
    // The base set-up runs first, so the versions, clock and generator chosen below have the last
    // word.
    FreshProgramTest::SetUp();
    setVersions(1, 0, 4);
    gSeconds = 1700000000;
    gMillis = 5;  // g = 8, I = 160
    auto& p = platform::current();
    p.now = [](std::int32_t* s, std::int32_t* ms) {
      *s = gSeconds;
      *ms = gMillis;
    };
    // Seeding also restarts the draw count, so a second encryption in the same test starts again
    // at draw 0.
    p.seedRandom = [](std::uint32_t seed) {
      gSeed = seed;
      gDraws = 0;
    };
    p.nextRandom = [] { return expectedDraw(gSeed, gDraws++); };
  }

  static void setVersions(std::uint8_t major, std::uint8_t minor, std::uint8_t patch) {
    testsupport::containerState().writtenVersion = container::makeVersion(major, minor, patch);
    testsupport::containerState().readVersion = container::makeVersion(major, minor, patch);
  }
};

// The key is built inside the shared container state but returned by value, so a test can hold
// several keys although each call replaces the one in the state.
NormalisedKey keyOf(const std::string& raw) {
  container::setNormalisedKey(testsupport::containerState(), raw.data(), raw.size());
  return testsupport::containerState().key;
}

// Text never puts a value 0..8 into the first four bytes of a block, so a payload cut at a
// block boundary cannot pass its block before the cut off as the last block.
Bytes textData(std::size_t n) {
  // The text depends on n only through its length: a shorter result is always the beginning of a
  // longer one.
  std::string text;
  for (int line = 0; text.size() < n; ++line) {
    text += "line " + std::to_string(line) + " of the sample text, with some words\n";
  }
  return Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

// The length of `count` cipher blocks.
constexpr std::size_t blocks(std::size_t count) { return 8 * count; }

struct Outcome {
  ResultCode rc;
  Bytes out;
};

Outcome crypt(char direction, const Bytes& input, const NormalisedKey& key, std::size_t capacity) {
  Bytes out(capacity, 0xCC);
  // A start value above every capacity used here. If cryptBuffer left the length unset, even on
  // failure, the check below would fail.
  std::uint32_t length = 0xDEAD;
  const ResultCode rc = cryptBuffer(testsupport::settings(), testsupport::containerState(), out,
                                    input, length, crypto::stageDirectionOf(direction), key);
  EXPECT_LE(length, capacity);
  // After this, out holds only the bytes reported as written, so tests can read its size as the
  // output length.
  out.resize(length);
  return {rc, out};
}

Outcome encrypt(const Bytes& input, const NormalisedKey& key) {
  // Twice the input plus 400 leaves room for header and random groups. Empty input with the
  // largest g, 18, already needs 8 * (15 + 18) = 264 bytes.
  return crypt('e', input, key, input.size() * 2 + 400);
}
Outcome decrypt(const Bytes& input, const NormalisedKey& key) {
  return crypt('d', input, key, input.size() + 8);
}

// The 15 fixed blocks are 12 random ones, the time, the key check and the last block. One random
// group precedes the data and another follows every full interval, even when no data comes after
// it. With g = 8 and interval 160, 20 bytes make 3 data blocks and 8 * (15 + 3 + 8) = 208 bytes,
// while 1280 bytes make exactly 160 and 8 * (15 + 160 + 16) = 1528.
std::size_t payloadLength(std::size_t n, std::size_t g, std::size_t interval) {
  const std::size_t d = (n + 7) / 8;
  return 8 * (15 + d + g * (1 + d / interval));
}

TEST_F(EncryptionLayer, PayloadLengthFollowsTheGroupLayoutAndRoundTrips) {
  struct Case {
    std::int32_t millis;
    std::size_t g;
    std::size_t n;
  };
  // g is millis % 16 + 3, written out by hand: 999 % 16 = 7 gives 10. Lengths sit on and around
  // the interval, which is 20 * g: with g = 18 it is 360 blocks, so 359 blocks just miss the
  // second group, while 360 blocks less 7 bytes still round up to 360 and get it.
  const Case cases[] = {
      {5, 8, 0},
      {5, 8, 1},
      {5, 8, 8},
      {5, 8, blocks(7)},
      {5, 8, blocks(160)},
      {5, 8, blocks(160) + 1},
      {5, 8, blocks(320)},
      {16, 3, blocks(60)},
      {16, 3, blocks(61)},
      {999, 10, blocks(200)},
      {15, 18, blocks(359)},
      {15, 18, blocks(360) - 7},
  };
  const NormalisedKey key = keyOf("secret");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "millis " << c.millis << " n " << c.n);
    gMillis = c.millis;
    const Bytes input = textData(c.n);
    const Outcome enc = encrypt(input, key);
    ASSERT_EQ(enc.rc, ResultCode::kOk);
    EXPECT_EQ(enc.out.size(), payloadLength(c.n, c.g, 20 * c.g));
    const Outcome dec = decrypt(enc.out, key);
    ASSERT_EQ(dec.rc, ResultCode::kOk);
    EXPECT_EQ(dec.out, input);
  }
}

// The first key string as the layout defines it: key, then the suffix, cut to 56, repeated.
Bytes keyString1For(const std::string& key) {
  // "secret" and the 8 suffix bytes make 14, repeated four times to 56. A 50-character key makes
  // 58, so the cut to 56 drops the last two suffix bytes before any repeating.
  std::string s = key + std::string(kKeySuffix, 8);
  s.resize(std::min<std::size_t>(s.size(), 56));
  std::string full;
  while (full.size() < 56) full += s;
  full.resize(56);
  return Bytes(full.begin(), full.end());
}

// The second key string: the first one with "seconds millis " written over its start.
Bytes keyString2For(const std::string& key, std::int32_t seconds, std::int32_t millis) {
  Bytes ks = keyString1For(key);
  // No terminator is copied. For 1700000000 and 5 the text is 13 bytes long, so bytes 13 to 55
  // still come from the first key string.
  const std::string timeText = std::to_string(seconds) + " " + std::to_string(millis) + " ";
  std::copy(timeText.begin(), timeText.end(), ks.begin());
  return ks;
}

// Reads a payload block by block with nothing but the cipher, as a reader built from the
// format alone would, and checks every block's plaintext.
TEST_F(EncryptionLayer, PayloadDecodesBlockByBlockFromTheFormatAlone) {
  gMillis = 37;  // g = 37 % 16 + 3 = 8, I = 160
  const std::uint32_t g = 8;
  const std::uint32_t interval = 160;
  // One full interval and three bytes more, so the payload holds a second random group and a
  // padded final data block.
  const Bytes input = textData(blocks(interval) + 3);
  const std::string key = "secret";
  const Outcome enc = encrypt(input, keyOf(key));
  ASSERT_EQ(enc.rc, ResultCode::kOk);
  const auto seed = static_cast<std::uint32_t>(gSeconds + gMillis);
  EXPECT_EQ(gSeed, seed);

  BlowfishSchedule s1;
  BlowfishSchedule s2;
  blowfishSetKey(s1, keyString1For(key));
  blowfishSetKey(s2, keyString2For(key, gSeconds, gMillis));

  std::size_t offset = 0;
  ChainValue chain;
  // Each call moves both offset and chain forward, so the order of the calls below is the order of
  // the blocks in the payload.
  auto next = [&](const BlowfishSchedule& s) {
    EXPECT_LE(offset + 8, enc.out.size());
    Block b = loadBlock(enc.out.data() + offset);
    offset += 8;
    decryptChained(s, b, chain);
    return b;
  };
  // Runs on through the header and both random groups without a reset, so the generator may be
  // seeded only once per payload.
  std::uint32_t draw = 0;
  auto expectRandom = [&](const Block& b) {
    EXPECT_EQ(b.left, static_cast<std::uint32_t>(expectedDraw(seed, draw)));
    EXPECT_EQ(b.right, static_cast<std::uint32_t>(expectedDraw(seed, draw + 1)));
    draw += 2;
  };

  for (int i = 0; i < 12; ++i) expectRandom(next(s1));
  // The time is stored under the first key because a reader needs it next: it gives the second key
  // string, and its milliseconds give g.
  const Block time = next(s1);
  EXPECT_EQ(time.left, static_cast<std::uint32_t>(gSeconds));
  EXPECT_EQ(time.right, static_cast<std::uint32_t>(gMillis));
  const Block check = next(s1);
  EXPECT_EQ(check.left, kKeyCheckWord1);
  EXPECT_EQ(check.right, kKeyCheckWord2);
  ASSERT_EQ(offset, 112U);

  // The data section starts from a zero chain again and does not continue from the header.
  chain = {};
  Bytes padded = input;
  // Zero bytes fill the final data block: 1283 bytes grow to 161 * 8 = 1288.
  padded.resize(blocks(interval + 1), 0);
  for (std::uint32_t i = 0; i < g; ++i) expectRandom(next(s2));
  for (std::uint32_t i = 0; i < interval; ++i) {
    const Block b = next(s2);
    EXPECT_EQ(b.left, loadBlock(padded.data() + blocks(i)).left) << "data block " << i;
    EXPECT_EQ(b.right, loadBlock(padded.data() + blocks(i)).right) << "data block " << i;
  }
  for (std::uint32_t i = 0; i < g; ++i) expectRandom(next(s2));
  const Block tail = next(s2);
  EXPECT_EQ(tail.left, loadBlock(padded.data() + blocks(interval)).left);
  EXPECT_EQ(tail.right, 0U);
  // Encryption puts the count of real bytes in the final data block, here 3, into both halves.
  const Block last = next(s2);
  EXPECT_EQ(last.left, 3U);
  EXPECT_EQ(last.right, 3U);
  EXPECT_EQ(offset, enc.out.size());
}

TEST_F(EncryptionLayer, KeyStringKeepsOnlyTheSuffixBytesThatFit) {
  struct Case {
    std::size_t keyLength;
    std::size_t suffixKept;
  };
  const Case cases[] = {{4, 8}, {48, 8}, {50, 6}, {56, 0}};
  const Bytes input = textData(100);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "key length " << c.keyLength);
    std::string key;
    // Cycles through the alphabet, so neighbouring key characters differ and a shifted or wrongly
    // cut key string would not match.
    for (std::size_t i = 0; i < c.keyLength; ++i) key += static_cast<char>('A' + i % 26);
    const Outcome enc = encrypt(input, keyOf(key));
    ASSERT_EQ(enc.rc, ResultCode::kOk);

    // The check block must decrypt under key + the kept suffix bytes (repeated to 56); for a
    // 56-character key that is the key alone, so the payload does not depend on the suffix.
    std::string expected = key + std::string(kKeySuffix, c.suffixKept);
    std::string ks1;
    while (ks1.size() < 56) ks1 += expected;
    ks1.resize(56);
    BlowfishSchedule s1;
    blowfishSetKey(s1, Bytes(ks1.begin(), ks1.end()));
    // A block's chain is just the ciphertext before it, so the check block at 104 can be opened
    // with the time block at 96, without decrypting the header from its start.
    ChainValue chain = loadBlock(enc.out.data() + 96);
    Block check = loadBlock(enc.out.data() + 104);
    decryptChained(s1, check, chain);
    EXPECT_EQ(check.left, kKeyCheckWord1);
    EXPECT_EQ(check.right, kKeyCheckWord2);

    const Outcome dec = decrypt(enc.out, keyOf(key));
    ASSERT_EQ(dec.rc, ResultCode::kOk);
    EXPECT_EQ(dec.out, input);
  }
}

TEST_F(EncryptionLayer, BytesOutsidePrintableAsciiAreTheSameKey) {
  const Bytes input = textData(50);
  // The escape ends at y, which is no hex digit. A letter from a to f in that place would be read
  // as part of the number.
  const Outcome withE4 = encrypt(input, keyOf("k\xE4y!"));
  const Outcome withFF = encrypt(input, keyOf("k\xFFy!"));
  const Outcome with7F = encrypt(input, keyOf("k\x7Fy!"));
  const Outcome printable = encrypt(input, keyOf("kay!"));
  ASSERT_EQ(withE4.rc, ResultCode::kOk);
  // Whole payloads can be compared because clock and draws are fixed; the key is the only thing
  // that differs between these calls.
  EXPECT_EQ(withE4.out, withFF.out);
  EXPECT_EQ(withE4.out, with7F.out);
  EXPECT_NE(withE4.out, printable.out);
  const Outcome dec = decrypt(withE4.out, keyOf("k\xFFy!"));
  ASSERT_EQ(dec.rc, ResultCode::kOk);
  EXPECT_EQ(dec.out, input);
}

TEST_F(EncryptionLayer, WrongKeyGives12AndWritesNothing) {
  const Outcome enc = encrypt(textData(300), keyOf("secret"));
  ASSERT_EQ(enc.rc, ResultCode::kOk);
  // One changed letter, one character more and a mere beginning of the key. The check block comes
  // before the data, so each must be refused with no output.
  for (const char* wrong : {"secreT", "secret!", "secr"}) {
    SCOPED_TRACE(wrong);
    const Outcome dec = decrypt(enc.out, keyOf(wrong));
    EXPECT_EQ(dec.rc, ResultCode::kKeyWrong);
    EXPECT_TRUE(dec.out.empty());
  }
}

TEST_F(EncryptionLayer, TruncatedOrOverlongPayloadGives10) {
  gMillis = 0;  // g = 3, I = 60: 62 data blocks carry a second random group
  const Bytes input = textData(blocks(61) + 5);
  const NormalisedKey key = keyOf("secret");
  const Outcome enc = encrypt(input, key);
  ASSERT_EQ(enc.rc, ResultCode::kOk);
  ASSERT_EQ(enc.out.size(), payloadLength(input.size(), 3, 60));
  // Covers every length from zero up, so cuts fall inside the header, the random groups, the data
  // and the last block, both within blocks and between them.
  for (std::size_t cut = 0; cut < enc.out.size(); ++cut) {
    const Bytes shortened(enc.out.begin(), enc.out.begin() + static_cast<std::ptrdiff_t>(cut));
    const Outcome dec = decrypt(shortened, key);
    ASSERT_EQ(dec.rc, ResultCode::kCryptReadError) << "payload cut to " << cut << " bytes";
  }
  // A partial block after the last block is as broken as one inside the payload.
  for (std::size_t extra = 1; extra < 8; ++extra) {
    Bytes longer = enc.out;
    longer.resize(longer.size() + extra, 0);
    EXPECT_EQ(decrypt(longer, key).rc, ResultCode::kCryptReadError) << extra << " extra bytes";
  }
}

// The last block's left word says how many bytes of the final data block are real.
TEST_F(EncryptionLayer, LastBlockCountMustLieInZeroToEight) {
  const std::string keyText = "secret";
  const NormalisedKey key = keyOf(keyText);
  const Bytes input = textData(blocks(4));
  const Outcome enc = encrypt(input, key);
  ASSERT_EQ(enc.rc, ResultCode::kOk);
  BlowfishSchedule s2;
  blowfishSetKey(s2, keyString2For(keyText, gSeconds, gMillis));

  struct Case {
    std::uint32_t count;
    ResultCode rc;
    std::size_t written;
  };
  // Four full data blocks give 32 bytes. The count replaces the 8 bytes of the fourth one: 0
  // leaves 24 and 5 leaves 29. With a count above 8 the 24 bytes before it are still reported, so
  // the final block must be held back until the count is known.
  const Case cases[] = {
      {0, ResultCode::kOk, 24},
      {5, ResultCode::kOk, 29},
      {8, ResultCode::kOk, 32},
      {9, ResultCode::kCryptReadError, 24},
      {0xFFFFFFFF, ResultCode::kCryptReadError, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "count " << c.count);
    Bytes forged = enc.out;
    const std::size_t lastOffset = forged.size() - 8;
    // The new last block has to be encrypted with the ciphertext block before it as chain, or it
    // would not decrypt to the chosen count.
    ChainValue chain = loadBlock(forged.data() + lastOffset - 8);
    Block last{c.count, 0x12345678};  // the right word is not looked at
    encryptChained(s2, last, chain);
    storeBlock(last, forged.data() + lastOffset);
    const Outcome dec = decrypt(forged, key);
    EXPECT_EQ(dec.rc, c.rc);
    ASSERT_EQ(dec.out.size(), c.written);
    EXPECT_TRUE(std::equal(dec.out.begin(), dec.out.end(), input.begin()));
  }
}

TEST_F(EncryptionLayer, FullOutputGives11WithTheWholeBlocksBeforeIt) {
  const NormalisedKey key = keyOf("secret");
  const Bytes input = textData(blocks(170) + 3);  // two random groups inside the data section
  const Outcome full = encrypt(input, key);
  ASSERT_EQ(full.rc, ResultCode::kOk);

  // 112 header bytes, 8 random blocks, 5 data blocks and 3 bytes make 219, so 27 whole blocks, 216
  // bytes, are expected.
  const std::size_t mid = 112 + 8 * 8 + 8 * 5 + 3;  // inside the first run of data blocks
  for (const std::size_t capacity : {full.out.size() - 1, mid, std::size_t{50}, std::size_t{0}}) {
    SCOPED_TRACE(::testing::Message() << "encrypt capacity " << capacity);
    const Outcome part = crypt('e', input, key, capacity);
    EXPECT_EQ(part.rc, ResultCode::kCryptWriteError);
    ASSERT_EQ(part.out.size(), capacity / 8 * 8);
    EXPECT_TRUE(std::equal(part.out.begin(), part.out.end(), full.out.begin()));
  }
  for (const std::size_t capacity :
       {input.size() - 1, input.size() - 3, std::size_t{8 * 3 + 5}, std::size_t{0}}) {
    SCOPED_TRACE(::testing::Message() << "decrypt capacity " << capacity);
    const Outcome part = crypt('d', full.out, key, capacity);
    EXPECT_EQ(part.rc, ResultCode::kCryptWriteError);
    ASSERT_EQ(part.out.size(), capacity / 8 * 8);
    EXPECT_TRUE(std::equal(part.out.begin(), part.out.end(), input.begin()));
  }
  // Exactly enough room succeeds in both directions.
  EXPECT_EQ(crypt('e', input, key, full.out.size()).rc, ResultCode::kOk);
  EXPECT_EQ(crypt('d', full.out, key, input.size()).out, input);
}

TEST_F(EncryptionLayer, OlderVersionsUseTheShortInterval) {
  gMillis = 0;  // g = 3: I = 6 before version 1.0.4, 60 from it on
  const NormalisedKey key = keyOf("secret");
  const Bytes input = textData(blocks(40));
  for (const std::uint8_t patch : {0, 3}) {
    SCOPED_TRACE(::testing::Message() << "version 1.0." << int{patch});
    setVersions(1, 0, patch);
    const Outcome enc = encrypt(input, key);
    ASSERT_EQ(enc.rc, ResultCode::kOk);
    // With interval 6 the 40 data blocks carry 1 + 40 / 6 = 7 groups, so 8 * (15 + 40 + 21) = 608
    // bytes. Interval 60 would give 464.
    EXPECT_EQ(enc.out.size(), payloadLength(input.size(), 3, 6));
    const Outcome dec = decrypt(enc.out, key);
    ASSERT_EQ(dec.rc, ResultCode::kOk);
    EXPECT_EQ(dec.out, input);

    // Only the version used for reading changes. The reader then expects no group within 40 blocks
    // and takes random blocks for data, so either an error or different output is accepted. The
    // next round sets both versions again.
    testsupport::containerState().readVersion = container::makeVersion(1, 0, 4);
    const Outcome longInterval = decrypt(enc.out, key);
    EXPECT_TRUE(longInterval.rc != ResultCode::kOk || longInterval.out != input);
  }
}

TEST_F(EncryptionLayer, EachMillisecondGivesAnotherPayload) {
  const NormalisedKey key = keyOf("secret");
  const Bytes input = textData(200);
  gMillis = 100;
  const Outcome first = encrypt(input, key);
  gMillis = 116;  // same g, so only the time stamp differs
  const Outcome second = encrypt(input, key);
  ASSERT_EQ(first.rc, ResultCode::kOk);
  ASSERT_EQ(second.rc, ResultCode::kOk);
  // Equal lengths rule out a different layout as the reason the payloads differ.
  ASSERT_EQ(first.out.size(), second.out.size());
  EXPECT_NE(first.out, second.out);
  // The clock still shows 116 while the first payload is read, so decryption must take the time
  // from the payload and not from the clock.
  for (const auto* payload : {&first.out, &second.out}) {
    const Outcome dec = decrypt(*payload, key);
    ASSERT_EQ(dec.rc, ResultCode::kOk);
    EXPECT_EQ(dec.out, input);
  }
}

TEST_F(EncryptionLayer, UnknownDirectionGives6) {
  // 1000 bytes are ample for 20 bytes of input, so the failure can only come from the direction.
  const Outcome out = crypt('x', textData(20), keyOf("secret"), 1000);
  EXPECT_EQ(out.rc, ResultCode::kWrongFunction);
  EXPECT_TRUE(out.out.empty());
}

std::string captureStages(std::uint8_t traceLevel, std::uint8_t keyTrace, const Bytes& input,
                          std::int32_t& encLength, std::int32_t& decLength,
                          const NormalisedKey& encKey, const NormalisedKey& decKey,
                          Bytes& payload) {
  char* text = nullptr;
  std::size_t size = 0;
  // open_memstream sets text and size reliably only once the stream is flushed or closed, so the
  // captured string is built after fclose.
  gCapture = open_memstream(&text, &size);
  platform::current().messageStream = [] { return gCapture; };
  testsupport::settings().traceLevel = traceLevel;
  testsupport::settings().keyTrace = keyTrace;
  payload.assign(1000, 0);
  EXPECT_EQ(encryptStage(testsupport::settings(), testsupport::containerState(), payload, input,
                         encLength, encKey),
            ResultCode::kOk);
  // Cut to the real length, because decryption takes the whole buffer as its input and the trace
  // reports that size.
  payload.resize(static_cast<std::size_t>(encLength));
  Bytes out(100);
  EXPECT_EQ(decryptStage(testsupport::settings(), testsupport::containerState(), out, payload,
                         decLength, decKey),
            ResultCode::kKeyWrong);
  std::fclose(gCapture);
  std::string captured(text, size);
  std::free(text);  // NOLINT(cppcoreguidelines-no-malloc): open_memstream allocated it
  return captured;
}

TEST_F(EncryptionLayer, StagesTraceTheirCallAndNeverTheKey) {
  const Bytes input = textData(20);
  const NormalisedKey key = keyOf("secret");
  const NormalisedKey wrong = keyOf("sesame");
  Bytes payload;
  // No stage reports a negative length on success, so -5 shows whether the value was written at
  // all.
  std::int32_t encLength = -5;
  std::int32_t decLength = -5;
  const std::string traced = captureStages(1, 1, input, encLength, decLength, key, wrong, payload);
  EXPECT_EQ(static_cast<std::size_t>(encLength), payloadLength(20, 8, 160));
  EXPECT_EQ(decLength, -5) << "a failed stage leaves the output length unset";
  // The whole text is compared, so any key material in the trace would fail the test. Decryption
  // prints KeyString1 only, as the wrong key ends it before the second key string is needed.
  const std::string expected =
      "KeyString1\nKeyString2\nencrypt  zlang=1000 slang=20 retlang=" + std::to_string(encLength) +
      " retcode=0\nKeyString1\ndecrypt  zlang=100 slang=" + std::to_string(encLength) +
      " retlang=0 retcode=12\n";
  EXPECT_EQ(traced, expected);

  // Reset so that the last check sees the length from the untraced run and not the one left by the
  // first.
  encLength = -5;
  EXPECT_EQ(captureStages(0, 0, input, encLength, decLength, key, wrong, payload), "");
  EXPECT_EQ(static_cast<std::size_t>(encLength), payloadLength(20, 8, 160));
}

}  // namespace
}  // namespace crypto
