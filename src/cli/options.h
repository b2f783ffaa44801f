// The option parser: validates the command line, fills the run settings, resolves the names
// for the standard streams, builds the FormatTag block and hands the run to the job driver.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "job/job_driver.h"
#include "result/result_code.h"
#include "settings/run_settings.h"

namespace cli {

using result::ResultCode;
using settings::RunSettings;

inline constexpr std::size_t kNameCapacity = job::kNameCapacity;  // 260, as runJob's buffers
using job::kDefaultPieceSize;
using job::kKeyCapacity;
using job::kMaxPieceSize;
using job::kMaxUserData;  // characters after -u
using job::kMinPieceSize;
using job::kTagBlockCapacity;
using job::kTagLetters;

// Placeholders that stand for the standard streams in the name buffers.
using job::kStdinName;
using job::kStdoutName;

// Everything the single call of runJob receives, as the command line resolved it.
struct ParsedCommand {
  job::Direction direction = job::Direction::kDecide;  // -c '1', -d '2', neither '3', -l, -v
  std::array<char, kNameCapacity> inputName{};         // first positional or "_stdin_"
  std::array<char, kNameCapacity> outputName{};        // second positional or "_stdout_"
  bool hasKey = false;                                 // -k was given (the key may be empty)
  bool keyFromTerminal = false;                        // -k -: the key is asked for on the terminal
  std::array<char, kKeyCapacity> key{};                // own copy of the key, cut at 63 characters
  int keyIndex = 0;                                    // argv index of the key argument; 0 if none
  std::array<char, kTagBlockCapacity> tagBlock{};      // FormatTag letters, user data, zero byte
  bool overwrite = false;                              // -o
  std::int32_t pieceSize = kDefaultPieceSize;          // -b, then adjusted to the block size
  RunSettings settings;                                // the switches -t.., -stdin, -stdout, -v
};

// Scans argv[1..argc-1] without running anything: fills `command`, its settings included. A
// positional name is cut to 259 characters, so one longer than 255 still reaches runJob too long
// (23). The key is copied into `command.key` and its text in argv is overwritten with zero bytes,
// so it cannot be read from the process list; `-k -` only marks the key as one to ask for on the
// terminal. `-l` (list) takes one positional name or -stdin and none of -c, -d, -o, -k, -u,
// -stdout, an output name or a format word; `-v` (test) takes the same and may take -k, but not -l.
// Returns kOk, kHelpShown (29) when the first argument begins with -h/-H, or
// kParametersWrong (5) for any violation.
ResultCode parseCommandLine(int argc, char** argv, ParsedCommand& command);

// Writes every argument argv[0..argc-1] as "%s " and then "\n" to the message stream; the
// key argument is written as "****".
void echoCommandLine(int argc, char* const* argv, const ParsedCommand& command);

// Parses argv[1..argc-1] and performs the run; after `-k -` the run asks for the key on the
// terminal once it knows it needs one (see job::KeyRequest). `inputName` and `outputName` are
// buffers of 260 characters that receive the final names when the run returns 0 or 21. Returns 5
// for any violation, 29 for a help request, otherwise the run's code.
// `settings`, when given, receives the settings the run used (or the parse reached).
ResultCode parseOptions(int argc, char** argv, char* inputName, char* outputName,
                        RunSettings* settings = nullptr);

}  // namespace cli
