#include "cli/options.h"

#include <array>
#include <cstring>
#include <string_view>

#include "cli/key_prompt.h"
#include "common/terminal_text.h"
#include "platform/platform.h"
#include "settings/run_settings.h"
#include "trace/trace.h"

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

// The tuning switches -t<letter><n>: accepted values and the field each one sets.
struct TuningSwitch {
  char letter;
  int minValue;
  int maxValue;
  void (*apply)(RunSettings& settings, int value);
};

constexpr std::array<TuningSwitch, 10> kTuningSwitches = {{
    {'s', 1, 4, [](RunSettings& s, int n) { settings::applySizeSet(s, n); }},
    {'p', 0, 1, [](RunSettings& s, int n) { s.printNames = static_cast<std::uint8_t>(n); }},
    {'c', 0, 2, [](RunSettings& s, int n) { s.loopTrace = static_cast<std::uint8_t>(n); }},
    {'b', 1, 9, [](RunSettings& s, int n) { s.bzipBlockSize = static_cast<std::uint8_t>(n); }},
    {'v', 0, 4, [](RunSettings& s, int n) { s.bzipVerbosity = static_cast<std::uint8_t>(n); }},
    {'w', 0, 250, [](RunSettings& s, int n) { s.bzipWorkFactor = static_cast<std::int16_t>(n); }},
    {'a', 0, 2, [](RunSettings& s, int n) { s.traceLevel = static_cast<std::uint8_t>(n); }},
    {'k', 0, 1, [](RunSettings& s, int n) { s.keyTrace = static_cast<std::uint8_t>(n); }},
    {'d', 0, 1, [](RunSettings&, int) {}},  // accepted, no effect
    {'j', 0, 64, [](RunSettings& s, int n) { s.workerCount = static_cast<std::uint8_t>(n); }},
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
  char formatLetter = ' ';
  std::size_t userDataLength = 0;
  int positionalCount = 0;  // non-empty positional names
  std::array<std::array<char, kNameCapacity>, 2> positional{};
};

ResultCode applyTuning(RunSettings& settings, const char* rest) {
  const char letter = lowerAscii(rest[0]);
  for (const TuningSwitch& tuning : kTuningSwitches) {
    if (tuning.letter != letter) continue;
    int value = 0;
    if (!readNumber(rest + 1, value) || value < tuning.minValue || value > tuning.maxValue) break;
    tuning.apply(settings, value);
    return ResultCode::kOk;
  }
  return ResultCode::kParametersWrong;
}

// Applies one argument that begins with '-'; `text` is what follows the '-'.
ResultCode applyOption(const char* text, ScanState& state, ParsedCommand& command) {
  constexpr ResultCode kWrong = ResultCode::kParametersWrong;
  RunSettings& settings = command.settings;
  for (const WordOption& option : kWordOptions) {
    if (!equalsIgnoringCase(text, option.word)) continue;
    switch (option.kind) {
      case WordKind::kStdin:
        if (settings.useStdin) return kWrong;
        settings.useStdin = true;
        break;
      case WordKind::kStdout:
        if (settings.useStdout) return kWrong;
        settings.useStdout = true;
        break;
      default:
        if (state.seenFormat) return kWrong;
        state.seenFormat = true;
        state.formatLetter = option.formatLetter;
        break;
    }
    return ResultCode::kOk;
  }

  // Otherwise the first letter alone names the option.
  switch (lowerAscii(text[0])) {
    case 'k':
      if (state.seenKey) return kWrong;
      state.seenKey = true;
      state.pending = Pending::kKey;
      return ResultCode::kOk;
    case 'u':
      if (state.seenUserData) return kWrong;
      state.seenUserData = true;
      state.pending = Pending::kUserData;
      return ResultCode::kOk;
    case 'o':
      if (state.seenOverwrite) return kWrong;
      state.seenOverwrite = true;
      command.overwrite = true;
      return ResultCode::kOk;
    case 'b': {
      int value = 0;
      if (state.seenPieceSize || !readNumber(text + 1, value) || value < kMinPieceSize ||
          value > kMaxPieceSize) {
        return kWrong;
      }
      state.seenPieceSize = true;
      command.pieceSize = value;
      return ResultCode::kOk;
    }
    case 'c':
    case 'd':
      if (state.seenDirection) return kWrong;
      state.seenDirection = true;
      command.direction =
          lowerAscii(text[0]) == 'c' ? job::Direction::kPack : job::Direction::kUnpack;
      return ResultCode::kOk;
    case 't':
      return applyTuning(settings, text + 1);
    case 'l':
      if (state.seenList) return kWrong;
      state.seenList = true;
      return ResultCode::kOk;
    case 'v':
      if (state.seenTest) return kWrong;
      state.seenTest = true;
      return ResultCode::kOk;
    default:
      return kWrong;
  }
}

// A listing (-l) and a test (-v) read one packed file and write no output: they take one
// name or -stdin, and no direction, output option or format. A listing needs no key; a test
// decrypts, so it takes one.
ResultCode resolveReadOnly(const ScanState& state, ParsedCommand& command) {
  RunSettings& settings = command.settings;
  if ((state.seenList && (state.seenTest || state.seenKey)) || state.seenDirection ||
      state.seenOverwrite || state.seenUserData || state.seenFormat || settings.useStdout ||
      state.positionalCount != (settings.useStdin ? 0 : 1)) {
    return ResultCode::kParametersWrong;
  }
  command.direction = state.seenList ? job::Direction::kList : job::Direction::kTest;
  settings.testOnly = state.seenTest;
  if (settings.useStdin) {
    copyCut(command.inputName, kStdinName);
  } else {
    command.inputName = state.positional[0];
  }
  return ResultCode::kOk;
}

// Applies one argument that does not begin with '-'.
ResultCode applyValue(char* arg, int index, ScanState& state, ParsedCommand& command) {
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
      if (length < 1 || length > kMaxUserData) return ResultCode::kParametersWrong;
      std::memcpy(command.tagBlock.data() + kTagLetters, arg, length);
      state.userDataLength = length;
      break;
    }
    default:
      if (arg[0] == '\0') return ResultCode::kOk;  // an empty argument fills no place
      if (state.positionalCount == 2) return ResultCode::kParametersWrong;
      copyCut(state.positional[static_cast<std::size_t>(state.positionalCount)], arg);
      ++state.positionalCount;
      return ResultCode::kOk;
  }
  state.pending = Pending::kNone;
  return ResultCode::kOk;
}

// Fills the two names from the positional names and the standard-stream switches.
ResultCode resolveNames(const ScanState& state, ParsedCommand& command) {
  const RunSettings& settings = command.settings;
  const int required = (settings.useStdin ? 0 : 1) + (settings.useStdout ? 0 : 1);
  if (settings.useStdin || settings.useStdout) {
    if (state.positionalCount != required) return ResultCode::kParametersWrong;
  }
  int next = 0;
  auto takePositional = [&](std::array<char, kNameCapacity>& name) {
    if (next < state.positionalCount) name = state.positional[static_cast<std::size_t>(next)];
    ++next;
  };
  if (settings.useStdin) {
    copyCut(command.inputName, kStdinName);
  } else {
    takePositional(command.inputName);
  }
  if (settings.useStdout) {
    copyCut(command.outputName, kStdoutName);
  } else {
    takePositional(command.outputName);
  }
  return ResultCode::kOk;
}

}  // namespace

ResultCode parseCommandLine(int argc, char** argv, ParsedCommand& command) {
  command = ParsedCommand{};
  if (argc < 2) return ResultCode::kParametersWrong;
  if (argv[1][0] == '-' && (argv[1][1] == 'h' || argv[1][1] == 'H')) {
    return ResultCode::kHelpShown;
  }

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
      if (state.pending != Pending::kNone) return ResultCode::kParametersWrong;
      if (const auto rc = applyOption(arg + 1, state, command); rc != ResultCode::kOk) return rc;
    } else if (const auto rc = applyValue(arg, i, state, command); rc != ResultCode::kOk) {
      return rc;
    }
  }
  if (state.pending != Pending::kNone) return ResultCode::kParametersWrong;
  if (const auto rc = state.seenList || state.seenTest ? resolveReadOnly(state, command)
                                                       : resolveNames(state, command);
      rc != ResultCode::kOk) {
    return rc;
  }

  command.pieceSize = job::fittedPieceSize(command.pieceSize, command.settings.blockBufferSize);
  // The user data is already in place behind the four letters.
  job::makeTagBlock(command.tagBlock.data(), command.hasKey, state.formatLetter,
                    command.tagBlock.data() + kTagLetters, state.userDataLength);
  return ResultCode::kOk;
}

void echoCommandLine(int argc, char* const* argv, const ParsedCommand& command) {
  for (int i = 0; i < argc; ++i) {
    trace::trace("%s ", command.keyIndex > 0 && i == command.keyIndex
                            ? "****"
                            : common::escapeForTerminal(argv[i], true).c_str());
  }
  trace::trace("\n");
}

ResultCode parseOptions(int argc, char** argv, char* inputName, char* outputName,
                        RunSettings* settings) {
  ParsedCommand command;
  ResultCode rc = parseCommandLine(argc, argv, command);
  if (settings != nullptr) *settings = command.settings;
  if (rc == ResultCode::kOk) {
    if (command.settings.printNames == 1) echoCommandLine(argc, argv, command);
    // -k -: the run asks for the key itself, once its own checks have passed.
    const job::KeyRequest request{
        [](void*, std::span<char> key, bool twice) { return askForKey(key, twice); }, command.key};
    const bool keyGiven = command.hasKey && !command.keyFromTerminal;
    // The handlers go in before the run; the run says when its temporary file is theirs.
    const platform::Platform& os = platform::current();
    os.removeOnInterrupt(nullptr);
    const job::TempFileWatch watch{[](void*, job::TempEvent event, const char* path) {
      const platform::Platform& p = platform::current();
      switch (event) {
        case job::TempEvent::kHold:
          p.holdInterrupts(true);
          return;
        case job::TempEvent::kCreated:
          p.removeOnInterrupt(path);
          break;
        case job::TempEvent::kRenamed:
          p.settleInterrupts();
          break;
        default:
          p.removeOnInterrupt(nullptr);
          break;
      }
      p.holdInterrupts(false);
    }};
    job::RunHooks hooks;
    hooks.tempFile = &watch;
    job::Job job(command.settings);
    rc = job::runJob(job, command.direction, command.inputName.data(), command.outputName.data(),
                     keyGiven ? command.key.data() : nullptr, command.tagBlock.data(),
                     command.overwrite, command.pieceSize,
                     command.keyFromTerminal ? &request : nullptr, hooks);
    if (rc == ResultCode::kOk || rc == ResultCode::kOkNameFromHeader) {
      command.inputName.back() = '\0';
      command.outputName.back() = '\0';
      std::memcpy(inputName, command.inputName.data(), std::strlen(command.inputName.data()) + 1);
      std::memcpy(outputName, command.outputName.data(),
                  std::strlen(command.outputName.data()) + 1);
    }
  }
  wipe(command.key.data(), command.key.size());
  return rc;
}

}  // namespace cli
