#include "crypto/encryption_layer.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <limits>

#include "crypto/blowfish.h"
#include "crypto/install_settings.h"
#include "platform/platform.h"
#include "settings/run_settings.h"
#include "trace/trace.h"

namespace crypto {
namespace {

constexpr std::size_t kKeyStringLength = 56;   // both key strings are always full Blowfish keys
constexpr std::uint32_t kPreambleBlocks = 12;  // random blocks (vsp) ahead of the time block
// vsp 12 blocks + time block (zeit) + key-check block (zahlen), all under the first key.
constexpr std::uint32_t kHeadBytes = (kPreambleBlocks + 2) * kBlockSize;
constexpr std::uint32_t kTimeOffset = kPreambleBlocks * kBlockSize;
constexpr std::uint32_t kCheckOffset = kTimeOffset + kBlockSize;
// Seconds as signed decimal (at most 11 characters), a blank, milliseconds (at most 5 as
// read back from 16 bits), a blank, and the terminating zero.
constexpr std::size_t kTimeTextSize = 11 + 1 + 5 + 1 + 1;

using KeyString = std::array<std::uint8_t, kKeyStringLength>;

// Everything derived from the key. It lives on the caller's stack for one call and is wiped
// before the call returns, whatever the outcome.
struct KeyMaterial {
  KeyString keyString1;
  KeyString keyString2;
  BlowfishSchedule schedule1;
  BlowfishSchedule schedule2;
};

// Volatile stores, so the compiler cannot drop the wipe as a dead store before the object
// goes out of scope.
struct WipeOnExit {
  KeyMaterial& material;
  ~WipeOnExit() {
    auto* bytes = reinterpret_cast<volatile std::uint8_t*>(&material);
    for (std::size_t i = 0; i < sizeof(KeyMaterial); ++i) bytes[i] = 0;
  }
};

// The key's characters (up to its zero byte) followed by the suffix, cut to 56 bytes, then
// repeated from the start until 56 bytes are filled.
void makeKeyString1(const NormalisedKey& key, KeyString& out) {
  std::size_t length = 0;
  while (length < container::kMaxKeyLength && key[length] != 0) {
    out[length] = key[length];
    ++length;
  }
  for (std::size_t i = 0; i < sizeof kKeySuffix - 1 && length < kKeyStringLength; ++i) {
    out[length++] = static_cast<std::uint8_t>(kKeySuffix[i]);
  }
  for (std::size_t i = length; i < kKeyStringLength; ++i) out[i] = out[i - length];
}

struct DataLayout {
  std::uint32_t groupSize;      // g: random blocks per group, 3..18
  std::uint32_t groupInterval;  // I: data blocks between two random groups
};

// Derives the second key from the time stamp ("%d %d " over the start of the first key
// string), builds its schedule and returns the data section's layout. The interval is
// 20 g from version 1.0.4 on and 2 g before.
DataLayout prepareSecondKey(const settings::RunSettings& settings, KeyMaterial& material,
                            std::int32_t seconds, std::uint32_t millis, std::uint32_t version) {
  std::array<char, kTimeTextSize> text{};
  const int length =
      std::snprintf(text.data(), text.size(), "%d %d ", seconds, static_cast<int>(millis));
  assert(length > 0 && static_cast<std::size_t>(length) < text.size());
  material.keyString2 = material.keyString1;
  for (int i = 0; i < length; ++i) material.keyString2[i] = static_cast<std::uint8_t>(text[i]);
  if (settings.keyTrace != 0) trace::trace(settings, "KeyString2\n");
  blowfishSetKey(material.schedule2, material.keyString2);

  const std::uint32_t g = millis % 16 + 3;
  return {g, version >= container::kVersion104 ? 20 * g : 2 * g};
}

// Writes one whole block; false when it does not fit.
bool putBlock(const Block& block, std::span<std::uint8_t> output, std::uint32_t& count) {
  return writeBlock(block, output, count, kBlockSize) > 0;
}

ResultCode encryptPayload(const settings::RunSettings& settings,
                          const container::ContainerState& state, KeyMaterial& material,
                          std::span<std::uint8_t> output, std::span<const std::uint8_t> input,
                          std::uint32_t& count, const BlockTime* stamp) {
  const auto& platform = platform::current();
  const BlockTime time = stamp != nullptr ? *stamp : readBlockTime();
  const std::int32_t seconds = time.seconds;
  // The clock promises 0..999; anything else would not survive the 16 bits read back.
  const std::uint32_t millis = static_cast<std::uint32_t>(time.millis) % 1000U;
  platform.seedRandom(static_cast<std::uint32_t>(seconds) + millis);
  const DataLayout layout =
      prepareSecondKey(settings, material, seconds, millis, state.writtenVersion.packed);
  const BlowfishSchedule& s1 = material.schedule1;
  const BlowfishSchedule& s2 = material.schedule2;

  ChainValue chain;
  Block block;
  for (std::uint32_t i = 0; i < kPreambleBlocks; ++i) {
    encryptRandomBlock(s1, block, chain);
    if (!putBlock(block, output, count)) return ResultCode::kCryptWriteError;
  }
  block = {static_cast<std::uint32_t>(seconds), millis};
  encryptChained(s1, block, chain);
  if (!putBlock(block, output, count)) return ResultCode::kCryptWriteError;
  block = {kKeyCheckWord1, kKeyCheckWord2};
  encryptChained(s1, block, chain);
  if (!putBlock(block, output, count)) return ResultCode::kCryptWriteError;

  // The data section is a second chained run under the second key: a random group, then
  // after every I-th data block another one, then the last block.
  chain = {};
  const auto length = static_cast<std::uint32_t>(input.size());
  std::uint32_t position = 0;
  std::uint32_t finalCount = 0;  // bytes in the final data block; 0 for an empty input
  for (;;) {
    for (std::uint32_t i = 0; i < layout.groupSize; ++i) {
      encryptRandomBlock(s2, block, chain);
      if (!putBlock(block, output, count)) return ResultCode::kCryptWriteError;
    }
    if (position >= length) break;

    // Up to I data blocks: the whole ones in one run straight into the output, a short tail
    // padded with zeros.
    const std::uint32_t whole = std::min(layout.groupInterval, (length - position) / 8);
    const std::uint32_t fits =
        std::min(whole, (static_cast<std::uint32_t>(output.size()) - count) / 8);
    encryptChainedRun(s2, input.subspan(position, fits * kBlockSize),
                      output.subspan(count, fits * kBlockSize), chain);
    position += fits * kBlockSize;
    count += fits * kBlockSize;
    if (fits < whole) return ResultCode::kCryptWriteError;
    if (whole > 0) finalCount = kBlockSize;
    std::uint32_t taken = whole;
    if (whole < layout.groupInterval && position < length) {
      finalCount = static_cast<std::uint32_t>(readBlock(block, input, position));
      encryptChained(s2, block, chain);
      if (!putBlock(block, output, count)) return ResultCode::kCryptWriteError;
      ++taken;
    }
    if (taken < layout.groupInterval) break;
  }
  block = {finalCount, finalCount};
  encryptChained(s2, block, chain);
  if (!putBlock(block, output, count)) return ResultCode::kCryptWriteError;
  return ResultCode::kOk;
}

// Decrypts the block at `index` of `blocks`. With additive chaining a block needs only its
// own ciphertext and the one before it.
Block decryptAt(const BlowfishSchedule& schedule, const std::uint8_t* blocks, std::uint32_t index) {
  assert(index >= 1);
  ChainValue chain = loadBlock(blocks + (index - 1) * kBlockSize);
  Block block = loadBlock(blocks + index * kBlockSize);
  decryptChained(schedule, block, chain);
  return block;
}

// The data section is read as if two blocks ahead: the block with no successor is the last
// block, and the one before it is written cut to the last block's count. The random blocks
// are never examined, so only the data blocks are decrypted, each from its predecessor's
// ciphertext; the outcome (what is written, which code, in which order) is that of reading
// the section block by block.
ResultCode decryptPayload(const settings::RunSettings& settings,
                          const container::ContainerState& state, KeyMaterial& material,
                          std::span<std::uint8_t> output, std::span<const std::uint8_t> input,
                          std::uint32_t& count) {
  if (input.size() < kHeadBytes) return ResultCode::kCryptReadError;
  const std::uint8_t* head = input.data();
  const Block time = decryptAt(material.schedule1, head, kTimeOffset / kBlockSize);
  const Block check = decryptAt(material.schedule1, head, kCheckOffset / kBlockSize);
  if (check.left != kKeyCheckWord1 || check.right != kKeyCheckWord2) {
    return ResultCode::kKeyWrong;
  }
  const DataLayout layout =
      prepareSecondKey(settings, material, static_cast<std::int32_t>(time.left),
                       time.right & 0xFFFFU, state.readVersion.packed);
  const BlowfishSchedule& s2 = material.schedule2;

  const std::uint8_t* data = head + kHeadBytes;
  const auto dataLength = static_cast<std::uint32_t>(input.size() - kHeadBytes);
  const std::uint32_t wholeBlocks = dataLength / kBlockSize;
  const bool partialBlock = dataLength % kBlockSize != 0;
  const std::uint32_t g = layout.groupSize;
  const std::uint32_t interval = layout.groupInterval;
  const std::uint32_t period = g + interval;
  const std::uint32_t tail = wholeBlocks % period;
  const std::uint32_t dataBlocks = wholeBlocks / period * interval + (tail > g ? tail - g : 0);
  if (dataBlocks == 0) return ResultCode::kCryptReadError;  // no first data block
  // Block index within the data section of data block j (0-based).
  const auto indexOf = [&](std::uint32_t j) { return j / interval * period + g + j % interval; };

  // All but the last two data blocks are written whole, before the end is reached.
  const std::uint32_t wholeOut = dataBlocks >= 2 ? dataBlocks - 2 : 0;
  const std::uint32_t room = (static_cast<std::uint32_t>(output.size()) - count) / 8;
  const std::uint32_t toWrite = std::min(wholeOut, room);
  for (std::uint32_t j = 0; j < toWrite;) {
    const std::uint32_t run = std::min(interval - j % interval, toWrite - j);
    const std::uint32_t index = indexOf(j);
    ChainValue chain = loadBlock(data + (index - 1) * kBlockSize);
    decryptChainedRun(s2, std::span(data + index * kBlockSize, run * kBlockSize),
                      output.subspan(count, run * kBlockSize), chain);
    count += run * kBlockSize;
    j += run;
  }
  if (toWrite < wholeOut) return ResultCode::kCryptWriteError;
  if (partialBlock) return ResultCode::kCryptReadError;

  const Block last = decryptAt(s2, data, indexOf(dataBlocks - 1));
  const Block lastData = dataBlocks >= 2 ? decryptAt(s2, data, indexOf(dataBlocks - 2)) : last;
  const auto finalCount = static_cast<std::int32_t>(last.left);
  if (finalCount < 0 || finalCount > static_cast<std::int32_t>(kBlockSize)) {
    return ResultCode::kCryptReadError;
  }
  if (finalCount > 0 &&
      writeBlock(lastData, output, count, static_cast<std::uint32_t>(finalCount)) < 0) {
    return ResultCode::kCryptWriteError;
  }
  return ResultCode::kOk;
}

ResultCode cryptWith(const settings::RunSettings& settings, const container::ContainerState& state,
                     std::span<std::uint8_t> output, std::span<const std::uint8_t> input,
                     std::uint32_t& outputLength, StageDirection direction,
                     const NormalisedKey& key, const BlockTime* stamp) {
  outputLength = 0;
  if (direction != StageDirection::kEncrypt && direction != StageDirection::kDecrypt) {
    return ResultCode::kWrongFunction;
  }
  // Lengths and counts are 32-bit throughout.
  assert(input.size() <= std::numeric_limits<std::uint32_t>::max());
  output =
      output.first(std::min<std::size_t>(output.size(), std::numeric_limits<std::uint32_t>::max()));

  KeyMaterial material;
  const WipeOnExit wipe{material};
  makeKeyString1(key, material.keyString1);
  if (settings.keyTrace != 0) trace::trace(settings, "KeyString1\n");
  blowfishSetKey(material.schedule1, material.keyString1);

  return direction == StageDirection::kEncrypt
             ? encryptPayload(settings, state, material, output, input, outputLength, stamp)
             : decryptPayload(settings, state, material, output, input, outputLength);
}

ResultCode runStage(const settings::RunSettings& settings, const container::ContainerState& state,
                    const char* name, StageDirection direction, std::span<std::uint8_t> output,
                    std::span<const std::uint8_t> input, std::int32_t& outputLength,
                    const NormalisedKey& key, const BlockTime* stamp = nullptr) {
  std::uint32_t written = 0;
  const ResultCode rc = cryptWith(settings, state, output, input, written, direction, key, stamp);
  if (settings.traceLevel >= 1) {
    trace::trace(settings, "%s  zlang=%ld slang=%ld retlang=%ld retcode=%d\n", name,
                 static_cast<long>(output.size()), static_cast<long>(input.size()),
                 static_cast<long>(written), static_cast<int>(result::toInt(rc)));
  }
  if (rc != ResultCode::kOk) return rc;
  outputLength = static_cast<std::int32_t>(written);
  return ResultCode::kOk;
}

}  // namespace

BlockTime readBlockTime() {
  BlockTime time;
  platform::current().now(&time.seconds, &time.millis);
  return time;
}

ResultCode cryptBuffer(const settings::RunSettings& settings,
                       const container::ContainerState& state, std::span<std::uint8_t> output,
                       std::span<const std::uint8_t> input, std::uint32_t& outputLength,
                       StageDirection direction, const NormalisedKey& key) {
  return cryptWith(settings, state, output, input, outputLength, direction, key, nullptr);
}

ResultCode encryptStage(const settings::RunSettings& settings,
                        const container::ContainerState& state, std::span<std::uint8_t> output,
                        std::span<const std::uint8_t> input, std::int32_t& outputLength,
                        const NormalisedKey& key) {
  return runStage(settings, state, "encrypt", StageDirection::kEncrypt, output, input, outputLength,
                  key);
}

ResultCode encryptStageAt(const settings::RunSettings& settings,
                          const container::ContainerState& state, std::span<std::uint8_t> output,
                          std::span<const std::uint8_t> input, std::int32_t& outputLength,
                          const NormalisedKey& key, const BlockTime& time) {
  return runStage(settings, state, "encrypt", StageDirection::kEncrypt, output, input, outputLength,
                  key, &time);
}

ResultCode decryptStage(const settings::RunSettings& settings,
                        const container::ContainerState& state, std::span<std::uint8_t> output,
                        std::span<const std::uint8_t> input, std::int32_t& outputLength,
                        const NormalisedKey& key) {
  return runStage(settings, state, "decrypt", StageDirection::kDecrypt, output, input, outputLength,
                  key);
}

}  // namespace crypto
