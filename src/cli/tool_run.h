// The run of a parsed command line through the library, with what only a tool does around it:
// the standard streams and their terminal checks, the signal handlers that remove the
// temporary file, the key typed on the terminal, the progress line and the listing's text.
#pragma once

#include "cli/options.h"

namespace cli {

// Longer input or output names the run refuses (23) before it looks at a terminal.
inline constexpr std::size_t kMaxNameLength = 255;

// Performs the run that `command` describes. `inputName` and `outputName` (kNameCapacity
// characters each) receive the names the run used when it returns 0 or 21: the full paths of
// the files, empty for a standard stream; a test gives them as the command line gave them.
// Returns the run's code.
int runCommand(const ParsedCommand& command, char* inputName, char* outputName);

}  // namespace cli
