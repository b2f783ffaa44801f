// Escaping of names and user data for the terminal.
#include "cli/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Cases differ mainly in isName. With false only control bytes and 0x7F become \xNN, so the
// Latin-1 bytes FC DF pass unchanged; with true the same two bytes are shown as \xfc\xdf because
// they form no valid UTF-8.
TEST(EscapeForTerminal, ShowsControlBytesAndInNamesEveryByteThatIsNotText) {
  struct Case {
    const char* what;
    // A std::string rather than a char pointer, because one case holds a NUL in the middle and
    // passes its length of 11 explicitly; otherwise the text would end before the final c.
    std::string bytes;
    bool isName;
    std::string shown;
  };
  const Case cases[] = {
      {"PlainAsciiStays", "report 2026.txt", true, "report 2026.txt"},
      {"ControlBytesAndDelete", std::string("a\x1b[2J\nb\x07\x7f\0c", 11), false,
       "a\\x1b[2J\\x0ab\\x07\\x7f\\x00c"},
      {"Utf8InANameStays", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x93\x84", true,
       "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x93\x84"},
      {"Latin1InANameIsEscaped", "gr\xFC\xDF", true, "gr\\xfc\\xdf"},
      {"Latin1InUserDataStays", "gr\xFC\xDF", false, "gr\xFC\xDF"},
      {"C1ControlAsLoneByteInAName",
       "x\x9B"
       "31m",
       true, "x\\x9b31m"},
      {"OverlongAndSurrogateAndBeyondUnicode", "\xC0\xAF|\xED\xA0\x80|\xF4\x90\x80\x80", true,
       "\\xc0\\xaf|\\xed\\xa0\\x80|\\xf4\\x90\\x80\\x80"},
      {"SequenceCutByTheEnd", "ok\xE2\x82", true, "ok\\xe2\\x82"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cli::escapeForTerminal(c.bytes, c.isName), c.shown);
  }
}

}  // namespace
