// Where a path's directory ends. On this system only '/' separates directories: a '\\' or a
// ':' is part of a file name like any other byte.
#pragma once

#include <cstddef>
#include <string_view>

namespace common {

// Length of the directory part of `path`: everything up to and including its last '/', or 0
// when it has none. The file's own name is what follows.
constexpr std::size_t directoryLength(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

}  // namespace common
