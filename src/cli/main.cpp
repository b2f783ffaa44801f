// Process entry: one run from the command line to the exit status.
#include <array>

#include "cli/options.h"
#include "cli/usage.h"
#include "common/terminal_text.h"
#include "result/result_code.h"
#include "settings/run_settings.h"
#include "trace/trace.h"

int main(int argc, char** argv) {
  using result::ResultCode;
  std::array<char, cli::kNameCapacity> inputName{};
  std::array<char, cli::kNameCapacity> outputName{};
  settings::RunSettings settings;
  const ResultCode rc =
      cli::parseOptions(argc, argv, inputName.data(), outputName.data(), &settings);

  const char* const programPath = argc > 0 ? argv[0] : nullptr;
  switch (rc) {
    case ResultCode::kHelpShown:
      cli::printUsage(ResultCode::kOk, programPath);
      return 0;
    case ResultCode::kOkNameFromHeader:
      // The name came from the packed file.
      trace::trace("Output filename:\n%s\n",
                   common::escapeForTerminal(outputName.data(), true).c_str());
      return 0;
    case ResultCode::kOk:
      // A test names the file it found sound, as the command line gave it.
      if (settings.testOnly) {
        trace::trace("krvc: %s: OK\n", common::escapeForTerminal(inputName.data(), true).c_str());
      }
      if (settings.printNames == 1) {
        trace::trace("Input filename : %s\nOutput filename: %s\n",
                     common::escapeForTerminal(inputName.data(), true).c_str(),
                     common::escapeForTerminal(outputName.data(), true).c_str());
      }
      return 0;
    default:
      cli::printUsage(rc, programPath);
      // A negative code leaves the process as the status POSIX makes of it (-5 gives 251).
      return result::toInt(rc);
  }
}
