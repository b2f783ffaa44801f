/*
 * Starts, feeds and ends a run's progress state, which noteProgress tests on each loop turn; a
 * report restarts both its turn and byte counts.
 */
#include "job/progress.h"

namespace job {

void startProgress(Progress& progress, const settings::RunSettings& settings, bool totalKnown,
                   std::uint64_t total, const ProgressReport* report) {
  progress = Progress{};
  progress.report = report;
  progress.enabled =
      !settings::traceSwitchOn(settings) && report != nullptr && report->report != nullptr;
  progress.totalKnown = totalKnown;
  progress.total = total;
  // The first report marks the start, from which a reader measures the rate.
  if (progress.enabled) updateProgress(progress, 0);
}

// Requires `enabled`: the pointers that startProgress tested are used here unchecked.
void updateProgress(Progress& progress, std::uint64_t done) {
  progress.turns = 0;
  progress.checkedBytes = done;
  progress.report->report(progress.report->user, done, progress.total, progress.totalKnown);
}

// The reset clears `enabled`, so a later noteProgress returns at once.
void endProgress(Progress& progress) { progress = Progress{}; }

}  // namespace job
