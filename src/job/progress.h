// The progress line of a long run. When messages go to a terminal and no trace switch is on,
// a run that lasts more than a second shows one self-updating line on the message stream
// with the input bytes done, the total where it is known, the rate and the time left; the
// line is erased when the run ends, so a finished run leaves the screen as it found it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "settings/run_settings.h"

namespace job {

inline constexpr std::int64_t kProgressDelayMillis = 1000;    // shown once a run lasts longer
inline constexpr std::int64_t kProgressIntervalMillis = 250;  // at most four redraws a second
// The loop reads the clock only every so many turns or bytes, whichever comes first: a turn
// may take one short record or compress a whole block.
inline constexpr std::uint32_t kProgressCheckTurns = 64;
inline constexpr std::uint64_t kProgressCheckBytes = std::uint64_t{256} * 1024;
// Longest line: "krvc: " + 3 sizes of at most 9 characters + separators + "h:mm:ss left".
inline constexpr std::size_t kProgressLineCapacity = 96;

// Where a library job's progress goes instead of the line: the bytes done, and the total when
// it is known.
struct ProgressReport {
  void (*report)(void* user, std::uint64_t done, std::uint64_t total, bool totalKnown) = nullptr;
  void* user = nullptr;
};

struct Progress {
  const ProgressReport* report = nullptr;  // set: reported there at every check, no line
  bool enabled = false;                    // a terminal and no trace: the line may appear
  bool shown = false;                      // a line is on the screen and must be erased
  bool totalKnown = false;                 // the input is a regular file of `total` bytes
  std::uint64_t total = 0;                 // bytes
  std::int64_t startMillis = 0;            // clock at the start of the run
  std::int64_t shownMillis = 0;            // clock at the last redraw
  std::uint32_t turns = 0;                 // loop turns since the last clock read
  std::uint64_t checkedBytes = 0;          // bytes done at the last clock read
};

// Starts the progress of a run over an input of `total` bytes (when `totalKnown`). It stays
// off for good unless the message stream is a terminal and settings::traceSwitchOn(settings) is
// false, so that it never mixes with traces and never lands in a file or a pipe. With `report`, the
// progress goes there instead, under the same condition of no trace.
void startProgress(Progress& progress, const settings::RunSettings& settings, bool totalKnown,
                   std::uint64_t total, const ProgressReport* report = nullptr);

// Reads the clock and redraws the line when it is due. Use noteProgress in the loop.
void updateProgress(Progress& progress, std::uint64_t done);

// Called once per loop turn with the input bytes done so far; cheap until a clock read is due.
inline void noteProgress(Progress& progress, std::uint64_t done) {
  if (!progress.enabled) return;
  if (++progress.turns < kProgressCheckTurns &&
      done - progress.checkedBytes < kProgressCheckBytes) {
    return;
  }
  updateProgress(progress, done);
}

// Erases the line if one is shown and switches the progress off. Safe to call again.
void endProgress(Progress& progress);

// Writes the line's text into `out` (zero-terminated, cut to fit) and returns its length:
// "krvc: <done> of <total>, <rate>/s, <time> left", without " of <total>" and the time left
// when the total is unknown, and without the time left while the rate is still 0. Sizes are
// decimal units (B, kB, MB, GB, TB) with one decimal place; the time is m:ss or h:mm:ss.
std::size_t formatProgress(std::span<char> out, std::uint64_t done, bool totalKnown,
                           std::uint64_t total, std::int64_t elapsedMillis);

}  // namespace job
