// The progress of a run: the input bytes done, and the input's size where it is known, reported
// now and then to whoever asked for them (the tool draws its progress line from them). A run
// whose switches write lines while the data flows reports nothing.
#pragma once

#include <cstdint>

#include "settings/run_settings.h"

namespace job {

// The loop reports only every so many turns or bytes, whichever comes first: a turn may take
// one short record or compress a whole block.
inline constexpr std::uint32_t kProgressCheckTurns = 64;
inline constexpr std::uint64_t kProgressCheckBytes = std::uint64_t{256} * 1024;

// Where a job's progress goes: the bytes done, and the total when it is known.
struct ProgressReport {
  void (*report)(void* user, std::uint64_t done, std::uint64_t total, bool totalKnown) = nullptr;
  void* user = nullptr;
};

struct Progress {
  const ProgressReport* report = nullptr;
  bool enabled = false;            // someone asked, and no trace switch is on
  bool totalKnown = false;         // the input is a regular file of `total` bytes
  std::uint64_t total = 0;         // bytes
  std::uint32_t turns = 0;         // loop turns since the last report
  std::uint64_t checkedBytes = 0;  // bytes done at the last report
};

// Starts the progress of a run over an input of `total` bytes (when `totalKnown`). It stays
// off for good unless `report` has a function and settings::traceSwitchOn(settings) is false,
// so that it never mixes with traces. A progress that is on reports 0 bytes done at once.
void startProgress(Progress& progress, const settings::RunSettings& settings, bool totalKnown,
                   std::uint64_t total, const ProgressReport* report);

// Reports the bytes done. Use noteProgress in the loop.
void updateProgress(Progress& progress, std::uint64_t done);

// Called once per loop turn with the input bytes done so far; cheap until a report is due.
inline void noteProgress(Progress& progress, std::uint64_t done) {
  if (!progress.enabled) return;
  if (++progress.turns < kProgressCheckTurns &&
      done - progress.checkedBytes < kProgressCheckBytes) {
    return;
  }
  updateProgress(progress, done);
}

// Switches the progress off. Safe to call again.
void endProgress(Progress& progress);

}  // namespace job
