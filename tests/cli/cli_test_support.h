// Helpers of the front-end tests: a mutable argv built from strings, and a capture of the
// message stream in an anonymous temporary file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "settings/run_settings.h"
#include "support/argv.h"
#include "support/fake_clock.h"

namespace cli_test {

// argv[0] is "krvc"; the texts may be changed by the code under test.
struct Argv : testsupport::Argv {
  explicit Argv(const std::vector<std::string>& args) : testsupport::Argv("krvc", args) {}
  Argv(std::initializer_list<const char*> args)
      : Argv(std::vector<std::string>(args.begin(), args.end())) {}
};

using testsupport::MessageCapture;

// Splits a text into its lines; every line must end with '\n'.
inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(start, text.size()) << "text does not end with a line feed";
  return lines;
}

// The short usage for the program name "krvc", as it must appear after the first line.
// A text the program prints, kept whole under tests/cli/golden/ so that a changed word anywhere
// in it fails a test.
inline std::string goldenText(const std::string& name) {
  std::ifstream in(std::string(KRVC_TEST_DATA) + "/../cli/golden/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "no golden file " << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The short usage after its first line (the code and its message), as printed for "krvc".
inline std::vector<std::string> shortUsageBody() {
  std::vector<std::string> lines = splitLines(goldenText("usage.txt"));
  if (!lines.empty()) lines.erase(lines.begin());
  return lines;
}

}  // namespace cli_test
