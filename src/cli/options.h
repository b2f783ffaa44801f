// The option parser: validates the command line and fills the library's options record, the
// names and the standard-stream switches; parseOptions then hands the run to the library.
#pragma once

#include <array>
#include <cstddef>

#include "krvc/krvc.h"

namespace cli {

inline constexpr std::size_t kNameCapacity = 260;  // the name buffers of the entry point
inline constexpr std::size_t kMaxUserData = 256;   // characters after -u
// The key copy holds 63 characters: a header takes at most 56, so a longer key cut to 63
// characters is still refused as too long.
inline constexpr std::size_t kKeyCapacity = 64;
inline constexpr int kMinPieceSize = 256;
inline constexpr int kMaxPieceSize = 32768;
inline constexpr int kHelpShown = 29;  // -h: no run, the full help

// Placeholders that stand for the standard streams in the name buffers.
inline constexpr char kStdinName[] = "_stdin_";
inline constexpr char kStdoutName[] = "_stdout_";

// Everything the single run receives, as the command line resolved it. `options` points into
// the record's own key and user data, so the record is neither copied nor moved.
struct ParsedCommand {
  ParsedCommand() = default;
  ParsedCommand(const ParsedCommand&) = delete;
  ParsedCommand& operator=(const ParsedCommand&) = delete;
  ParsedCommand(ParsedCommand&&) = delete;
  ParsedCommand& operator=(ParsedCommand&&) = delete;
  ~ParsedCommand() = default;

  krvc_options options{};                         // direction -c -d -v, -b, -o, the format, -t..
  bool list = false;                              // -l
  std::array<char, kNameCapacity> inputName{};    // first positional or "_stdin_"
  std::array<char, kNameCapacity> outputName{};   // second positional or "_stdout_"
  bool useStdin = false;                          // -stdin
  bool useStdout = false;                         // -stdout
  bool hasKey = false;                            // -k was given (the key may be empty)
  bool keyFromTerminal = false;                   // -k -: the key is asked for on the terminal
  std::array<char, kKeyCapacity> key{};           // own copy of the key, cut at 63 characters
  int keyIndex = 0;                               // argv index of the key argument; 0 if none
  std::array<char, kMaxUserData + 1> userData{};  // -u, zero-terminated
};

// Scans argv[1..argc-1] without running anything: fills `command`. A positional name is cut to
// 259 characters, so one longer than 255 still reaches the run too long (23). The key is copied
// into `command.key` and its text in argv is overwritten with zero bytes, so it cannot be read
// from the process list; `-k -` only marks the key as one to ask for on the terminal. `-l`
// (list) takes one positional name or -stdin and none of -c, -d, -o, -k, -u, -stdout, an output
// name or a format word; `-v` (test) takes the same and may take -k, but not -l. Returns 0,
// kHelpShown (29) when the first argument begins with -h/-H, or 5 for any violation.
int parseCommandLine(int argc, char** argv, ParsedCommand& command);

// Writes every argument argv[0..argc-1] as "%s " and then "\n" to the message stream; the
// key argument is written as "****".
void echoCommandLine(int argc, char* const* argv, const ParsedCommand& command);

// Parses argv[1..argc-1] and performs the run through the library; after `-k -` the run asks
// for the key on the terminal once it knows it needs one. `inputName` and `outputName` are
// buffers of 260 characters that receive the names the run used when it returns 0 or 21.
// Returns 5 for any violation, 29 for a help request, otherwise the run's code. `command`, when
// given, receives the parse.
int parseOptions(int argc, char** argv, char* inputName, char* outputName,
                 ParsedCommand* command = nullptr);

}  // namespace cli
