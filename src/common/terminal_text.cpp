#include "common/terminal_text.h"

#include <cstddef>
#include <cstdint>

namespace common {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendEscaped(std::string& out, std::uint8_t byte) {
  out += "\\x";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0F];
}

bool isControl(std::uint8_t byte) { return byte < 0x20 || byte == 0x7F; }

bool isContinuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence of a printable character at the start of `bytes`,
// or 0 when there is none (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t printableSequence(std::string_view bytes) {
  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = at(0);
  std::size_t length = 0;
  std::uint32_t lowest = 0;
  std::uint32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    lowest = 0x80;
    value = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    lowest = 0x800;
    value = lead & 0x0FU;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    lowest = 0x10000;
    value = lead & 0x07U;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if (!isContinuation(at(i))) return 0;
    value = (value << 6) | (at(i) & 0x3FU);
  }
  if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  if (value <= 0x9F) return 0;  // the C1 control characters
  return length;
}

}  // namespace

std::string escapeForTerminal(std::string_view bytes, bool isName) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto byte = static_cast<std::uint8_t>(bytes[i]);
    // How many bytes from here are shown as they are: none for a control byte or a byte of
    // no printable character, one for any other byte of user data or ASCII.
    std::size_t shown = 0;
    if (!isControl(byte)) shown = byte < 0x80 || !isName ? 1 : printableSequence(bytes.substr(i));
    if (shown == 0) {
      appendEscaped(out, byte);
      ++i;
    } else {
      out.append(bytes.substr(i, shown));
      i += shown;
    }
  }
  return out;
}

}  // namespace common
