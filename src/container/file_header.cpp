#include "container/file_header.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <span>

#include "codes/code_tables.h"
#include "pipeline/block_engine.h"
#include "settings/run_settings.h"
#include "trace/trace.h"

namespace container {
namespace {

// The magic text with its zero byte; the two zero bytes behind it complete the 32-byte field.
constexpr std::array<char, 30> kMagic = {"KRV_BRAXEL_PACKER_CRYPT_DATA_"};

// Fields of the fixed part: offset and width. Numbers are ASCII decimal, ended by a zero byte
// when shorter than their field.
constexpr std::size_t kVersionOffset = 32;
constexpr std::size_t kVersionWidth = 16;
constexpr std::size_t kTotalLengthOffset = 48;
constexpr std::size_t kTotalLengthWidth = 8;
constexpr std::size_t kFixedLengthOffset = 56;
constexpr std::size_t kFixedLengthWidth = 4;
constexpr std::size_t kModeOffset = 61;
constexpr std::size_t kOriginOffset = 62;
constexpr std::size_t kFormatOffset = 63;
constexpr std::size_t kNameLengthOffset = 64;
constexpr std::size_t kNameLengthWidth = 4;
constexpr std::size_t kUserLengthOffset = 68;
constexpr std::size_t kUserLengthWidth = 8;
static_assert(kUserLengthOffset + kUserLengthWidth == kFixedHeaderSize);

constexpr std::int64_t kMaxHeaderLength = 9'999'999;  // the most the 8-byte total length holds
constexpr std::int64_t kMaxNameField = static_cast<std::int64_t>(kNameBufferSize);

bool hasMagic(std::span<const std::uint8_t> fixed) {
  return std::memcmp(fixed.data(), kMagic.data(), kMagic.size()) == 0;
}

// Length of a zero-terminated text, counting at most `limit` characters (so a text longer than
// any limit we check is never scanned to its end).
std::size_t boundedLength(const char* text, std::size_t limit) {
  std::size_t n = 0;
  while (n < limit && text[n] != '\0') ++n;
  return n;
}

void writeNumber(std::span<std::uint8_t> field, long value) {
  std::array<char, 24> digits{};
  const int n = std::snprintf(digits.data(), digits.size(), "%ld", value);
  assert(n > 0 && static_cast<std::size_t>(n) <= field.size());
  std::memcpy(field.data(), digits.data(), static_cast<std::size_t>(n));
}

// A stored length field: at most field-width leading digits, none read as 0. A leading minus
// sign marks a negative length, which no writer produces.
struct StoredLength {
  std::int64_t value = 0;
  bool negative = false;
};

StoredLength readLength(std::span<const std::uint8_t> field) {
  StoredLength result;
  if (field[0] == '-') {
    result.negative = true;
    return result;
  }
  for (const auto c : field) {
    if (c < '0' || c > '9') break;
    result.value = result.value * 10 + (c - '0');
  }
  return result;
}

// Parses the version text: parts split at dots (a run of dots is one separator, leading dots
// are skipped), each part's leading digits as a decimal number reduced to 8 bits, anything
// behind the third part ignored. Returns false for a text without zero byte or with fewer
// than three parts.
bool parseVersion(std::span<const std::uint8_t> field, FormatVersion& version) {
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(field.data(), 0, field.size()));
  if (end == nullptr) return false;
  const auto text = field.first(static_cast<std::size_t>(end - field.data()));

  std::array<std::uint8_t, 3> parts{};
  std::size_t found = 0;
  std::size_t i = 0;
  while (found < parts.size()) {
    while (i < text.size() && text[i] == '.') ++i;
    if (i == text.size()) break;
    std::uint8_t value = 0;
    bool inDigits = true;
    for (; i < text.size() && text[i] != '.'; ++i) {
      const auto c = text[i];
      inDigits = inDigits && c >= '0' && c <= '9';
      if (inDigits) value = static_cast<std::uint8_t>(value * 10 + (c - '0'));
    }
    parts[found++] = value;
  }
  if (found < parts.size()) return false;
  version = makeVersion(parts[0], parts[1], parts[2]);
  return true;
}

// Only 'E' and 'B' ask for a key; a header with an unknown Mode letter is read without one.
bool isEncryptingMode(Mode mode) { return mode == Mode::kEncrypt || mode == Mode::kBoth; }

// The key rule shared by both header operations: a key of 4..56 characters is required for
// the encrypting modes.
ResultCode keyVerdict(const char* key) {
  if (key == nullptr) return ResultCode::kKeyMissing;
  const std::size_t length = boundedLength(key, kMaxKeyLength + 1);
  if (length < kMinKeyLength || length > kMaxKeyLength) return ResultCode::kKeyLengthWrong;
  return ResultCode::kOk;
}

void storeKey(ContainerState& state, const char* key) {
  setNormalisedKey(state, key, boundedLength(key, kMaxKeyLength));
}

// A length field as a count: a negative one counts as none.
std::uint32_t lengthCount(std::span<const std::uint8_t> field) {
  const StoredLength length = readLength(field);
  return length.negative ? 0 : static_cast<std::uint32_t>(length.value);
}

}  // namespace

std::uint32_t claimedHeaderLength(std::span<const std::uint8_t, kFixedHeaderSize> fixed) {
  std::array<std::uint8_t, kFixedHeaderSize> copy{};
  std::memcpy(copy.data(), fixed.data(), copy.size());
  const std::uint8_t first = copy[kFixedLengthOffset];
  if (first < '0' || first > '9') {
    codes::translateBuffer(copy, codes::codeTable(codes::TableNumber::kEbcdicToLatin1));
  }
  const std::span<const std::uint8_t> fields(copy);
  return std::min(lengthCount(fields.subspan(kFixedLengthOffset, kFixedLengthWidth)),
                  kMaxFixedLength) +
         lengthCount(fields.subspan(kNameLengthOffset, kNameLengthWidth)) +
         lengthCount(fields.subspan(kUserLengthOffset, kUserLengthWidth));
}

ResultCode writeHeader(pipeline::BlockEngine& engine, const char* key, const char* name,
                       const std::uint8_t* userData, std::int32_t userLength,
                       std::int32_t pieceSize, TagRecord& tag, const std::uint8_t*& headerBytes,
                       std::int32_t& headerLength) {
  headerBytes = nullptr;
  headerLength = 0;

  if (name == nullptr) return ResultCode::kOpenParametersWrong;
  const std::size_t nameChars = boundedLength(name, kNameBufferSize);
  if (nameChars > kNameBufferSize - 1) return ResultCode::kOpenParametersWrong;
  const auto nameField = static_cast<std::int64_t>(nameChars) + 1;
  if (userLength < 0 || (userLength > 0 && userData == nullptr)) {
    return ResultCode::kOpenParametersWrong;
  }
  const std::int64_t total = static_cast<std::int64_t>(kFixedHeaderSize) + nameField + userLength;
  if (total > kMaxHeaderLength) return ResultCode::kOpenParametersWrong;
  if (tag.type != Type::kBytes && tag.type != Type::kRecords)
    return ResultCode::kOpenParametersWrong;
  if (tag.mode != Mode::kCompress && tag.mode != Mode::kEncrypt && tag.mode != Mode::kBoth) {
    return ResultCode::kOpenParametersWrong;
  }
  const bool encrypting = isEncryptingMode(tag.mode);
  if (encrypting) {
    if (const auto rc = keyVerdict(key); rc != ResultCode::kOk) return rc;
  }

  // The header buffer must have exactly this header's length; a buffer set left from an
  // earlier header operation is made anew. The key is stored only after that, because the
  // release wipes it.
  const auto h = static_cast<std::int32_t>(total);
  if (const auto rc = engine.setupBuffers(h); rc != ResultCode::kOk) return rc;
  if (engine.engineBuffers().headerBuffer == nullptr || engine.engineBuffers().headerLength != h) {
    (void)engine.releaseBuffers();
    if (engine.setupBuffers(h) != ResultCode::kOk ||
        engine.engineBuffers().headerBuffer == nullptr) {
      return ResultCode::kBzMemError;
    }
  }

  auto& state = engine.container();
  if (encrypting) storeKey(state, key);

  auto& fixed = state.headerCopy;
  fixed.fill(0);
  std::memcpy(fixed.data(), kMagic.data(), kMagic.size());
  state.writtenVersion = makeVersion(tag.version.major, tag.version.minor, tag.version.patch);
  std::memcpy(&fixed[kVersionOffset], state.writtenVersion.text.data(),
              boundedLength(state.writtenVersion.text.data(), kVersionWidth - 1));
  const std::span<std::uint8_t> fixedSpan(fixed);
  writeNumber(fixedSpan.subspan(kFixedLengthOffset, kFixedLengthWidth),
              static_cast<long>(kFixedHeaderSize));
  fixed[kHeaderTypeOffset] = static_cast<std::uint8_t>(tag.type);
  fixed[kModeOffset] = static_cast<std::uint8_t>(tag.mode);
  fixed[kOriginOffset] = static_cast<std::uint8_t>(tag.origin);
  fixed[kFormatOffset] = static_cast<std::uint8_t>(tag.format);
  writeNumber(fixedSpan.subspan(kNameLengthOffset, kNameLengthWidth), static_cast<long>(nameField));
  writeNumber(fixedSpan.subspan(kUserLengthOffset, kUserLengthWidth),
              static_cast<long>(userLength));

  state.outputPieceSize = pieceSize;
  state.direction = EngineDirection::kPack;
  state.mode = tag.mode;

  writeNumber(fixedSpan.subspan(kTotalLengthOffset, kTotalLengthWidth), static_cast<long>(h));

  std::uint8_t* out = engine.engineBuffers().headerBuffer;
  std::memcpy(out, fixed.data(), kFixedHeaderSize);
  std::memcpy(out + kFixedHeaderSize, name, static_cast<std::size_t>(nameField));
  if (userLength > 0) {
    std::memcpy(out + kFixedHeaderSize + nameField, userData, static_cast<std::size_t>(userLength));
  }

  if (engine.settings().traceLevel >= 1) {
    trace::trace(engine.settings(), "Header Write\n");
    trace::hexTraceDump(engine.settings(), out, h);
  }
  headerBytes = out;
  headerLength = h;
  return ResultCode::kOk;
}

ResultCode readHeader(pipeline::BlockEngine& engine, const char* key, std::uint8_t* input,
                      std::int32_t& count, char* name, std::uint8_t* userData,
                      std::int32_t userCapacity, std::int32_t& userLength, TagRecord& tag) {
  assert(name != nullptr);
  auto& state = engine.container();
  state.direction = EngineDirection::kUnpack;
  if (const auto rc = engine.setupBuffers(0); rc != ResultCode::kOk) return rc;

  if (count < static_cast<std::int32_t>(kFixedHeaderSize)) return ResultCode::kHeaderTooShort;

  // A header written on an EBCDIC system is recognised by its magic after translation; its
  // fixed part is then used (and written back) in ASCII, and name and user data are
  // translated as they are copied out.
  auto& fixed = state.headerCopy;
  std::memcpy(fixed.data(), input, kFixedHeaderSize);
  bool ebcdic = false;
  if (!hasMagic(fixed)) {
    codes::translateBuffer(fixed, codes::codeTable(codes::TableNumber::kEbcdicToLatin1));
    if (!hasMagic(fixed)) return ResultCode::kHeaderDataWrong;
    ebcdic = true;
    std::memcpy(input, fixed.data(), kFixedHeaderSize);
  }
  const std::span<const std::uint8_t> fixedSpan(fixed);

  FormatVersion version;
  if (!parseVersion(fixedSpan.subspan(kVersionOffset, kVersionWidth), version)) {
    return ResultCode::kHeaderDataWrong;
  }
  if (version.packed < kVersion100 || version.packed > kVersion104) {
    return ResultCode::kHeaderDataWrong;
  }
  state.readVersion = version;
  tag.readVersion = version;

  tag.type = typeOf(static_cast<char>(fixed[kHeaderTypeOffset]));
  tag.mode = modeOf(static_cast<char>(fixed[kModeOffset]));
  tag.origin = static_cast<char>(fixed[kOriginOffset]);
  tag.format = static_cast<char>(fixed[kFormatOffset]);
  state.mode = tag.mode;

  // The key verdict waits until the structure has been checked: a damaged or cut-short
  // header reports that first.
  const ResultCode keyResult =
      isEncryptingMode(tag.mode) ? acceptKey(engine, key) : ResultCode::kOk;

  // Every stored length is bounded before it is used as an offset, so no copy can leave the
  // input buffer, the name buffer or the caller's user data buffer. A fixed part shorter than
  // its own 76 bytes would overlay name and data on the fields just read.
  const auto fixedLength = readLength(fixedSpan.subspan(kFixedLengthOffset, kFixedLengthWidth));
  if (fixedLength.negative || fixedLength.value < static_cast<std::int64_t>(kFixedHeaderSize)) {
    return ResultCode::kHeaderDataWrong;
  }
  if (count < fixedLength.value) return ResultCode::kInputTooShort;
  const auto nameLength = readLength(fixedSpan.subspan(kNameLengthOffset, kNameLengthWidth));
  if (nameLength.negative || nameLength.value > kMaxNameField) {
    return ResultCode::kHeaderDataWrong;
  }
  const auto userDataLength = readLength(fixedSpan.subspan(kUserLengthOffset, kUserLengthWidth));
  if (userDataLength.negative) return ResultCode::kHeaderDataWrong;
  const std::int64_t f = fixedLength.value;
  const std::int64_t n = nameLength.value;
  const std::int64_t u = userDataLength.value;
  const std::int64_t h = f + n + u;
  if (count < h) return ResultCode::kInputTooShort;
  if (u > 0 && (userData == nullptr || u > userCapacity)) {
    return ResultCode::kOpenParametersWrong;
  }
  std::size_t nameBytes = 0;  // name with its zero byte
  if (n > 0) {
    const auto* zero =
        static_cast<const std::uint8_t*>(std::memchr(input + f, 0, static_cast<std::size_t>(n)));
    if (zero == nullptr) return ResultCode::kHeaderDataWrong;
    nameBytes = static_cast<std::size_t>(zero - (input + f)) + 1;
  }

  const auto& fromEbcdic = codes::codeTable(codes::TableNumber::kEbcdicToLatin1);
  userLength = static_cast<std::int32_t>(u);
  if (u > 0) {
    std::memcpy(userData, input + f + n, static_cast<std::size_t>(u));
    if (ebcdic) codes::translateBuffer({userData, static_cast<std::size_t>(u)}, fromEbcdic);
  }
  name[0] = '\0';
  if (nameBytes > 0) {
    std::memcpy(name, input + f, nameBytes);
    if (ebcdic) {
      codes::translateBuffer({reinterpret_cast<std::uint8_t*>(name), nameBytes}, fromEbcdic);
    }
  }

  const auto headerEnd = static_cast<std::int32_t>(h);
  tag.ebcdicHeader = ebcdic;
  tag.headerLength = headerEnd;
  if (engine.settings().traceLevel >= 1) {
    trace::trace(engine.settings(), "Header Read\n");
    trace::hexTraceDump(engine.settings(), input, headerEnd);
  }

  // A host may end the header with its new-line character; it belongs to no record.
  std::int32_t dataStart = headerEnd;
  std::int32_t rest = count - headerEnd;
  if (rest > 0 && input[dataStart] == codes::kEbcdicNewLine) {
    ++dataStart;
    --rest;
  }
  if (rest > 0) std::memmove(input, input + dataStart, static_cast<std::size_t>(rest));
  count = rest;
  return keyResult;
}

ResultCode acceptKey(pipeline::BlockEngine& engine, const char* key) {
  const ResultCode rc = keyVerdict(key);
  if (rc == ResultCode::kOk) storeKey(engine.container(), key);
  return rc;
}

}  // namespace container
