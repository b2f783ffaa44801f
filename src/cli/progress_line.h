// The progress line of a long run. When messages go to a terminal and no trace switch is on,
// a run that lasts more than a second shows one self-updating line on the message stream
// with the input bytes done, the total where it is known, the rate and the time left; the
// line is erased when the run ends, so a finished run leaves the screen as it found it. The
// library reports the bytes; the line is the tool's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace cli {

inline constexpr std::int64_t kProgressDelayMillis = 1000;    // shown once a run lasts longer
inline constexpr std::int64_t kProgressIntervalMillis = 250;  // at most four redraws a second
// Longest line: "krvc: " + 3 sizes of at most 9 characters + separators + "h:mm:ss left".
inline constexpr std::size_t kProgressLineCapacity = 96;

class ProgressLine {
 public:
  // true when the message stream is a terminal, where the line may appear.
  static bool wanted();

  // The library's progress callback; `user` is the line. The run starts at the first report.
  static void report(void* user, std::uint64_t done, std::uint64_t total, int totalKnown);

  // The total to show when the library knows none: standard input redirected from a file.
  void assumeTotal(std::uint64_t total) {
    assumedTotal_ = total;
    totalAssumed_ = true;
  }

  // Reads the clock and redraws the line when it is due.
  void update(std::uint64_t done, bool totalKnown, std::uint64_t total);

  // Erases the line if one is shown. Safe to call again.
  void erase();

 private:
  bool started_ = false;
  bool shown_ = false;  // a line is on the screen and must be erased
  bool totalAssumed_ = false;
  std::uint64_t assumedTotal_ = 0;
  std::int64_t startMillis_ = 0;  // clock at the first report
  std::int64_t shownMillis_ = 0;  // clock at the last redraw
};

// Writes the line's text into `out` (zero-terminated, cut to fit) and returns its length:
// "krvc: <done> of <total>, <rate>/s, <time> left", without " of <total>" and the time left
// when the total is unknown, and without the time left while the rate is still 0. Sizes are
// decimal units (B, kB, MB, GB, TB) with one decimal place; the time is m:ss or h:mm:ss.
std::size_t formatProgress(std::span<char> out, std::uint64_t done, bool totalKnown,
                           std::uint64_t total, std::int64_t elapsedMillis);

}  // namespace cli
