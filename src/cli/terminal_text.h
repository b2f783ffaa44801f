// Names and user data from a packed file come from elsewhere: printed as they stand, their
// control bytes could recolour the terminal, set its title, clear it or fake extra lines.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// `bytes` with every byte below 0x20 and 0x7F written as \xHH (lower-case hex); with
// `isName`, every byte that is not part of valid UTF-8 text as well. All other bytes stay.
std::string escapeForTerminal(std::string_view bytes, bool isName);

}  // namespace cli
