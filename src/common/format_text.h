// printf-style text for the messages and the trace lines, which go out as one piece each.
#pragma once

#include <array>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace common {

// The text that `format` and `args` make. `args` is used up, as vsnprintf uses it.
inline std::string formatText(const char* format, std::va_list args) {
  std::array<char, 512> small{};
  std::va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(small.data(), small.size(), format, args);
  std::string text;
  if (length > 0 && static_cast<std::size_t>(length) < small.size()) {
    text.assign(small.data(), static_cast<std::size_t>(length));
  } else if (length > 0) {
    text.assign(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    text.pop_back();
  }
  va_end(again);
  return text;
}

}  // namespace common
