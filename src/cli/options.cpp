#include "cli/options.h"

#include <array>
#include <cstring>
#include <span>
#include <string_view>

#include "cli/key_prompt.h"
#include "cli/messages.h"
#include "cli/tool_run.h"
#include "common/terminal_text.h"

namespace cli {
namespace {

enum class WordKind : std::uint8_t { kStdin, kStdout, kFormat };

struct WordOption {
  std::string_view word;  // compared ignoring case with the whole text after '-'
  WordKind kind;
  char formatLetter;  // for kFormat: the letter the FormatTag carries
};

constexpr std::array<WordOption, 9> kWordOptions = {{
    {"stdin", WordKind::kStdin, ' '},
    {"stdout", WordKind::kStdout, ' '},
    {"text", WordKind::kFormat, 'T'},
    {"textde", WordKind::kFormat, 'D'},
    {"textdedos", WordKind::kFormat, 'O'},
    {"textdos", WordKind::kFormat, 'M'},
    {"textbin", WordKind::kFormat, 'R'},
    {"rec", WordKind::kFormat, 'R'},
    {"bin", WordKind::kFormat, 'B'},
}};

constexpr int kOk = KRVC_OK;
constexpr int kWrong = KRVC_PARAMETERS_WRONG;

// The tuning switches -t<letter><n>: accepted values and the field each one sets.
struct TuningSwitch {
  char letter;
  int minValue;
  int maxValue;
  int krvc_options::*field;  // nullptr: accepted, no effect
};

constexpr std::array<TuningSwitch, 10> kTuningSwitches = {{
    {'s', 1, 4, &krvc_options::size_set},
    {'p', 0, 1, &krvc_options::print_names},
    {'c', 0, 2, &krvc_options::loop_trace},
    {'b', 1, 9, &krvc_options::bzip_block_size},
    {'v', 0, 4, &krvc_options::bzip_verbosity},
    {'w', 0, 250, &krvc_options::bzip_work_factor},
    {'a', 0, 2, &krvc_options::trace_level},
    {'k', 0, 1, &krvc_options::key_trace},
    {'d', 0, 1, nullptr},
    {'j', 0, 64, &krvc_options::workers},
}};

// Large enough to be out of every range; stops the number from overflowing.
constexpr int kNumberCeiling = 1000000;

constexpr char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equalsIgnoringCase(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lowerAscii(text[i]) != word[i]) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the decimal number that starts at `text`; trailing characters are ignored.
// False when `text` does not start with a digit.
bool readNumber(const char* text, int& value) {
  if (!isDigit(*text)) return false;
  value = 0;
  for (; isDigit(*text); ++text) {
    value = value * 10 + (*text - '0');
    if (value > kNumberCeiling) value = kNumberCeiling;
  }
  return true;
}

// Copies `text` into a fixed buffer, cut to its capacity minus the zero byte.
template <std::size_t N>
void copyCut(std::array<char, N>& buffer, const char* text) {
  const std::size_t length = strnlen(text, N - 1);
  std::memcpy(buffer.data(), text, length);
  buffer[length] = '\0';
}

// Overwrites with zero bytes in a way the compiler may not drop as a dead store.
void wipe(char* text, std::size_t length) {
  volatile char* p = text;
  for (std::size_t i = 0; i < length; ++i) p[i] = '\0';
}

enum class Pending : std::uint8_t { kNone, kKey, kUserData };

// What the scan has seen so far, beyond what goes straight into the command.
struct ScanState {
  Pending pending = Pending::kNone;
  bool seenKey = false;
  bool seenUserData = false;
  bool seenOverwrite = false;
  bool seenPieceSize = false;
  bool seenDirection = false;
  bool seenFormat = false;  // the seven format words share this mark
  bool seenList = false;
  bool seenTest = false;
  int positionalCount = 0;  // non-empty positional names
  std::array<std::array<char, kNameCapacity>, 2> positional{};
};

int applyTuning(krvc_options& options, const char* rest) {
  const char letter = lowerAscii(rest[0]);
  for (const TuningSwitch& tuning : kTuningSwitches) {
    if (tuning.letter != letter) continue;
    int value = 0;
    if (!readNumber(rest + 1, value) || value < tuning.minValue || value > tuning.maxValue) break;
    if (tuning.field != nullptr) options.*tuning.field = value;
    return kOk;
  }
  return kWrong;
}

// Applies one argument that begins with '-'; `text` is what follows the '-'.
int applyOption(const char* text, ScanState& state, ParsedCommand& command) {
  krvc_options& options = command.options;
  for (const WordOption& option : kWordOptions) {
    if (!equalsIgnoringCase(text, option.word)) continue;
    switch (option.kind) {
      case WordKind::kStdin:
        if (command.useStdin) return kWrong;
        command.useStdin = true;
        break;
      case WordKind::kStdout:
        if (command.useStdout) return kWrong;
        command.useStdout = true;
        break;
      default:
        if (state.seenFormat) return kWrong;
        state.seenFormat = true;
        options.data_format = option.formatLetter;
        break;
    }
    return kOk;
  }

  // Otherwise the first letter alone names the option.
  switch (lowerAscii(text[0])) {
    case 'k':
      if (state.seenKey) return kWrong;
      state.seenKey = true;
      state.pending = Pending::kKey;
      return kOk;
    case 'u':
      if (state.seenUserData) return kWrong;
      state.seenUserData = true;
      state.pending = Pending::kUserData;
      return kOk;
    case 'o':
      if (state.seenOverwrite) return kWrong;
      state.seenOverwrite = true;
      options.overwrite = 1;
      return kOk;
    case 'b': {
      int value = 0;
      if (state.seenPieceSize || !readNumber(text + 1, value) || value < kMinPieceSize ||
          value > kMaxPieceSize) {
        return kWrong;
      }
      state.seenPieceSize = true;
      options.piece_size = value;
      return kOk;
    }
    case 'c':
    case 'd':
      if (state.seenDirection) return kWrong;
      state.seenDirection = true;
      options.direction = lowerAscii(text[0]) == 'c' ? KRVC_PACK : KRVC_UNPACK;
      return kOk;
    case 't':
      return applyTuning(options, text + 1);
    case 'l':
      if (state.seenList) return kWrong;
      state.seenList = true;
      return kOk;
    case 'v':
      if (state.seenTest) return kWrong;
      state.seenTest = true;
      return kOk;
    default:
      return kWrong;
  }
}

// A listing (-l) and a test (-v) read one packed file and write no output: they take one
// name or -stdin, and no direction, output option or format. A listing needs no key; a test
// decrypts, so it takes one.
int resolveReadOnly(const ScanState& state, ParsedCommand& command) {
  if ((state.seenList && (state.seenTest || state.seenKey)) || state.seenDirection ||
      state.seenOverwrite || state.seenUserData || state.seenFormat || command.useStdout ||
      state.positionalCount != (command.useStdin ? 0 : 1)) {
    return kWrong;
  }
  command.list = state.seenList;
  if (state.seenTest) command.options.direction = KRVC_TEST;
  if (command.useStdin) {
    copyCut(command.inputName, kStdinName);
  } else {
    command.inputName = state.positional[0];
  }
  return kOk;
}

// Applies one argument that does not begin with '-'.
int applyValue(char* arg, int index, ScanState& state, ParsedCommand& command) {
  switch (state.pending) {
    case Pending::kKey: {
      copyCut(command.key, arg);
      command.hasKey = true;
      command.keyIndex = index;
      wipe(arg, std::strlen(arg));
      break;
    }
    case Pending::kUserData: {
      const std::size_t length = strnlen(arg, kMaxUserData + 1);
      if (length < 1 || length > kMaxUserData) return kWrong;
      copyCut(command.userData, arg);
      command.options.user_data = command.userData.data();
      break;
    }
    default:
      if (arg[0] == '\0') return kOk;  // an empty argument fills no place
      if (state.positionalCount == 2) return kWrong;
      copyCut(state.positional[static_cast<std::size_t>(state.positionalCount)], arg);
      ++state.positionalCount;
      return kOk;
  }
  state.pending = Pending::kNone;
  return kOk;
}

// Fills the two names from the positional names and the standard-stream switches.
int resolveNames(const ScanState& state, ParsedCommand& command) {
  const int required = (command.useStdin ? 0 : 1) + (command.useStdout ? 0 : 1);
  if (command.useStdin || command.useStdout) {
    if (state.positionalCount != required) return kWrong;
  }
  int next = 0;
  auto takePositional = [&](std::array<char, kNameCapacity>& name) {
    if (next < state.positionalCount) name = state.positional[static_cast<std::size_t>(next)];
    ++next;
  };
  if (command.useStdin) {
    copyCut(command.inputName, kStdinName);
  } else {
    takePositional(command.inputName);
  }
  if (command.useStdout) {
    copyCut(command.outputName, kStdoutName);
  } else {
    takePositional(command.outputName);
  }
  return kOk;
}

// Puts a record back to the defaults, those of a command line without switches.
void clear(ParsedCommand& command) {
  wipe(command.key.data(), command.key.size());
  command.options = krvc_options{};
  (void)krvc_options_init(&command.options, sizeof command.options);
  command.list = false;
  command.inputName = {};
  command.outputName = {};
  command.useStdin = false;
  command.useStdout = false;
  command.hasKey = false;
  command.keyFromTerminal = false;
  command.keyIndex = 0;
  command.userData = {};
}

}  // namespace

int parseCommandLine(int argc, char** argv, ParsedCommand& command) {
  clear(command);
  if (argc < 2) return kWrong;
  if (argv[1][0] == '-' && (argv[1][1] == 'h' || argv[1][1] == 'H')) return kHelpShown;

  ScanState state;
  for (int i = 1; i < argc; ++i) {
    char* const arg = argv[i];
    if (arg[0] == '-') {
      if (state.pending == Pending::kKey && arg[1] == '\0') {
        command.hasKey = true;
        command.keyFromTerminal = true;
        state.pending = Pending::kNone;
        continue;
      }
      // Otherwise a key or user data can never begin with '-'.
      if (state.pending != Pending::kNone) return kWrong;
      if (const int rc = applyOption(arg + 1, state, command); rc != kOk) return rc;
    } else if (const int rc = applyValue(arg, i, state, command); rc != kOk) {
      return rc;
    }
  }
  if (state.pending != Pending::kNone) return kWrong;
  if (const int rc = state.seenList || state.seenTest ? resolveReadOnly(state, command)
                                                      : resolveNames(state, command);
      rc != kOk) {
    return rc;
  }
  // The run checks the key's length where the command line always has: when it uses the key.
  if (command.hasKey && !command.keyFromTerminal) command.options.key = command.key.data();
  if (command.keyFromTerminal) {
    command.options.ask_key = [](void*, char* key, std::size_t capacity, int packing) {
      return askForKey(std::span(key, capacity), packing != 0);
    };
  }
  command.options.late_key_check = 1;
  return kOk;
}

void echoCommandLine(int argc, char* const* argv, const ParsedCommand& command) {
  for (int i = 0; i < argc; ++i) {
    message("%s ", command.keyIndex > 0 && i == command.keyIndex
                       ? "****"
                       : common::escapeForTerminal(argv[i], true).c_str());
  }
  writeMessage("\n");
}

int parseOptions(int argc, char** argv, char* inputName, char* outputName, ParsedCommand* command) {
  ParsedCommand own;
  ParsedCommand& parsed = command != nullptr ? *command : own;
  int rc = parseCommandLine(argc, argv, parsed);
  if (rc == kOk) {
    if (parsed.options.print_names == 1) echoCommandLine(argc, argv, parsed);
    rc = runCommand(parsed, inputName, outputName);
  }
  wipe(parsed.key.data(), parsed.key.size());
  return rc;
}

}  // namespace cli
