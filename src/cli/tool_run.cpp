#include "cli/tool_run.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "cli/listing_text.h"
#include "cli/messages.h"
#include "cli/progress_line.h"
#include "platform/platform.h"

namespace cli {
namespace {

// The standard streams as the library's read and write functions. A read that sets the
// stream's error mark is a read error, whatever it brought, as the run takes a failing input
// stream of its own; a write is flushed at once, so that a failing output ends the run where
// it fails.
ptrdiff_t readStandardInput(void* /*user*/, void* buffer, size_t capacity) {
  const platform::Platform& os = platform::current();
  std::FILE* const in = os.standardInput();
  const std::size_t n = os.read(buffer, capacity, in);
  if (os.error(in)) return -1;
  return static_cast<ptrdiff_t>(n);
}

int writeStandardOutput(void* /*user*/, const void* data, size_t size) {
  const platform::Platform& os = platform::current();
  std::FILE* const out = os.standardOutput();
  return os.write(data, size, out) == size && os.flush(out) == 0 ? 0 : 1;
}

// The terminal checks of the standard streams, in the command line's order: a name too long
// (23) and -stdin without a direction (25) come first, and the run reports those itself.
int terminalCheck(const ParsedCommand& command) {
  if (std::strlen(command.inputName.data()) > kMaxNameLength ||
      std::strlen(command.outputName.data()) > kMaxNameLength) {
    return KRVC_OK;
  }
  if (command.useStdin && !command.list && command.options.direction == KRVC_DECIDE) {
    return KRVC_OK;
  }
  const platform::Platform& os = platform::current();
  if (command.useStdin && os.isTerminal(os.standardInput())) return KRVC_STDIN_IS_TERMINAL;
  if (command.useStdout && os.isTerminal(os.standardOutput())) return KRVC_STDOUT_IS_TERMINAL;
  return KRVC_OK;
}

// The signal handlers' side of the temporary file: it is created and remembered, and renamed
// and forgotten, with the three signals held in between.
void watchTempFile(void* /*user*/, int event, const char* path) {
  const platform::Platform& os = platform::current();
  switch (event) {
    case KRVC_TEMP_HOLD:
      os.holdInterrupts(true);
      return;
    case KRVC_TEMP_CREATED:
      os.removeOnInterrupt(path);
      break;
    case KRVC_TEMP_RENAMED:
      os.settleInterrupts();
      break;
    default:
      os.removeOnInterrupt(nullptr);
      break;
  }
  os.holdInterrupts(false);
}

// The named input, or none for standard input.
const char* inputPath(const ParsedCommand& command) {
  return command.useStdin ? nullptr : command.inputName.data();
}

// -l: the listing's lines on standard output, the header's before the totals, so that they are
// there when the data section fails.
int list(krvc_job* job, const ParsedCommand& command, char* inputName) {
  std::vector<unsigned char> userData(KRVC_MAX_STORED_USER_DATA);
  krvc_listing listing{};
  listing.size = sizeof listing;
  listing.user_data_all = userData.data();
  listing.user_data_all_capacity = userData.size();
  int rc = krvc_job_list(job, inputPath(command), command.useStdin ? readStandardInput : nullptr,
                         nullptr, &listing, inputName, kNameCapacity);
  const platform::Platform& os = platform::current();
  std::FILE* const out = os.standardOutput();
  bool written = true;
  if (listing.header_read != 0) written = printListedHeader(out, listing) && os.flush(out) == 0;
  if (rc != KRVC_OK) return rc;
  written = printListedTotals(out, listing) && written;
  if (os.flush(out) != 0 || os.error(out)) written = false;
  rc = written ? KRVC_OK : KRVC_WRITE_ERROR;
  return rc;
}

}  // namespace

int runCommand(const ParsedCommand& command, char* inputName, char* outputName) {
  const platform::Platform& os = platform::current();
  os.setBinaryMode(os.standardInput());
  os.setBinaryMode(os.standardOutput());
  // The handlers go in before anything is opened; the run says when a file is theirs. They
  // also make a write to a closed pipe fail instead of ending the process.
  os.removeOnInterrupt(nullptr);
  if (const int rc = terminalCheck(command); rc != KRVC_OK) return rc;

  krvc_options options = command.options;
  options.message = takeMessage;
  options.names_by_caller = 1;
  options.temp_file = watchTempFile;
  ProgressLine line;
  if (ProgressLine::wanted()) {
    options.progress = ProgressLine::report;
    options.progress_user = &line;
    // Standard input comes as a stream, whose size the library cannot see.
    platform::FileMetadata input;
    if (command.useStdin && os.statFile(os.standardInput(), &input) && input.regular) {
      line.assumeTotal(input.size);
    }
  }
  krvc_job* job = nullptr;
  if (const int rc = krvc_job_create(&options, &job); rc != KRVC_OK) return rc;
  const std::unique_ptr<krvc_job, void (*)(krvc_job*)> owned(job, krvc_job_destroy);

  std::array<char, kNameCapacity> usedInput{};
  std::array<char, kNameCapacity> usedOutput{};
  int rc = KRVC_OK;
  if (command.list) {
    rc = list(job, command, usedInput.data());
  } else {
    const bool test = options.direction == KRVC_TEST;
    rc = krvc_job_run(job, inputPath(command), command.useStdin ? readStandardInput : nullptr,
                      nullptr, command.useStdout || test ? nullptr : command.outputName.data(),
                      command.useStdout ? writeStandardOutput : nullptr, nullptr, usedInput.data(),
                      usedInput.size(), usedOutput.data(), usedOutput.size());
  }
  // Whatever the outcome, the screen is clean before anything else is printed.
  line.erase();
  if (rc == KRVC_OK || rc == KRVC_OK_NAME_FROM_HEADER) {
    std::memcpy(inputName, usedInput.data(), usedInput.size());
    std::memcpy(outputName, usedOutput.data(), usedOutput.size());
  }
  return rc;
}

}  // namespace cli
