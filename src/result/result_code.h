// Result codes of every operation that can fail, and their fixed message texts.
// A code travels unchanged from the layer that detected the condition up to the entry
// point, which alone turns it into text and the exit status.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace result {

// The values 1..4 and -1..-9 are the bzip2 library's own status codes; the compression
// stage passes them through with a single cast, so they must keep the library's numbers.
// clang-format 14 misreads the attribute of a scoped enum and would indent every line.
// clang-format off
enum class [[nodiscard]] ResultCode : std::int16_t {
  kOk = 0,
  kBzRunOk = 1,
  kBzFlushOk = 2,
  kBzFinishOk = 3,
  kBzStreamEnd = 4,
  kParametersWrong = 5,
  kWrongFunction = 6,
  kReadError = 7,
  kWriteError = 8,
  kInternalError1 = 9,
  kCryptReadError = 10,
  kCryptWriteError = 11,
  kKeyWrong = 12,
  kInputTooLong = 13,
  kInputTooShort = 14,
  kBlockCounterWrong = 15,
  kHeaderDataWrong = 16,
  kOpenParametersWrong = 17,
  kDataBlockInconsistent = 18,
  kKeyMissing = 19,
  kKeyLengthWrong = 20,
  kOkNameFromHeader = 21,  // success: the output name was taken from the packed file's header
  kOutputExists = 22,
  kFilenameWrong = 23,
  kHeaderTooShort = 24,
  kStdinNeedsDirection = 25,
  kStdinIsTerminal = 26,
  kStdoutIsTerminal = 27,
  kOutputNameMissing = 28,
  kHelpShown = 29,  // not a failure: help was requested
  kOpenInputError = 30,
  kOpenOutputError = 31,
  kRenameError = 32,
  kBzSequenceError = -1,
  kBzParamError = -2,
  kBzMemError = -3,  // also every failed memory request of our own
  kBzDataError = -4,
  kBzDataErrorMagic = -5,
  kBzIoError = -6,
  kBzUnexpectedEof = -7,
  kBzOutbuffFull = -8,
  kBzConfigError = -9,
};
// clang-format on

// Returns the fixed message of a code in the table. Any other value (21 and 29 included)
// yields " Unbekannter Fehlercode: %d  " filled with the code.
std::string resultMessage(ResultCode code);

// The fixed message of `value` when the table has one (21 and 29 have none), else nullptr.
const char* tableMessage(int value);

constexpr std::int16_t toInt(ResultCode code) { return static_cast<std::int16_t>(code); }

// GoogleTest otherwise prints a scoped enum as raw bytes.
inline void PrintTo(ResultCode code, std::ostream* os) {
  *os << "ResultCode(" << toInt(code) << ")";
}

}  // namespace result
