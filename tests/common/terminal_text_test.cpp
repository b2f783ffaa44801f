// Bytes of a packed file shown on a terminal: control bytes always escaped, names also
// escaped where they are no UTF-8 text.
#include "common/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// For names, valid UTF-8 alone is not enough: C2 9B is well formed but encodes a C1 control and is
// escaped, while C2 A0, the first character after that range, stays. In a broken sequence each
// byte is escaped by itself, so C3 1B gives \xc3\x1b.
TEST(TerminalText, EscapesWhatATerminalWouldObey) {
  struct Case {
    const char* name;
    // Holds its own length because one case begins with a NUL byte; built from a plain literal
    // without the count of 7, it would be empty.
    std::string bytes;
    bool isName;
    std::string shown;
  };
  const Case cases[] = {
      {"PlainText", "report 2026.txt", true, "report 2026.txt"},
      {"Empty", "", true, ""},
      {"EscapeSequence", "a\x1b[2Jb", true, "a\\x1b[2Jb"},
      {"EveryControlByte", std::string("\x00\x01\x09\x0a\x0d\x1f\x7f", 7), false,
       R"(\x00\x01\x09\x0a\x0d\x1f\x7f)"},
      {"UserDataKeepsHighBytes", "M\xe4rz \xc3\xa4", false, "M\xe4rz \xc3\xa4"},
      {"NameKeepsUtf8", "M\xc3\xa4rz \xe2\x82\xac \xf0\x9f\x93\x84", true,
       "M\xc3\xa4rz \xe2\x82\xac \xf0\x9f\x93\x84"},
      {"NameLatin1", "M\xe4rz", true, "M\\xe4rz"},
      {"NameCutSequence", "x\xe2\x82", true, "x\\xe2\\x82"},
      {"NameLoneContinuation", "\x80y", true, "\\x80y"},
      {"NameOverlong", "\xc0\xaf\xe0\x80\xaf", true, R"(\xc0\xaf\xe0\x80\xaf)"},
      {"NameSurrogate", "\xed\xa0\x80", true, R"(\xed\xa0\x80)"},
      {"NameAboveUnicode", "\xf4\x90\x80\x80", true, R"(\xf4\x90\x80\x80)"},
      {"NameC1Control", "\xc2\x9b\x33\x31m", true, "\\xc2\\x9b31m"},  // CSI, then "31m"
      {"NameFirstAfterC1", "\xc2\xa0", true, "\xc2\xa0"},
      {"NameControlInsideSequence", "\xc3\x1b", true, "\\xc3\\x1b"},
  };
  // The trace adds the case name to a failure, which the escaped bytes alone would not identify.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(common::escapeForTerminal(c.bytes, c.isName), c.shown);
  }
}

}  // namespace
