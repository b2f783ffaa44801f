// Process entry: one run from the command line to the exit status.
#include <array>

#include "cli/messages.h"
#include "cli/options.h"
#include "cli/usage.h"
#include "common/terminal_text.h"
#include "krvc/krvc.h"

int main(int argc, char** argv) {
  std::array<char, cli::kNameCapacity> inputName{};
  std::array<char, cli::kNameCapacity> outputName{};
  cli::ParsedCommand command;
  const int rc = cli::parseOptions(argc, argv, inputName.data(), outputName.data(), &command);

  const char* const programPath = argc > 0 ? argv[0] : nullptr;
  switch (rc) {
    case cli::kHelpShown:
      cli::printUsage(KRVC_OK, programPath);
      return 0;
    case KRVC_OK_NAME_FROM_HEADER:
      // The name came from the packed file.
      cli::message("Output filename:\n%s\n",
                   common::escapeForTerminal(outputName.data(), true).c_str());
      return 0;
    case KRVC_OK:
      // A test names the file it found sound, as the command line gave it.
      if (command.options.direction == KRVC_TEST) {
        cli::message("krvc: %s: OK\n", common::escapeForTerminal(inputName.data(), true).c_str());
      }
      if (command.options.print_names == 1) {
        cli::message("Input filename : %s\nOutput filename: %s\n",
                     common::escapeForTerminal(inputName.data(), true).c_str(),
                     common::escapeForTerminal(outputName.data(), true).c_str());
      }
      return 0;
    default:
      cli::printUsage(rc, programPath);
      // A negative code leaves the process as the status POSIX makes of it (-5 gives 251).
      return rc;
  }
}
