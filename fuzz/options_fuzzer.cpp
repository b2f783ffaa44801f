// The option parser on command lines built from the input: the bytes are split at zero bytes
// and newlines into at most 24 arguments behind the program name. The parser only scans; it
// never runs a job. Its results must be one of its three codes and a consistent command, which
// the library takes as it stands.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/job_options.h"
#include "cli/options.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kMaxInput = 4096;
  constexpr std::size_t kMaxArguments = 24;
  if (size > kMaxInput) return 0;
  fuzzsupport::resetForInput();

  // Each argument in its own exactly sized allocation, so overreads show.
  std::vector<std::vector<char>> arguments;
  arguments.push_back({'k', 'r', 'v', 'c', '\0'});
  std::vector<char> current;
  for (std::size_t i = 0; i <= size && arguments.size() <= kMaxArguments; ++i) {
    if (i == size || data[i] == 0 || data[i] == '\n') {
      current.push_back('\0');
      arguments.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  std::vector<std::string> original;
  std::vector<char*> argv;
  for (auto& a : arguments) {
    original.emplace_back(a.data());
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  cli::ParsedCommand command;
  const int argc = static_cast<int>(arguments.size());
  const int rc = cli::parseCommandLine(argc, argv.data(), command);
  fuzzsupport::check(rc == KRVC_OK || rc == KRVC_PARAMETERS_WRONG || rc == cli::kHelpShown,
                     "parseCommandLine returned a code it never raises", rc);
  if (rc != KRVC_OK) return 0;

  api::JobSetup setup;
  fuzzsupport::check(api::checkOptions(command.options, setup) == result::ResultCode::kOk,
                     "the library refuses the parsed options");
  const settings::RunSettings& settings = setup.settings;
  fuzzsupport::check(command.inputName.back() == '\0' && command.outputName.back() == '\0',
                     "name not terminated");
  fuzzsupport::check(command.key.back() == '\0', "key not terminated");
  fuzzsupport::check(setup.pieceSize > 16 &&
                         static_cast<std::uint32_t>(setup.pieceSize) < settings.blockBufferSize,
                     "piece size does not fit a block", setup.pieceSize);
  fuzzsupport::check(setup.tagBlock[0] == 'R' && setup.tagBlock[2] == 'W' &&
                         setup.tagBlock[1] == (command.hasKey ? 'B' : 'C'),
                     "tag letters");
  fuzzsupport::check(std::memchr(setup.tagBlock.data(), '\0', setup.tagBlock.size()) != nullptr,
                     "tag block not terminated");
  fuzzsupport::check(settings.traceLevel <= 2 && settings.loopTrace <= 2 &&
                         settings.bzipBlockSize >= 1 && settings.bzipBlockSize <= 9 &&
                         settings.bzipWorkFactor >= 0 && settings.bzipWorkFactor <= 250,
                     "setting out of range");
  if (command.useStdin) {
    fuzzsupport::check(std::strcmp(command.inputName.data(), cli::kStdinName) == 0, "stdin name");
  }
  if (command.hasKey && command.keyFromTerminal) {
    // -k -: the key is asked for on the terminal later; no argument holds it.
    fuzzsupport::check(command.keyIndex == 0, "typed key with an argument index", command.keyIndex);
  } else if (command.hasKey) {
    // The key is the argument at keyIndex, cut to 63 characters, and that argument is wiped.
    fuzzsupport::check(command.keyIndex > 0 && command.keyIndex < argc, "key index",
                       command.keyIndex);
    const std::string& given = original[static_cast<std::size_t>(command.keyIndex)];
    fuzzsupport::check(given.compare(0, 63, command.key.data()) == 0, "key copy differs");
    fuzzsupport::check(argv[static_cast<std::size_t>(command.keyIndex)][0] == '\0',
                       "key left readable in argv");
  }
  return 0;
}
