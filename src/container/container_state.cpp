/*
 * Builds format version records from three numeric parts and stores a job's key, each byte mapped
 * through the key normalisation table.
 */
#include "container/container_state.h"

#include <cstdio>

#include "codes/code_tables.h"

namespace container {

FormatVersion makeVersion(std::uint8_t major, std::uint8_t minor, std::uint8_t patch) {
  FormatVersion v;
  v.major = major;
  v.minor = minor;
  v.patch = patch;
  // Each part fits in 8 bits, so comparing these numbers orders versions: 1.0.4 gives 65536 + 0 +
  // 4 = 0x010004.
  v.packed = static_cast<std::uint32_t>(major) * 65536U + static_cast<std::uint32_t>(minor) * 256U +
             static_cast<std::uint32_t>(patch);
  std::snprintf(v.text.data(), v.text.size(), "%d.%d.%d", major, minor, patch);
  return v;
}

FormatVersion writtenFormatVersion() {
  return makeVersion(static_cast<std::uint8_t>(kVersion104 >> 16),
                     static_cast<std::uint8_t>((kVersion104 >> 8) & 0xFF),
                     static_cast<std::uint8_t>(kVersion104 & 0xFF));
}

std::uint8_t normaliseKeyByte(std::uint8_t byte) {
  return codes::codeTable(codes::TableNumber::kKeyNormalisation)[byte];
}

void setNormalisedKey(ContainerState& state, const char* key, std::size_t length) {
  auto& stored = state.key;
  // Wipes the tail of a longer earlier key and supplies the ending zero, since the loop fills at
  // most 56 of the 57 bytes.
  stored.fill(0);
  for (std::size_t i = 0; i < length && i < kMaxKeyLength; ++i) {
    stored[i] = normaliseKeyByte(static_cast<std::uint8_t>(key[i]));
  }
}

}  // namespace container
