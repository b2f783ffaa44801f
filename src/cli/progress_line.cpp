#include "cli/progress_line.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace cli {
namespace {

// Carriage return to the line's start, then the text, then erase from the cursor to the end
// of the line, so a shorter line never leaves the tail of a longer one behind.
constexpr char kLineStart = '\r';
constexpr char kEraseToEnd[] = "\x1b[K";
constexpr char kEraseLine[] = "\r\x1b[K";

constexpr double kMaxSecondsLeft = 9999.0 * 3600.0;  // shown as 9999:00:00 at most

constexpr std::array<const char*, 5> kUnits = {"B", "kB", "MB", "GB", "TB"};

// Appends printf-style text to a zero-terminated buffer, cutting it where the buffer ends.
struct LineWriter {
  std::span<char> out;
  std::size_t length = 0;

  [[gnu::format(printf, 2, 3)]] void append(const char* format, ...) {
    if (length + 1 >= out.size()) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(out.data() + length, out.size() - length, format, args);
    va_end(args);
    if (n > 0) length = std::min(length + static_cast<std::size_t>(n), out.size() - 1);
  }
};

// A size in decimal units with one decimal place, moving to the next unit where the rounded
// value would show four digits before the point.
void appendSize(LineWriter& line, std::uint64_t bytes) {
  if (bytes < 1000) {
    line.append("%llu B", static_cast<unsigned long long>(bytes));
    return;
  }
  std::uint64_t unit = 1000;
  for (std::size_t index = 1;; ++index, unit *= 1000) {
    const std::uint64_t tenths = (bytes + unit / 20) / (unit / 10);
    if (tenths < 10000 || index + 1 == kUnits.size()) {
      line.append("%llu.%llu %s", static_cast<unsigned long long>(tenths / 10),
                  static_cast<unsigned long long>(tenths % 10), kUnits[index]);
      return;
    }
  }
}

void appendDuration(LineWriter& line, std::uint64_t seconds) {
  const auto hours = static_cast<unsigned long long>(seconds / 3600);
  const auto minutes = static_cast<unsigned long long>(seconds / 60 % 60);
  const auto rest = static_cast<unsigned long long>(seconds % 60);
  if (hours > 0) {
    line.append("%llu:%02llu:%02llu", hours, minutes, rest);
  } else {
    line.append("%llu:%02llu", minutes, rest);
  }
}

std::int64_t nowMillis() {
  std::int32_t seconds = 0;
  std::int32_t millis = 0;
  platform::current().now(&seconds, &millis);
  return static_cast<std::int64_t>(seconds) * 1000 + millis;
}

// The line goes out at once, whatever the message stream buffers.
void show(const char* text, std::size_t length) {
  const platform::Platform& os = platform::current();
  std::FILE* const stream = os.messageStream();
  (void)os.write(text, length, stream);
  (void)os.flush(stream);
}

}  // namespace

bool ProgressLine::wanted() {
  const platform::Platform& os = platform::current();
  return os.isTerminal(os.messageStream());
}

void ProgressLine::report(void* user, std::uint64_t done, std::uint64_t total, int totalKnown) {
  static_cast<ProgressLine*>(user)->update(done, totalKnown != 0, total);
}

void ProgressLine::update(std::uint64_t done, bool totalKnown, std::uint64_t total) {
  const std::int64_t now = nowMillis();
  if (!started_) {
    started_ = true;
    startMillis_ = now;
  }
  if (!totalKnown && totalAssumed_) {
    totalKnown = true;
    total = assumedTotal_;
  }
  const std::int64_t elapsed = now - startMillis_;
  if (elapsed <= kProgressDelayMillis) return;
  if (shown_ && now - shownMillis_ < kProgressIntervalMillis) return;

  std::array<char, 1 + kProgressLineCapacity + sizeof kEraseToEnd> line{};
  line[0] = kLineStart;
  std::size_t length = 1 + formatProgress(std::span(line).subspan(1, kProgressLineCapacity), done,
                                          totalKnown, total, elapsed);
  std::memcpy(line.data() + length, kEraseToEnd, sizeof kEraseToEnd);
  show(line.data(), length + sizeof kEraseToEnd - 1);
  shown_ = true;
  shownMillis_ = now;
}

void ProgressLine::erase() {
  if (shown_) show(kEraseLine, sizeof kEraseLine - 1);
  shown_ = false;
}

std::size_t formatProgress(std::span<char> out, std::uint64_t done, bool totalKnown,
                           std::uint64_t total, std::int64_t elapsedMillis) {
  if (out.empty()) return 0;
  out[0] = '\0';
  LineWriter line{out};
  line.append("krvc: ");
  appendSize(line, done);
  if (totalKnown) {
    line.append(" of ");
    appendSize(line, total);
  }
  const double rate = elapsedMillis > 0
                          ? static_cast<double>(done) * 1000.0 / static_cast<double>(elapsedMillis)
                          : 0.0;
  line.append(", ");
  appendSize(line, static_cast<std::uint64_t>(std::llround(rate)));
  line.append("/s");
  if (totalKnown && rate > 0.0) {
    const std::uint64_t remaining = total > done ? total - done : 0;
    line.append(", ");
    // Capped, so that a rate near 0 never overflows the conversion.
    const double seconds =
        std::min(std::ceil(static_cast<double>(remaining) / rate), kMaxSecondsLeft);
    appendDuration(line, static_cast<std::uint64_t>(seconds));
    line.append(" left");
  }
  return line.length;
}

}  // namespace cli
