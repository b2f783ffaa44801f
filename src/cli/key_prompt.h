// The key asked for on the terminal (-k -), so that it never stands in the process list or
// in the shell's history.
#pragma once

#include <span>

#include "cli/result_code.h"

namespace cli {

// Prompts "Key: " on the controlling terminal and reads the key into `key` with the echo off,
// cut to key.size() - 1 characters like a key from the command line; with `twice` it asks
// again ("Key again: ") and the two must be the same. The key's length is checked later by the
// header, as for any key. Returns kOk; kParametersWrong (5) when the process has no controlling
// terminal or the terminal gave no line; kKeyLengthWrong (20), after saying so on the message
// stream, when the two keys differ. On failure `key` is wiped; the second copy always is.
ResultCode askForKey(std::span<char> key, bool twice);

}  // namespace cli
