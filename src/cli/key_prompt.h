// The key asked for on the terminal (-k -), so that it never stands in the process list or
// in the shell's history.
#pragma once

#include <span>

namespace cli {

// Pairs of keys typed before the prompt gives up, as passwd and gpg allow.
inline constexpr int kKeyAttempts = 3;

// Prompts "Key: " on the controlling terminal and reads the key into `key` with the echo off,
// cut to key.size() - 1 characters like a key from the command line; with `twice` it asks
// again ("Key again: ") and the two must be the same. When they differ, the prompt says
// "The two keys typed differ." on the terminal and starts over, up to kKeyAttempts pairs. The
// key's length is checked later by the header, as for any key. Returns 0, or 5 when the process
// has no controlling terminal, the terminal gave no line or every pair differed; nothing is
// printed on the message stream. On failure `key` is wiped; the second copy always is.
int askForKey(std::span<char> key, bool twice);

}  // namespace cli
