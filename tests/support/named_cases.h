// Parameterised suites over tables of cases that carry a `name`: gtest then prints and names
// each case by it, not as "GetParam() = 32-byte object <...>". Bring both into the test's own
// namespace with `using testsupport::PrintTo;` so gtest finds the printer there (clang-tidy
// cannot see that use: mark the line NOLINT(misc-unused-using-decls)).
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>
#include <string_view>

namespace testsupport {

template <typename Case>
concept NamedCase = requires(const Case& c) {
  { c.name } -> std::convertible_to<std::string_view>;
};

template <NamedCase Case>
void PrintTo(const Case& c, std::ostream* os) {
  *os << std::string_view(c.name);
}

template <NamedCase Case>
std::string caseName(const testing::TestParamInfo<Case>& info) {
  return std::string(info.param.name);
}

}  // namespace testsupport
