/*
 * Formats the tool's texts and sends them to the platform's message stream, with writeMessage as
 * the single way out for both message and takeMessage.
 */
#include "cli/messages.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "common/format_text.h"
#include "platform/platform.h"

namespace cli {

void writeMessage(std::string_view text) {
  if (text.empty()) return;
  const platform::Platform& os = platform::current();
  (void)os.write(text.data(), text.size(), os.messageStream());
}

void message(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const std::string text = common::formatText(format, args);
  va_end(args);
  writeMessage(text);
}

// The length bounds the text, so no terminating zero byte is needed.
void takeMessage(void* /*user*/, const char* text, std::size_t length) {
  writeMessage(std::string_view(text, length));
}

}  // namespace cli
