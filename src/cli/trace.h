// Trace output on the message stream (standard error): printf-style trace lines and the
// hex dump that every trace of raw bytes uses.
#pragma once

#include <cstdint>
#include <string_view>

namespace cli {

// Where a library job's messages go instead of the message stream.
struct MessageSink {
  void (*write)(void* user, std::string_view text) = nullptr;  // nullptr: dropped
  void* user = nullptr;
};

// Sends every message to `sink` until the next call; nullptr goes back to the message stream.
// The caller keeps `sink` alive meanwhile and runs one job at a time while it is set.
void setMessageSink(const MessageSink* sink);

// Writes `text` to the message stream through the platform's write, so a test can capture or
// fail it like any other write. Write errors are ignored: a message cannot report its own loss.
void writeMessage(std::string_view text);

// Writes a formatted text (a trace line or a message) through writeMessage.
[[gnu::format(printf, 1, 2)]] void trace(const char* format, ...);

// Writes `count` bytes as upper-case hex pairs, a '-' after every fourth byte and a newline
// after every 32nd; one more newline ends an incomplete last line. count <= 0 writes nothing.
void hexTraceDump(const std::uint8_t* bytes, std::int32_t count);

}  // namespace cli
