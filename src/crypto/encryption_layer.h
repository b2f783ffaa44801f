// The encryption layer: one block's data becomes a self-contained encrypted payload
// (random preamble, time block, key-check block, data section with random groups, last block)
// and back.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "container/container_state.h"
#include "result/result_code.h"
#include "settings/run_settings.h"

namespace crypto {

using result::ResultCode;
using NormalisedKey = std::array<std::uint8_t, container::kMaxKeyLength + 1>;

// The direction of a run of the encryption stage, by the letter that names it.
enum class StageDirection : char {
  kEncrypt = 'e',
  kDecrypt = 'd',
};

// The stage direction a letter names; a letter that names none gives a value that cryptBuffer
// refuses with kWrongFunction (6).
constexpr StageDirection stageDirectionOf(char letter) {
  return static_cast<StageDirection>(letter);
}

// Encrypts (kEncrypt) or decrypts (kDecrypt) `input` into `output` under the normalised key.
// The format version comes from the container state (written version when encrypting, read
// version when decrypting). `outputLength` is set on every return to the bytes written so far.
// Returns kOk, kWrongFunction (6), kCryptReadError (10), kCryptWriteError (11) or
// kKeyWrong (12).
ResultCode cryptBuffer(const settings::RunSettings& settings,
                       const container::ContainerState& state, std::span<std::uint8_t> output,
                       std::span<const std::uint8_t> input, std::uint32_t& outputLength,
                       StageDirection direction, const NormalisedKey& key);

// The time stamp an encrypted block carries: seconds since 1970 (UTC) and milliseconds.
struct BlockTime {
  std::int32_t seconds = 0;
  std::int32_t millis = 0;
};

// One reading of the platform clock, as encryption takes it for a block.
BlockTime readBlockTime();

// Stage wrappers used by the block engine: cryptBuffer in either direction plus the trace line.
// On failure the code is returned and `outputLength` is left unset.
ResultCode encryptStage(const settings::RunSettings& settings,
                        const container::ContainerState& state, std::span<std::uint8_t> output,
                        std::span<const std::uint8_t> input, std::int32_t& outputLength,
                        const NormalisedKey& key);
// encryptStage with a time stamp read beforehand: the block workers encrypt blocks away from
// the driver's thread, which reads the clock once per block in block order.
ResultCode encryptStageAt(const settings::RunSettings& settings,
                          const container::ContainerState& state, std::span<std::uint8_t> output,
                          std::span<const std::uint8_t> input, std::int32_t& outputLength,
                          const NormalisedKey& key, const BlockTime& time);
ResultCode decryptStage(const settings::RunSettings& settings,
                        const container::ContainerState& state, std::span<std::uint8_t> output,
                        std::span<const std::uint8_t> input, std::int32_t& outputLength,
                        const NormalisedKey& key);

}  // namespace crypto
