/*
 * Turns numeric result codes into fixed texts held in one constant table. tableMessage searches
 * the table and reports a miss as nullptr; resultMessage builds on that search and formats a
 * fallback containing the number, so its caller gets a non-empty string for every code.
 */
#include "result/result_code.h"

#include <array>
#include <cstdio>
#include <string>

namespace result {
namespace {

// The code is stored in the row because the numbers have gaps and go below zero, so position and
// code differ: code 22 sits at index 21. The texts are string literals, so a returned pointer
// stays valid for the whole run.
struct MessageRow {
  std::int16_t code;
  const char* text;
};

// clang-format off
constexpr std::array<MessageRow, 40> kMessages = {{
    {0, "OK"},
    {1, "BZ_RUN_OK"},
    {2, "BZ_FLUSH_OK"},
    {3, "BZ_FINISH_OK"},
    {4, "BZ_STREAM_END"},
    {5, "Parameters wrong"},
    {6, "Wrong Function"},
    {7, "Read-error in BZIP"},
    {8, "Write-error in BZIP"},
    {9, "Internal error 1"},
    {10, "Read-error in CRYPT"},
    {11, "Write-error in CRYPT"},
    {12, "Key wrong during UNCRYPT"},
    {13, "Input-data too long"},
    {14, "Input-data too short"},
    {15, "Block-counter wrong"},
    {16, "Data in header is wrong"},
    {17, "Open-Parameters wrong"},
    {18, "Data-block is inkonsistent"},
    {19, "Key is missing"},
    {20, "Key is too short or too long"},
    {22, "Output-file is already existing"},
    {23, "Filename with errors, too short/too long"},
    {24, "Input-data too short (Header)"},
    {25, "If input is stdin switch -c or -d must be specified"},
    {26, "No input via stdin from terminal"},
    {27, "No output via stdout to terminal"},
    {28, "Output-filename is missing"},
    {30, "Open-error input-file"},
    {31, "Open-error output-file"},
    {32, "Cannot rename temporary output-file to origin output-file"},
    {-1, "Input-data wrong (order) (BZIP)"},
    {-2, "Parameter-error (BZIP)"},
    {-3, "Error occured while memory-allocation"},
    {-4, "Input-data wrong (data) (BZIP)"},
    {-5, "Input-data wrong (magic) (BZIP)"},
    {-6, "I/O-error (BZIP)"},
    {-7, "Unexpected end of file (BZIP)"},
    {-8, "Buffer-overflow (BZIP)"},
    {-9, "Integer-fields unknown length (BZIP)"},
}};
// clang-format on

}  // namespace

const char* tableMessage(int value) {
  // The comparison is done in int, so 65536 matches no row instead of wrapping to 0.
  for (const MessageRow& row : kMessages) {
    if (row.code == value) return row.text;
  }
  return nullptr;
}

std::string resultMessage(ResultCode code) {
  const std::int16_t value = toInt(code);
  if (const char* text = tableMessage(value); text != nullptr) return text;
  // " Unbekannter Fehlercode: -32768  " needs 33 bytes.
  std::array<char, 48> fallback{};
  std::snprintf(fallback.data(), fallback.size(), " Unbekannter Fehlercode: %d  ", value);
  // The returned std::string copies the characters before the local buffer goes away.
  return fallback.data();
}

}  // namespace result
