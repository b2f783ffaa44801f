/*
 * Tests the Blowfish cipher against results worked out apart from it: vectors read from a text
 * file, and digits of pi computed here in fixed point for the initial tables. Chaining and the run
 * functions are then compared with the same work done one block at a time. A key is first set into
 * a schedule, and a chain value is carried from call to call, so several tests compare the chain
 * left behind as well as the output bytes.
 */
#include "crypto/blowfish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes fromHex(const std::string& hex) {
  Bytes out;
  // Digits are taken in pairs, and a last digit without a partner is dropped: "ABC" gives the
  // single byte 0xAB. Writing the bound as i + 1 < size keeps it correct for empty text, where
  // size - 1 would wrap.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  // Empty text gives no parts and a trailing comma adds none, but "a,,b" gives three parts with an
  // empty one in the middle.
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  return parts;
}

// One line of the vector file. plain[i] and cipher[i] belong together, and the source line is kept
// so that a failure can name it.
struct Vector {
  std::string line;
  bool chained = false;
  Bytes key;
  std::vector<Bytes> plain;
  std::vector<Bytes> cipher;
};

std::vector<Vector> loadVectors() {
  std::ifstream file(KRVC_TEST_DATA "/blowfish_vectors.txt");
  std::vector<Vector> vectors;
  // A file that cannot be opened fails the first getline, so the result is an empty list and not
  // an error. The caller has to check for that.
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string kind;
    std::string key;
    std::string plain;
    std::string cipher;
    fields >> kind >> key >> plain >> cipher;
    Vector v;
    v.line = line;
    // Any kind other than "chain" is run as independent blocks.
    v.chained = kind == "chain";
    v.key = fromHex(key);
    for (const auto& p : splitCommas(plain)) v.plain.push_back(fromHex(p));
    for (const auto& c : splitCommas(cipher)) v.cipher.push_back(fromHex(c));
    vectors.push_back(v);
  }
  return vectors;
}

Bytes concat(const std::vector<Bytes>& blocks) {
  Bytes out;
  for (const auto& b : blocks) out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(Blowfish, ReproducesEveryReferenceVector) {
  const auto vectors = loadVectors();
  // Without this check a missing file would give a loop of no rounds and a passing test.
  ASSERT_FALSE(vectors.empty()) << "cannot read " KRVC_TEST_DATA "/blowfish_vectors.txt";
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.line);
    ASSERT_EQ(v.plain.size(), v.cipher.size());
    BlowfishSchedule schedule;
    blowfishSetKey(schedule, v.key);

    // One block at a time; a plain ecb line is a run of one block from a zero chain, since
    // adding zero changes nothing.
    ChainValue encryptChain;
    // Each direction needs its own chain, because both advance in the same round. By the time
    // block i is decrypted, the encrypting chain has already moved past it.
    ChainValue decryptChain;
    for (std::size_t i = 0; i < v.plain.size(); ++i) {
      Block block = loadBlock(v.plain[i].data());
      if (v.chained) {
        encryptChained(schedule, block, encryptChain);
      } else {
        blowfishEncrypt(schedule, block);
      }
      std::array<std::uint8_t, 8> bytes{};
      storeBlock(block, bytes.data());
      EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), v.cipher[i]) << "encrypting block " << i;

      // block now holds the ciphertext just produced, so this step undoes it and must give back
      // plain[i].
      if (v.chained) {
        decryptChained(schedule, block, decryptChain);
      } else {
        blowfishDecrypt(schedule, block);
      }
      storeBlock(block, bytes.data());
      EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), v.plain[i]) << "decrypting block " << i;
    }

    // The same through the run functions, in place for decryption.
    const Bytes plain = concat(v.plain);
    const Bytes cipher = concat(v.cipher);
    Bytes out(plain.size());
    ChainValue runChain;
    encryptChainedRun(schedule, plain, out, runChain);
    EXPECT_EQ(out, cipher);
    if (v.chained) {
      ChainValue back;
      // Source and target are the same buffer here, so the run must keep each ciphertext block for
      // the chain before it writes plaintext over it.
      decryptChainedRun(schedule, out, out, back);
      EXPECT_EQ(out, plain);
    }
  }
}

TEST(Blowfish, ChainingMakesEqualBlocksDifferAndUndoesExactly) {
  const Bytes key = {'k', 'e', 'y'};
  BlowfishSchedule schedule;
  blowfishSetKey(schedule, key);
  Bytes plain(std::size_t{8} * 7, 0x5A);  // seven equal blocks: odd count covers the unpaired tail
  Bytes cipher(plain.size());
  ChainValue chain;
  encryptChainedRun(schedule, plain, cipher, chain);
  // Neighbouring blocks are compared in pairs. Without chaining, the seven equal plaintext blocks
  // would give seven equal ciphertext blocks.
  for (std::size_t i = 1; i < 7; ++i) {
    EXPECT_NE(Bytes(cipher.begin() + 8 * (i - 1), cipher.begin() + 8 * i),
              Bytes(cipher.begin() + 8 * i, cipher.begin() + 8 * (i + 1)));
  }
  // Offset 48 is the start of the seventh block, 8 * 6. After a run the chain must equal the last
  // ciphertext block, which is what lets a later run carry on.
  EXPECT_EQ(chain.left, loadBlock(cipher.data() + 48).left);
  EXPECT_EQ(chain.right, loadBlock(cipher.data() + 48).right);

  // Chaining is by addition: the second block is E(M2 + C1), not E(M2 xor C1).
  Block first = loadBlock(cipher.data());
  Block expected = loadBlock(plain.data() + 8);
  // The halves are added separately, so no carry passes from one to the other.
  expected.left += first.left;
  expected.right += first.right;
  blowfishEncrypt(schedule, expected);
  EXPECT_EQ(expected.left, loadBlock(cipher.data() + 8).left);
  EXPECT_EQ(expected.right, loadBlock(cipher.data() + 8).right);

  // A run split anywhere continues through the chain value.
  Bytes back(plain.size());
  ChainValue dchain;
  // The first 24 bytes are three blocks. dchain then holds the third ciphertext block, which the
  // second call needs for block four.
  decryptChainedRun(schedule, std::span(cipher).first(24), back, dchain);
  decryptChainedRun(schedule, std::span(cipher).subspan(24), std::span(back).subspan(24), dchain);
  EXPECT_EQ(back, plain);
}

// Decrypting a run goes several blocks at a time with a tail block by block; every run length
// around those groups, in place and into another buffer, must equal the block-by-block result.
TEST(Blowfish, DecryptedRunsOfEveryLengthMatchBlockByBlock) {
  const Bytes key = {'l', 'a', 'n', 'e', 's'};
  BlowfishSchedule schedule;
  blowfishSetKey(schedule, key);
  // Zero blocks is included: the output stays empty and the chain must still equal its start
  // value.
  for (std::size_t blocks = 0; blocks <= 13; ++blocks) {
    Bytes cipher(8 * blocks);
    for (std::size_t i = 0; i < cipher.size(); ++i)
      cipher[i] = static_cast<std::uint8_t>(i * 37 + blocks);
    // The start chain is not zero, so a run that ignored it for its first block would give a wrong
    // result.
    const ChainValue start{0x01234567, 0x89ABCDEF};

    Bytes expected(cipher.size());
    ChainValue expectedChain = start;
    for (std::size_t i = 0; i < blocks; ++i) {
      Block block = loadBlock(cipher.data() + 8 * i);
      decryptChained(schedule, block, expectedChain);
      storeBlock(block, expected.data() + 8 * i);
    }

    Bytes separate(cipher.size());
    ChainValue separateChain = start;
    decryptChainedRun(schedule, cipher, separate, separateChain);
    EXPECT_EQ(separate, expected) << blocks << " blocks";

    Bytes inPlace = cipher;
    ChainValue inPlaceChain = start;
    decryptChainedRun(schedule, inPlace, inPlace, inPlaceChain);
    EXPECT_EQ(inPlace, expected) << blocks << " blocks in place";

    for (const ChainValue& chain : {separateChain, inPlaceChain}) {
      EXPECT_EQ(chain.left, expectedChain.left) << blocks << " blocks";
      EXPECT_EQ(chain.right, expectedChain.right) << blocks << " blocks";
    }
  }
}

// Pi to 1042 * 32 fractional bits by Machin's formula pi = 16 atan(1/5) - 4 atan(1/239), in
// fixed point with base 2^32 limbs: limb 0 is the integer part, then the fraction, then
// guard limbs that absorb the truncation of every division.
class FixedPoint {
 public:
  explicit FixedPoint(std::size_t limbs) : limb_(limbs, 0) {}
  static FixedPoint one(std::size_t limbs) {
    FixedPoint v(limbs);
    v.limb_[0] = 1;
    return v;
  }
  // Long division from the most significant limb down. The remainder is below d, so each quotient
  // fits in 32 bits; d must not be zero. Dividing one by 5 gives limb 0 = 0 with remainder 1, then
  // limb 1 = 2^32 / 5 = 858993459, again with remainder 1.
  void divide(std::uint32_t d) {
    std::uint64_t rem = 0;
    for (auto& l : limb_) {
      const std::uint64_t cur = (rem << 32) | l;
      l = static_cast<std::uint32_t>(cur / d);
      rem = cur % d;
    }
  }
  // Works from the least significant limb up. A carry out of limb 0 is dropped, so the product
  // must stay below 2^32.
  void multiply(std::uint32_t m) {
    std::uint64_t carry = 0;
    for (std::size_t i = limb_.size(); i-- > 0;) {
      const std::uint64_t cur = static_cast<std::uint64_t>(limb_[i]) * m + carry;
      limb_[i] = static_cast<std::uint32_t>(cur);
      carry = cur >> 32;
    }
  }
  void add(const FixedPoint& o) {
    std::uint64_t carry = 0;
    for (std::size_t i = limb_.size(); i-- > 0;) {
      const std::uint64_t cur = static_cast<std::uint64_t>(limb_[i]) + o.limb_[i] + carry;
      limb_[i] = static_cast<std::uint32_t>(cur);
      carry = cur >> 32;
    }
  }
  // Both numbers need the same limb count, and o must not be larger, since a borrow out of limb 0
  // is lost. For limbs 0 - 1, cur is -1, so 2^32 is added to give 4294967295 and 1 is borrowed
  // from the next limb.
  void subtract(const FixedPoint& o) {
    std::int64_t borrow = 0;
    for (std::size_t i = limb_.size(); i-- > 0;) {
      std::int64_t cur = static_cast<std::int64_t>(limb_[i]) - o.limb_[i] - borrow;
      borrow = cur < 0 ? 1 : 0;
      if (cur < 0) cur += std::int64_t{1} << 32;
      limb_[i] = static_cast<std::uint32_t>(cur);
    }
  }
  bool isZero() const {
    return std::ranges::all_of(limb_, [](std::uint32_t l) { return l == 0; });
  }
  std::uint32_t limb(std::size_t i) const { return limb_[i]; }

 private:
  std::vector<std::uint32_t> limb_;
};

// Sums 1/x - 1/(3x^3) + 1/(5x^5) and so on. x must be above 1, or power never reaches zero and the
// loop does not end; x * x must also fit in 32 bits, as 239 * 239 = 57121 does.
FixedPoint arctanOfInverse(std::uint32_t x, std::size_t limbs) {
  FixedPoint power = FixedPoint::one(limbs);  // 1 / x^(2k+1)
  power.divide(x);
  FixedPoint sum = power;
  for (std::uint32_t k = 1;; ++k) {
    power.divide(x * x);
    if (power.isZero()) break;
    // The division by 2k + 1 is made on a copy, because the next round needs the bare power.
    FixedPoint term = power;
    term.divide(2 * k + 1);
    if (k % 2 == 1) {
      sum.subtract(term);
    } else {
      sum.add(term);
    }
  }
  return sum;
}

TEST(Blowfish, InitialTablesAreTheHexDigitsOfPi) {
  constexpr std::size_t kWords = 18 + 4 * 256;
  // One integer limb, 1042 words to compare and 4 guard limbs make 1047.
  constexpr std::size_t kLimbs = 1 + kWords + 4;
  FixedPoint pi = arctanOfInverse(5, kLimbs);
  // Computes 4 * (4 atan(1/5) - atan(1/239)). The difference is about 0.785, so the unsigned
  // subtraction never goes below zero.
  pi.multiply(4);
  FixedPoint second = arctanOfInverse(239, kLimbs);
  pi.subtract(second);
  pi.multiply(4);
  ASSERT_EQ(pi.limb(0), 3U);

  const BlowfishSchedule& initial = blowfishInitialSchedule();
  for (std::size_t i = 0; i < kWords; ++i) {
    // The 18 words of p come first, then the four boxes in order: word 18 is s[0][0] and word 274
    // is s[1][0]. Limb 1 + i skips the integer part.
    const std::uint32_t word = i < 18 ? initial.p[i] : initial.s[(i - 18) / 256][(i - 18) % 256];
    ASSERT_EQ(word, pi.limb(1 + i)) << "word " << i;
  }
}

TEST(Blowfish, ReadBlockTakesBigEndianHalvesAndPadsTheTail) {
  const Bytes input = {0, 0, 0, 1, 0, 0, 0, 2, 0xAB, 0xCD, 0xEF};
  Block block;
  std::uint32_t position = 0;
  ASSERT_EQ(readBlock(block, input, position), 8);
  EXPECT_EQ(block.left, 1U);
  EXPECT_EQ(block.right, 2U);
  EXPECT_EQ(position, 8U);

  std::array<std::uint8_t, 8> stored{};
  storeBlock(block, stored.data());
  EXPECT_EQ(Bytes(stored.begin(), stored.end()), Bytes(input.begin(), input.begin() + 8));

  // The three bytes left fill the high end of the left half and zeros fill the rest. The result
  // counts the real bytes only, and position moves by that count, not by 8.
  ASSERT_EQ(readBlock(block, input, position), 3);
  EXPECT_EQ(block.left, 0xABCDEF00U);
  EXPECT_EQ(block.right, 0U);
  EXPECT_EQ(position, 11U);

  ASSERT_EQ(readBlock(block, input, position), 0);
  EXPECT_EQ(block.left, 0xABCDEF00U);
  EXPECT_EQ(position, 11U);

  // A position past the end must behave like the end itself. Unsigned 11 - 20 would otherwise look
  // like a huge remainder.
  std::uint32_t beyond = 20;
  EXPECT_EQ(readBlock(block, input, beyond), 0);
  EXPECT_EQ(beyond, 20U);
  EXPECT_EQ(block.left, 0xABCDEF00U);
}

TEST(Blowfish, WriteBlockAppendsOrRefusesWhole) {
  const Block block{0x01020304, 0x05060708};
  struct Case {
    std::uint32_t capacity;
    std::uint32_t startCount;
    std::uint32_t n;
    std::int16_t result;
  };
  const Case cases[] = {
      {5, 0, 8, -1}, {5, 0, 5, 5}, {8, 0, 8, 8}, {10, 3, 8, -1}, {11, 3, 8, 8}, {4, 4, 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "capacity " << c.capacity << " count " << c.startCount << " n " << c.n);
    // The 0xEE filling shows up any byte written by a refused call or outside the n bytes asked
    // for.
    Bytes out(c.capacity, 0xEE);
    std::uint32_t count = c.startCount;
    ASSERT_EQ(writeBlock(block, out, count, c.n), c.result);
    Bytes expected(c.capacity, 0xEE);
    if (c.result > 0) {
      for (std::uint32_t i = 0; i < c.n; ++i)
        expected[c.startCount + i] = static_cast<std::uint8_t>(i + 1);
      EXPECT_EQ(count, c.startCount + c.n);
    } else {
      EXPECT_EQ(count, c.startCount);
    }
    EXPECT_EQ(out, expected);
  }
}

TEST(Blowfish, RandomBlockIsTwoDrawsLeftFirstEncryptedChained) {
  // Static, so that the lambda can use it without a capture; the assignment below starts it afresh
  // on each run.
  static std::int32_t next;
  next = 100;
  platform::current().nextRandom = [] { return next++; };
  const Bytes key = {0x80, 0x7F, 0x00, 0xFF};
  BlowfishSchedule schedule;
  blowfishSetKey(schedule, key);

  ChainValue chain{7, 9};
  Block random;
  encryptRandomBlock(schedule, random, chain);
  platform::restoreDefaults();

  ChainValue expectedChain{7, 9};
  Block expected{100, 101};
  encryptChained(schedule, expected, expectedChain);
  EXPECT_EQ(random.left, expected.left);
  EXPECT_EQ(random.right, expected.right);
  EXPECT_EQ(chain.left, expected.left);
  EXPECT_EQ(chain.right, expected.right);
}

}  // namespace
}  // namespace crypto
