// The tool's own texts on the message stream (standard error): the usage, the names, the
// outcome and the traces that the library hands to the tool.
#pragma once

#include <string_view>

namespace cli {

// Writes `text` to the message stream through the platform's write, so that a test can capture
// or fail it like any other write. Write errors are ignored: a message cannot report its loss.
void writeMessage(std::string_view text);

// Writes a printf-style text through writeMessage.
[[gnu::format(printf, 1, 2)]] void message(const char* format, ...);

// The library's message callback: the traces of the switches, as they come.
void takeMessage(void* user, const char* text, std::size_t length);

}  // namespace cli
