// The job driver: one run from resolved names to the finished output file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "job/job.h"
#include "job/listing.h"
#include "job/progress.h"
#include "result/result_code.h"

namespace job {

using result::ResultCode;

inline constexpr std::size_t kNameCapacity = 260;  // the name buffers of the option parser
inline constexpr std::size_t kMaxUserData = 256;   // characters of user data (-u)
// Tag block: Type, Mode, Origin, Format letters + user data + terminating zero byte.
inline constexpr std::size_t kTagLetters = 4;
inline constexpr std::size_t kTagBlockCapacity = kTagLetters + kMaxUserData + 1;
// The key copy holds 63 characters: the header accepts at most 56, so a longer key cut to
// 63 characters is still rejected as too long.
inline constexpr std::size_t kKeyCapacity = 64;
inline constexpr std::int32_t kDefaultPieceSize = 2028;
inline constexpr std::int32_t kMinPieceSize = 256;
inline constexpr std::int32_t kMaxPieceSize = 32768;

// The names that stand for the standard streams; packing standard input stores kStdinName.
inline constexpr char kStdinName[] = "_stdin_";
inline constexpr char kStdoutName[] = "_stdout_";

enum class Direction : char {
  kPack = '1',
  kUnpack = '2',
  kDecide = '3',  // unpack a packed file, pack anything else
  kList = '4',    // list a packed file into a record; nothing is written, no key read
  kTest = '5',    // unpack a packed file, every check included, and write nothing at all
};

// Asks for a key and writes it into `key`, zero-terminated; with `twice` it is for packing (a
// person types it a second time to confirm it). `context` is the request's. Returns kOk or the
// failure's code.
using KeyPrompt = ResultCode (*)(void* context, std::span<char> key, bool twice);

// A key that the run asks for itself (-k -), only once it knows that it needs one: after the
// checks of the names, the standard streams and the input (23, 25 to 27, 30) and, for a named
// output, of the output (23, 22, 31), and before any output is created. Packing asks twice.
// Unpacking asks once, and only when the header shows that the file needs a key; with the
// direction left to the content, the header decides which of the two the run does.
struct KeyRequest {
  KeyPrompt ask = nullptr;
  std::span<char> key;  // receives the key; the caller wipes it after the run
  void* context = nullptr;
};

// What happens to a run's temporary file, for a caller that removes it on an interrupt.
enum class TempEvent : std::uint8_t {
  kHold,      // about to be created or renamed: hold the interrupts until the next event
  kCreated,   // exists now under the path given
  kRenamed,   // moved into place: the run has succeeded
  kReleased,  // none to remove any more: not created, removed, or kept after a failed rename
};

struct TempFileWatch {
  void (*note)(void* user, TempEvent event, const char* path) = nullptr;  // path: kCreated only
  void* user = nullptr;
};

// What a run does differently from a plain one, which reads and writes the standard streams,
// keeps its listing and its progress to itself, and tells nobody of its temporary file.
struct RunHooks {
  std::FILE* input = nullptr;                // with -stdin: read instead of standard input
  std::FILE* output = nullptr;               // with -stdout: written instead of standard output
  ListedFile* listing = nullptr;             // a listing fills it
  const ProgressReport* progress = nullptr;  // the progress goes there; none without it
  // Told of the temporary file, so that a tool's signal handler can remove it; the run itself
  // leaves the signals of its host alone.
  const TempFileWatch* tempFile = nullptr;
};

// Performs one run of `job`. `inputName` and `outputName` are buffers of kNameCapacity characters,
// used in and out: on return they hold the resolved full paths the run used (empty for a
// standard stream or when the run ended before resolving); a test leaves them as given. `key` may
// be null; with a `keyRequest` it is null and the run asks for the key as that record says.
// `tagBlock` is the four FormatTag letters followed by the user data and a zero byte. Returns kOk,
// kOkNameFromHeader (21) or the failure's code.
ResultCode runJob(Job& job, Direction direction, char* inputName, char* outputName, const char* key,
                  const char* tagBlock, bool overwrite, std::int32_t pieceSize,
                  const KeyRequest* keyRequest = nullptr, const RunHooks& hooks = RunHooks{});

// Fills `tagBlock` (kTagBlockCapacity characters) for runJob: a record stream of this system,
// compressed and encrypted when `keyed`, else compressed only, with the format letter
// `formatLetter` (' ' for none) and `userData` (at most kMaxUserData characters) behind it.
void makeTagBlock(char* tagBlock, bool keyed, char formatLetter, const char* userData,
                  std::size_t userDataLength);

// The piece size a run uses for the size `pieceSize` asked for: a piece must fit a block of
// `blockSize` bytes with room to spare.
std::int32_t fittedPieceSize(std::int32_t pieceSize, std::uint32_t blockSize);

// Writes into `tempPath` (capacity `capacity`) the output path with everything behind its last
// '/' replaced by "krvc.temp", or "krvc.temp" alone when it has none, so that the temporary
// file lies in the output file's directory. The platform adds a suffix unique to
// the run when it creates the file. Returns false when the result does not fit.
bool makeTempName(const char* outputPath, char* tempPath, std::size_t capacity);

}  // namespace job
