/*
 * Turns trace calls into text and passes it on as it comes. Formatted lines and hex dumps both go
 * through writeMessage, and writeTo then chooses the job's sink or the platform's message stream.
 * Nothing is kept between calls.
 */
#include "trace/trace.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "common/format_text.h"
#include "platform/platform.h"

namespace trace {
namespace {

void writeTo(const settings::MessageSink* sink, std::string_view text) {
  // Empty text stops here, so a sink is not called with nothing to write.
  if (text.empty()) return;
  if (sink != nullptr && sink->write != nullptr) {
    sink->write(sink->user, text);
    return;
  }
  const platform::Platform& os = platform::current();
  (void)os.write(text.data(), text.size(), os.messageStream());
}

}  // namespace

void writeMessage(const settings::RunSettings& settings, std::string_view text) {
  writeTo(&settings.messages, text);
}

void trace(const settings::RunSettings& settings, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const std::string text = common::formatText(format, args);
  va_end(args);
  writeMessage(settings, text);
}

void hexTraceDump(const settings::RunSettings& settings, const std::uint8_t* bytes,
                  std::int32_t count) {
  if (count <= 0) return;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // One line of 32 bytes is 32 * 2 digits + 8 dashes + newline.
  char line[32 * 2 + 8 + 1];
  std::size_t len = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    line[len++] = kDigits[bytes[i] >> 4];
    line[len++] = kDigits[bytes[i] & 0x0F];
    // The dash also follows the last group of a full line: five bytes 01 to 05 give "01020304-05",
    // and 32 bytes end in "-" and the newline.
    if ((i + 1) % 4 == 0) line[len++] = '-';
    if ((i + 1) % 32 == 0) {
      line[len++] = '\n';
      writeMessage(settings, std::string_view(line, len));
      len = 0;
    }
  }
  // After an exact multiple of 32 bytes len is 0 here, so no empty line follows.
  if (len > 0) {
    line[len++] = '\n';
    writeMessage(settings, std::string_view(line, len));
  }
}

}  // namespace trace
