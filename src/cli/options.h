// The option parser: validates the command line, fills the run settings, resolves the names
// for the standard streams, builds the FormatTag block and hands the run to the job driver.
#pragma once

#include "cli/result_code.h"

namespace cli {

// Parses argv[1..argc-1] and performs the run. `inputName` and `outputName` are buffers of
// 260 characters that receive the final names when the run returns 0 or 21.
// Returns 5 for any violation, 29 for a help request, otherwise the run's code.
ResultCode parseOptions(int argc, char** argv, char* inputName, char* outputName);

}  // namespace cli
