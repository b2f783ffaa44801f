/*
 * Keeps one set of run settings for the whole process; what is written through the reference from
 * runSettings() stays until it is changed or reset.
 */
#include "cli/run_settings.h"

#include <cassert>

namespace cli {
namespace {
RunSettings gRunSettings;
}  // namespace

RunSettings& runSettings() { return gRunSettings; }

void resetRunSettings() { gRunSettings = RunSettings{}; }

void applySizeSet(int n) {
  assert(n >= 1 && n <= 4);
  // Sets count from 1, so n = 1 reads kSizeSets[0].
  const BufferSizes& sizes = kSizeSets[static_cast<std::size_t>(n - 1)];
  gRunSettings.blockBufferSize = sizes.blockBufferSize;
  gRunSettings.packedBufferSize = sizes.packedBufferSize;
  gRunSettings.cryptBufferSize = sizes.cryptBufferSize;
  gRunSettings.recordBufferSize = sizes.recordBufferSize;
}

bool traceSwitchOn() {
  return gRunSettings.traceLevel != 0 || gRunSettings.loopTrace != 0 ||
         gRunSettings.keyTrace != 0 || gRunSettings.bzipVerbosity != 0;
}

}  // namespace cli
