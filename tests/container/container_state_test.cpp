/*
 * Pins down the state that one run of the container keeps: which key bytes survive normalisation,
 * how a key fills its fixed-size field, how three version parts turn into a number and a text, and
 * what a job reset leaves behind. The fixture reads the state through a reference to the shared
 * object, so changes made by the setters or by the job show up directly.
 */
#include "container/container_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/program_state.h"

namespace container {
namespace {

class ContainerStateTest : public testsupport::FreshProgramTest {
 protected:
  ContainerState& state = testsupport::containerState();
};

TEST_F(ContainerStateTest, KeyBytesOutsidePrintableAsciiBecomeFF) {
  struct Case {
    std::uint8_t in;
    std::uint8_t out;
  };
  // The pairs 0x1F/0x20 and 0x7E/0x7F sit on both sides of the printable range. Zero is the
  // exception below 0x20: it maps to itself, not to 0xFF.
  const Case cases[] = {
      {0x00, 0x00}, {0x01, 0xFF}, {0x1F, 0xFF}, {0x20, 0x20}, {'a', 'a'}, {0x7E, 0x7E},
      {0x7F, 0xFF}, {0x80, 0xFF}, {0xE4, 0xFF}, {0xFF, 0xFF}, {'Z', 'Z'},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normaliseKeyByte(c.in), c.out) << "byte " << int{c.in};
  }
}

TEST_F(ContainerStateTest, StoredKeyIsNormalisedAndZeroTerminated) {
  // The literal is split because a hex escape takes in as many hex digits as follow; "\x7Fa" would
  // be read as one escape.
  setNormalisedKey(state,
                   "k\x7F"
                   "a\xE4",
                   4);
  const auto& key = state.key;
  EXPECT_EQ(key[0], 'k');
  EXPECT_EQ(key[1], 0xFF);
  EXPECT_EQ(key[2], 'a');
  EXPECT_EQ(key[3], 0xFF);
  EXPECT_EQ(key[4], 0);

  // A 56-character key fills the field up to its zero byte.
  const std::string longest(kMaxKeyLength, 'x');
  setNormalisedKey(state, longest.data(), longest.size());
  for (std::size_t i = 0; i < kMaxKeyLength; ++i) ASSERT_EQ(key[i], 'x') << i;
  EXPECT_EQ(key[kMaxKeyLength], 0);

  // A shorter key afterwards leaves nothing of the longer one behind.
  setNormalisedKey(state, "abcd", 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.data())), "abcd");
  // The string comparison stops at the first zero byte, so the rest of the field needs its own
  // check.
  for (std::size_t i = 4; i < key.size(); ++i) ASSERT_EQ(key[i], 0) << i;
}

TEST_F(ContainerStateTest, VersionsPackAndPrint) {
  struct Case {
    std::uint8_t major, minor, patch;
    std::uint32_t packed;
    const char* text;
  };
  // The packed value is major * 65536 + minor * 256 + patch, so 2.1.0 gives 131072 + 256 = 131328.
  const Case cases[] = {
      {1, 0, 0, 65536, "1.0.0"},           {1, 0, 3, 65536 + 3, "1.0.3"},
      {1, 0, 4, 65536 + 4, "1.0.4"},       {1, 0, 5, 65536 + 5, "1.0.5"},
      {2, 1, 0, 2 * 65536 + 256, "2.1.0"}, {255, 255, 255, 0xFFFFFF, "255.255.255"},
  };
  for (const auto& c : cases) {
    const FormatVersion v = makeVersion(c.major, c.minor, c.patch);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.patch, c.patch);
    EXPECT_EQ(v.packed, c.packed);
    EXPECT_STREQ(v.text.data(), c.text);
  }
  EXPECT_EQ(makeVersion(1, 0, 0).packed, kVersion100);
  EXPECT_EQ(makeVersion(1, 0, 4).packed, kVersion104);
}

TEST_F(ContainerStateTest, AJobsResetClearsEveryField) {
  // The fields get non-zero values first; otherwise the zeros checked below would prove nothing
  // about the reset.
  state.direction = EngineDirection::kPack;
  state.mode = Mode::kBoth;
  state.headerCopy[kHeaderTypeOffset] = 'R';
  setNormalisedKey(state, "abcd", 4);
  state.outputPieceSize = 2028;
  state.writtenVersion = makeVersion(1, 0, 4);
  state.pendingLength = 7;
  testsupport::testJob().reset();
  EXPECT_EQ(letterOf(state.direction), 0);
  EXPECT_EQ(letterOf(state.mode), 0);
  EXPECT_EQ(state.headerCopy[kHeaderTypeOffset], 0);
  EXPECT_EQ(state.key[0], 0);
  EXPECT_EQ(state.outputPieceSize, 0);
  EXPECT_EQ(state.writtenVersion.packed, 0U);
  EXPECT_EQ(state.pendingLength, 0U);
}

}  // namespace
}  // namespace container
