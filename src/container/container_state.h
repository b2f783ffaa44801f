// The container state of one job, through which the header operations tell the layers below
// how this run's data is treated, the format version record and the key normalisation.
#pragma once

#include <array>
#include <cstdint>

namespace container {

inline constexpr std::size_t kFixedHeaderSize = 76;  // magic 32 + version 16 + lengths and tag 28
inline constexpr std::size_t kMaxKeyLength = 56;     // Blowfish takes at most 448 key bits
inline constexpr std::size_t kMinKeyLength = 4;

struct FormatVersion {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t patch = 0;
  std::uint32_t packed = 0;     // major * 65536 + minor * 256 + patch; compare by this
  std::array<char, 16> text{};  // "%d.%d.%d", zero-terminated
};

// Fills every field of a version from its three parts.
FormatVersion makeVersion(std::uint8_t major, std::uint8_t minor, std::uint8_t patch);

inline constexpr std::uint32_t kVersion100 = 0x010000;  // oldest version read
inline constexpr std::uint32_t kVersion104 = 0x010004;  // version written; newest read

// The version every header written here carries: kVersion104.
FormatVersion writtenFormatVersion();

// The closed letter sets of the format and of a run, each by its letters. A letter comes from a
// header or a caller, so a value outside the set can occur; static_cast keeps it, and every
// reader says what such a letter means where it reads one.

// The Mode letter: how a block's payload is made. The block engine compresses only with 'C',
// encrypts only with 'E' and does both with 'B' and with any letter it does not know.
enum class Mode : char {
  kCompress = 'C',
  kEncrypt = 'E',
  kBoth = 'B',
};
constexpr Mode modeOf(char letter) { return static_cast<Mode>(letter); }

// The Type letter: 'B' a byte stream; any other letter is read as a record stream.
enum class Type : char {
  kRecords = 'R',
  kBytes = 'B',
};
constexpr Type typeOf(char letter) { return static_cast<Type>(letter); }

// The direction of the block engine's run; the engine refuses any other value with 6.
enum class EngineDirection : char {
  kNone = 0,  // no header operation yet
  kPack = '1',
  kUnpack = '2',
};

// The letter a Mode, Type or EngineDirection is stored and traced as.
template <typename Letters>
constexpr char letterOf(Letters value) {
  return static_cast<char>(value);
}

struct ContainerState {
  EngineDirection direction = EngineDirection::kNone;       // set by the header operations
  Mode mode = modeOf(0);                                    // the Mode of the header
  std::array<std::uint8_t, kFixedHeaderSize> headerCopy{};  // fixed part last written/read
  std::array<std::uint8_t, kMaxKeyLength + 1> key{};        // normalised key, zero-terminated
  std::int32_t outputPieceSize = 0;                         // largest piece handed out when packing
  FormatVersion writtenVersion;
  FormatVersion readVersion;

  // Record hand-out state of bb_data: the pending decompressed block and the engine's
  // verdict on the input length from the call that produced it. No pending block while
  // pendingLength is 0.
  std::uint8_t* pendingBlock = nullptr;
  std::uint32_t pendingLength = 0;
  std::uint32_t pendingOffset = 0;
  std::int32_t pendingVerdict = 0;
};

inline constexpr std::size_t kHeaderTypeOffset = 60;  // Type byte of the fixed part

// Maps one key byte: 0x00 and 0x20..0x7E stay, every other byte becomes 0xFF.
std::uint8_t normaliseKeyByte(std::uint8_t byte);

// Copies `key` (length 4..56, checked by the caller) with its zero byte into the state's key
// field, every byte normalised.
void setNormalisedKey(ContainerState& state, const char* key, std::size_t length);

}  // namespace container
