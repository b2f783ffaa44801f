// A mutable argv built from strings, for the code under test or for a child process: the texts
// stay owned here, followed by the closing null. A move keeps the pointers valid, since the
// strings stay where the vector put them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct Argv {
  std::vector<std::string> texts;
  std::vector<char*> pointers;

  Argv(std::string program, const std::vector<std::string>& args) {
    texts.reserve(args.size() + 1);
    texts.push_back(std::move(program));
    texts.insert(texts.end(), args.begin(), args.end());
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
  }

  int argc() const { return static_cast<int>(texts.size()); }
  char** argv() { return pointers.data(); }
};

}  // namespace testsupport
