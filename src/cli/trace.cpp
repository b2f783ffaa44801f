/*
 * Sends trace text to the platform's message stream, formatted as with printf or as hex lines
 * built in a local buffer.
 */
#include "cli/trace.h"

#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"

namespace cli {

void trace(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::vfprintf(platform::current().messageStream(), format, args);
  va_end(args);
}

void hexTraceDump(const std::uint8_t* bytes, std::int32_t count) {
  if (count <= 0) return;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::FILE* out = platform::current().messageStream();
  // One line of 32 bytes is 32 * 2 digits + 8 dashes + newline.
  char line[32 * 2 + 8 + 1];
  std::size_t len = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    line[len++] = kDigits[bytes[i] >> 4];
    line[len++] = kDigits[bytes[i] & 0x0F];
    if ((i + 1) % 4 == 0) line[len++] = '-';
    if ((i + 1) % 32 == 0) {
      line[len++] = '\n';
      std::fwrite(line, 1, len, out);
      len = 0;
    }
  }
  // Bytes are left over when count is not a multiple of 32: 5 bytes give "01020304-05" plus this
  // newline, 32 leave none.
  if (len > 0) {
    line[len++] = '\n';
    std::fwrite(line, 1, len, out);
  }
}

}  // namespace cli
