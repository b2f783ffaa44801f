// The Blowfish block cipher (64-bit blocks, 16 rounds, keys of 1 to 56 bytes) with this
// system's own conventions around it: each block half is big-endian in memory, and runs of
// blocks are chained by adding the previous ciphertext modulo 2^32 per half (not by xor).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace crypto {

inline constexpr std::size_t kBlockSize = 8;        // bytes per cipher block
inline constexpr std::size_t kPArrayWords = 18;     // 16 rounds + 2 output whitening words
inline constexpr std::size_t kSBoxWords = 256;      // one word per byte value
inline constexpr std::size_t kMaxBlowfishKey = 56;  // 448 key bits

// P[0..17], then S-box 0..3: 1042 words in this order. A plain value owned by its builder.
struct BlowfishSchedule {
  std::array<std::uint32_t, kPArrayWords> p;
  std::array<std::array<std::uint32_t, kSBoxWords>, 4> s;
};
static_assert(sizeof(BlowfishSchedule) == std::size_t{18 + 4 * 256} * 4,
              "schedule is 1042 packed words");

// One 64-bit block; `left` holds bytes 0..3, `right` bytes 4..7, each most significant first.
struct Block {
  std::uint32_t left = 0;
  std::uint32_t right = 0;
};

// The previous ciphertext of a chained run; (0, 0) at the start of every run.
using ChainValue = Block;

// The published initial values (pi's fractional hex digits) before any key is mixed in.
const BlowfishSchedule& blowfishInitialSchedule();

// Fills `schedule` from the initial values and `key`; key bytes are unsigned and repeat
// cyclically over the 72 bytes the P-array needs. Requires: 1 <= key.size().
void blowfishSetKey(BlowfishSchedule& schedule, std::span<const std::uint8_t> key);

// Transform one block in place.
void blowfishEncrypt(const BlowfishSchedule& schedule, Block& block);
void blowfishDecrypt(const BlowfishSchedule& schedule, Block& block);

// Additive chaining: block := E(block + chain), chain := block.
void encryptChained(const BlowfishSchedule& schedule, Block& block, ChainValue& chain);
// block := D(block) - chain, chain := the incoming ciphertext.
void decryptChained(const BlowfishSchedule& schedule, Block& block, ChainValue& chain);

// Encrypts (with encryptChained) a block of two values of platform::current().nextRandom(),
// the first one the left word.
void encryptRandomBlock(const BlowfishSchedule& schedule, Block& block, ChainValue& chain);

// Whole runs of blocks in memory (big-endian halves), chained as above and continuing
// `chain`. `output` may be the same memory as `input`.
// Requires: input.size() is a multiple of 8 and output.size() >= input.size().
void encryptChainedRun(const BlowfishSchedule& schedule, std::span<const std::uint8_t> input,
                       std::span<std::uint8_t> output, ChainValue& chain);
void decryptChainedRun(const BlowfishSchedule& schedule, std::span<const std::uint8_t> input,
                       std::span<std::uint8_t> output, ChainValue& chain);

// Block <-> 8 bytes, big-endian halves.
Block loadBlock(const std::uint8_t* bytes);
void storeBlock(const Block& block, std::uint8_t* bytes);

// Reads the next block of `input` at `position`: takes n = min(8, size - position) bytes,
// pads them with zeros to 8, advances `position` by n and returns n. Returns 0 and changes
// nothing when position >= input.size(). The input's cursor is input.data() + position.
std::int16_t readBlock(Block& block, std::span<const std::uint8_t> input, std::uint32_t& position);

// Appends the first n (1..8) bytes of the block's big-endian form to `output` at `count`
// and advances `count`; returns n. Returns -1 and changes nothing when count + n exceeds
// output.size() (the capacity). The output's cursor is output.data() + count.
std::int16_t writeBlock(const Block& block, std::span<std::uint8_t> output, std::uint32_t& count,
                        std::uint32_t n);

}  // namespace crypto
