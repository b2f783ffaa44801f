// Trace output: printf-style trace lines and the hex dump that every trace of raw bytes uses,
// to where a job's settings send its messages, else to the message stream (standard error).
#pragma once

#include <cstdint>
#include <string_view>

#include "settings/run_settings.h"

namespace trace {

// Writes `text` where the job's messages go: its sink, or else the message stream, through the
// platform's write, so a test can capture or fail it like any other write. Write errors are
// ignored: a message cannot report its own loss.
void writeMessage(const settings::RunSettings& settings, std::string_view text);

// Writes a formatted trace line through writeMessage.
[[gnu::format(printf, 2, 3)]] void trace(const settings::RunSettings& settings, const char* format,
                                         ...);

// Writes `count` bytes as upper-case hex pairs, a '-' after every fourth byte and a newline
// after every 32nd; one more newline ends an incomplete last line. count <= 0 writes nothing.
void hexTraceDump(const settings::RunSettings& settings, const std::uint8_t* bytes,
                  std::int32_t count);

}  // namespace trace
