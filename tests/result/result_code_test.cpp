/*
 * Pins the exact wording of result messages and the exact layout of the hex trace dump, each
 * through a table of cases, so a change in spelling, spacing or line breaks fails here.
 */
#include "result/result_code.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "cli/cli_test_support.h"
#include "trace/trace.h"

namespace {

using result::ResultCode;

TEST(ResultCode, MessagesAndFallback) {
  struct Case {
    std::int16_t code;
    const char* message;
  };
  // The fallback texts carry the code in decimal, with one space in front of the sentence and two
  // behind the number.
  constexpr std::array<Case, 7> kCases = {{
      {0, "OK"},
      {-3, "Error occured while memory-allocation"},
      {32, "Cannot rename temporary output-file to origin output-file"},
      {-9, "Integer-fields unknown length (BZIP)"},
      // The two codes that are not failures, and a code outside the table, have no message.
      {21, " Unbekannter Fehlercode: 21  "},
      {29, " Unbekannter Fehlercode: 29  "},
      {-10, " Unbekannter Fehlercode: -10  "},
  }};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(result::resultMessage(static_cast<ResultCode>(c.code)).c_str(), c.message);
  }
}

TEST(Trace, HexDumpGroupsOfFourLinesOfThirtyTwo) {
  std::array<std::uint8_t, 36> bytes{};
  // The cast wraps modulo 256: index 14 gives 98 + 160 = 258, dumped as 02 with its leading zero.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 0xA0);
  struct Case {
    std::int32_t count;
    const char* dump;
  };
  // A dash follows each full group of four, even at a line's end, but not the lone fifth byte;
  // exactly 32 bytes give no empty second line.
  const std::array<Case, 5> kCases = {{
      {36,
       "A0A7AEB5-BCC3CAD1-D8DFE6ED-F4FB0209-10171E25-2C333A41-484F565D-646B7279-\n"
       "80878E95-\n"},
      {32, "A0A7AEB5-BCC3CAD1-D8DFE6ED-F4FB0209-10171E25-2C333A41-484F565D-646B7279-\n"},
      {5, "A0A7AEB5-BC\n"},
      {0, ""},
      {-1, ""},
  }};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.count);
    cli_test::MessageCapture capture;
    trace::hexTraceDump(settings::RunSettings{}, bytes.data(), c.count);
    EXPECT_EQ(capture.text(), c.dump);
  }
}

}  // namespace
