// The job driver: one run from resolved names to the finished output file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "cli/result_code.h"

namespace job {

using cli::ResultCode;

inline constexpr std::size_t kNameCapacity = 260;  // the name buffers of the option parser

// The names that stand for the standard streams; packing standard input stores kStdinName.
inline constexpr char kStdinName[] = "_stdin_";
inline constexpr char kStdoutName[] = "_stdout_";

enum class Direction : char {
  kPack = '1',
  kUnpack = '2',
  kDecide = '3',  // unpack a packed file, pack anything else
  kList = '4',    // list a packed file on standard output; nothing is written, no key read
  kTest = '5',    // unpack a packed file, every check included, and write nothing at all
};

// Asks on the terminal for a key and writes it into `key`, zero-terminated; with `twice` it is
// typed a second time to confirm it. Returns kOk or the failure's code.
using KeyPrompt = ResultCode (*)(std::span<char> key, bool twice);

// A key that the run asks for itself (-k -), only once it knows that it needs one: after the
// checks of the names, the standard streams and the input (23, 25 to 27, 30) and, for a named
// output, of the output (23, 22, 31), and before any output is created. Packing asks twice.
// Unpacking asks once, and only when the header shows that the file needs a key; with the
// direction left to the content, the header decides which of the two the run does.
struct KeyRequest {
  KeyPrompt ask = nullptr;
  std::span<char> key;  // receives the key; the caller wipes it after the run
};

// Performs one run. `inputName` and `outputName` are buffers of kNameCapacity characters,
// used in and out: on return they hold the resolved full paths the run used (empty for a
// standard stream or when the run ended before resolving); a test leaves them as given. `key` may
// be null; with a `keyRequest` it is null and the run asks for the key as that record says.
// `tagBlock` is the four FormatTag letters followed by the user data and a zero byte. Returns kOk,
// kOkNameFromHeader (21) or the failure's code.
ResultCode runJob(Direction direction, char* inputName, char* outputName, const char* key,
                  const char* tagBlock, bool overwrite, std::int32_t pieceSize,
                  const KeyRequest* keyRequest = nullptr);

// Writes into `tempPath` (capacity `capacity`) the output path with everything behind its last
// '/' replaced by "krvc.temp", or "krvc.temp" alone when it has none, so that the temporary
// file lies in the output file's directory. The platform adds a suffix unique to
// the run when it creates the file. Returns false when the result does not fit.
bool makeTempName(const char* outputPath, char* tempPath, std::size_t capacity);

}  // namespace job
