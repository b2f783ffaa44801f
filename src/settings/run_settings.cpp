/*
 * Copies one row of the size-set table into a job's settings and tells whether any data-flow trace
 * is on.
 */
#include "settings/run_settings.h"

#include <cassert>

namespace settings {

void applySizeSet(RunSettings& settings, int n) {
  assert(n >= 1 && n <= 4);
  // Sets count from 1, the array from 0: n = 4 reads kSizeSets[3].
  const BufferSizes& sizes = kSizeSets[static_cast<std::size_t>(n - 1)];
  settings.blockBufferSize = sizes.blockBufferSize;
  settings.packedBufferSize = sizes.packedBufferSize;
  settings.cryptBufferSize = sizes.cryptBufferSize;
  settings.recordBufferSize = sizes.recordBufferSize;
}

bool traceSwitchOn(const RunSettings& settings) {
  return settings.traceLevel != 0 || settings.loopTrace != 0 || settings.keyTrace != 0 ||
         settings.bzipVerbosity != 0;
}

}  // namespace settings
