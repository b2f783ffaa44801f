// Test fakes for the platform record: a clock whose sleeps advance it at once (so a pause
// such as the one after a wrong key costs nothing and can be measured), and a message stream
// captured in an anonymous temporary file. Install them in a test, and call
// platform::restoreDefaults() in TearDown.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace testsupport {

struct FakeClock {
  std::int64_t nowMillis = 0;    // fake time since 1970 in milliseconds
  std::int64_t sleptMillis = 0;  // sum of every sleep asked for since installFakeClock
  std::int32_t sleepCalls = 0;
};

inline FakeClock& fakeClock() {
  static FakeClock clock;
  return clock;
}

// Replaces platform now/sleepMillis: the clock starts at seconds.millis and only moves when
// something sleeps.
inline void installFakeClock(std::int32_t seconds, std::int32_t millis = 0) {
  fakeClock() = FakeClock{};
  fakeClock().nowMillis = static_cast<std::int64_t>(seconds) * 1000 + millis;
  platform::Platform& os = platform::current();
  os.now = [](std::int32_t* s, std::int32_t* ms) {
    *s = static_cast<std::int32_t>(fakeClock().nowMillis / 1000);
    *ms = static_cast<std::int32_t>(fakeClock().nowMillis % 1000);
  };
  os.sleepMillis = [](std::int32_t ms) {
    if (ms > 0) {
      fakeClock().nowMillis += ms;
      fakeClock().sleptMillis += ms;
    }
    ++fakeClock().sleepCalls;
  };
}

// While alive, everything written to the message stream (traces) lands in a temporary file
// that text() reads back.
struct MessageCapture {
  MessageCapture() : previous(platform::current().messageStream) {
    file() = std::tmpfile();
    platform::current().messageStream = [] { return file() != nullptr ? file() : stderr; };
  }
  ~MessageCapture() {
    platform::current().messageStream = previous;
    if (file() != nullptr) std::fclose(file());
    file() = nullptr;
  }
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;

  // Everything written so far.
  // NOLINTNEXTLINE(readability-convert-member-functions-to-static): read while this captures
  std::string text() const {
    std::string out;
    if (file() == nullptr) return out;
    std::fflush(file());
    const long end = std::ftell(file());
    std::rewind(file());
    out.resize(static_cast<std::size_t>(end));
    const std::size_t got = std::fread(out.data(), 1, out.size(), file());
    out.resize(got);
    std::fseek(file(), 0, SEEK_END);
    return out;
  }

  static std::FILE*& file() {
    static std::FILE* stream = nullptr;
    return stream;
  }

  std::FILE* (*previous)();
};

}  // namespace testsupport
