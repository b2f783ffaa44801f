// Process entry: one run from the command line to the exit status.
#include <array>

#include "cli/options.h"
#include "cli/result_code.h"
#include "cli/run_settings.h"
#include "cli/terminal_text.h"
#include "cli/trace.h"
#include "cli/usage.h"

int main(int argc, char** argv) {
  using cli::ResultCode;
  std::array<char, cli::kNameCapacity> inputName{};
  std::array<char, cli::kNameCapacity> outputName{};
  cli::RunSettings settings;
  const ResultCode rc =
      cli::parseOptions(argc, argv, inputName.data(), outputName.data(), &settings);

  const char* const programPath = argc > 0 ? argv[0] : nullptr;
  switch (rc) {
    case ResultCode::kHelpShown:
      cli::printUsage(ResultCode::kOk, programPath);
      return 0;
    case ResultCode::kOkNameFromHeader:
      // The name came from the packed file.
      cli::trace("Output filename:\n%s\n", cli::escapeForTerminal(outputName.data(), true).c_str());
      return 0;
    case ResultCode::kOk:
      // A test names the file it found sound, as the command line gave it.
      if (settings.testOnly) {
        cli::trace("krvc: %s: OK\n", cli::escapeForTerminal(inputName.data(), true).c_str());
      }
      if (settings.printNames == 1) {
        cli::trace("Input filename : %s\nOutput filename: %s\n",
                   cli::escapeForTerminal(inputName.data(), true).c_str(),
                   cli::escapeForTerminal(outputName.data(), true).c_str());
      }
      return 0;
    default:
      cli::printUsage(rc, programPath);
      // A negative code leaves the process as the status POSIX makes of it (-5 gives 251).
      return cli::toInt(rc);
  }
}
