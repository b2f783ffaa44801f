// Bytes from a packed file shown on a terminal: a stored name or user data can hold any byte,
// and a control byte written raw would be obeyed by the terminal (an escape sequence can move
// the cursor, rewrite the screen or retitle the window) instead of being seen.
#pragma once

#include <string>
#include <string_view>

namespace common {

// Returns `bytes` with every byte below 0x20 and 0x7F written as "\x" and two lower-case hex
// digits. With `isName` a name is expected to be UTF-8 text, so every byte that is not part of
// a well-formed UTF-8 sequence (overlong forms, surrogates and values above U+10FFFF included)
// is written that way too, and so are the bytes of U+0080..U+009F, which some terminals obey as
// control characters. Other bytes stay as they are.
std::string escapeForTerminal(std::string_view bytes, bool isName);

}  // namespace common
