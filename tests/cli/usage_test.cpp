/*
 * Checks the usage and message output of krvc at two levels. The Usage tests call the functions in
 * this process and read the text through a MessageCapture or a replaced platform write. The
 * EntryPoint tests start the built program as a child whose streams go to files in a fresh
 * directory, then compare the exit status and both texts. Both levels use the same usage.txt
 * golden text, so the function call and the program must agree byte for byte.
 */
#include "cli/usage.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/messages.h"
#include "cli_test_support.h"
#include "krvc/krvc.h"
#include "platform/platform.h"
#include "support/argv.h"
#include "trace/trace.h"

namespace {

using cli_test::goldenText;
using cli_test::shortUsageBody;
using cli_test::splitLines;

TEST(Usage, ProgramNameIsTheLastPathComponent) {
  struct Case {
    const char* path;
    const char* name;
  };
  // Slash and backslash both separate, and the last of either kind counts: dir/sub\mixed gives
  // mixed. A trailing separator, an empty path and a null path must all give an empty string, not
  // a null pointer.
  const std::vector<Case> cases = {
      {R"(C:\tools\bin\tool.exe)", "tool.exe"},
      {"/usr/local/bin/krvc", "krvc"},
      {"dir/sub\\mixed", "mixed"},
      {"krvc", "krvc"},
      {"trailing/", ""},
      {"", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path == nullptr ? "(null)" : c.path);
    EXPECT_STREQ(cli::programName(c.path), c.name);
  }
}

TEST(Usage, ShortUsageShowsCodeMessageAndName) {
  struct Case {
    int code;
    const char* firstLine;
  };
  // -10 has no message of its own, so the number shows up twice: once in the prefix and once
  // inside the fallback text, whose extra blanks belong to the expected line.
  const std::vector<Case> cases = {
      {KRVC_OUTPUT_EXISTS, "Fehlercode: 22 = Output-file is already existing"},
      {KRVC_BZ_DATA_ERROR_MAGIC, "Fehlercode: -5 = Input-data wrong (magic) (BZIP)"},
      {-10, "Fehlercode: -10 =  Unbekannter Fehlercode: -10  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstLine);
    cli_test::MessageCapture capture;
    cli::printUsage(c.code, "C:\\bin\\krvc");
    std::vector<std::string> lines = splitLines(capture.text());
    // One message line plus the 18 lines of the body. Asserting here stops the test before front()
    // and erase() could run on an empty vector.
    ASSERT_EQ(lines.size(), 19U);
    EXPECT_EQ(lines.front(), c.firstLine);
    lines.erase(lines.begin());
    EXPECT_EQ(lines, shortUsageBody());
  }
}

// Messages and traces reach the stream through the platform's write, so a test can see, and
// fail, every one of them.
TEST(Usage, MessagesGoThroughThePlatformWrite) {
  // Static, so that the lambda below can use them without capturing anything. Statics outlive the
  // test body, hence the clear() before use in case the test is repeated in one process.
  static std::string seen;
  static bool fail = false;
  seen.clear();
  platform::current().write = [](const void* bytes, std::size_t size, std::FILE* stream) {
    // Text sent to another stream is not recorded, so it would be missing from the comparison with
    // the golden text.
    if (stream != platform::current().messageStream()) return std::size_t{0};
    if (fail) return std::size_t{0};
    seen.append(static_cast<const char*>(bytes), size);
    return size;
  };
  cli::printUsage(KRVC_PARAMETERS_WRONG, "/bin/krvc");
  EXPECT_EQ(seen, goldenText("usage.txt"));
  seen.clear();
  const std::uint8_t bytes[] = {0x01, 0xAB};
  cli::message("Lesen Anfang %ld\n", 2L);
  trace::hexTraceDump(settings::RunSettings{}, bytes, 2);
  EXPECT_EQ(seen, "Lesen Anfang 2\n01AB\n");
  fail = true;
  cli::printUsage(KRVC_OK, "krvc");  // a refused write is ignored, not fatal
  fail = false;
  // The replaced write is global state; without this, later tests in the same process would still
  // write into the lambda.
  platform::restoreDefaults();
}

// The built program, run in a scratch directory with its streams going to files there.
class EntryPoint : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the
    // string holds the real directory name only afterwards.
    std::string pattern = testing::TempDir() + "krvc_cli_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::remove((dir_ + "/stderr").c_str());
    std::remove((dir_ + "/stdout").c_str());
    // rmdir removes only an empty directory, so both stream files have to go first.
    rmdir(dir_.c_str());
  }

  struct Outcome {
    int status = -1;
    std::string errors;
    std::string output;
  };

  Outcome run(const std::vector<std::string>& args) {
    const std::string errPath = dir_ + "/stderr";
    const std::string outPath = dir_ + "/stdout";
    // Paths and arguments are built before the fork, leaving the child only to redirect its
    // streams, change directory and exec.
    testsupport::Argv command(KRVC_BINARY, args);

    const pid_t pid = fork();
    if (pid == 0) {
      FILE* err = std::freopen(errPath.c_str(), "w", stderr);
      FILE* out = std::freopen(outPath.c_str(), "w", stdout);
      FILE* in = std::freopen("/dev/null", "r", stdin);
      // chdir comes after the files are opened, so a relative dir_ still resolves from the old
      // directory. _exit skips the exit handlers and buffered output the child inherited from the
      // test process; status 127 matches none of the expected results.
      if (err == nullptr || out == nullptr || in == nullptr || chdir(dir_.c_str()) != 0) _exit(127);
      execv(command.argv()[0], command.argv());
      _exit(127);
    }
    Outcome outcome;
    int wstatus = 0;
    EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
    // WEXITSTATUS means something only after a normal exit, so a child killed by a signal is
    // reported here. The files are read after the wait, when the child can write no more.
    EXPECT_TRUE(WIFEXITED(wstatus));
    outcome.status = WEXITSTATUS(wstatus);
    outcome.errors = readFile(errPath);
    outcome.output = readFile(outPath);
    return outcome;
  }

  // A missing file and an empty one both give an empty string.
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_;
};

TEST_F(EntryPoint, FailingCommandLinesPrintTheShortUsage) {
  const std::vector<std::vector<std::string>> cases = {{}, {"-c", "-d", "in"}, {"in", "-k"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.status, 5);
    EXPECT_EQ(outcome.errors, goldenText("usage.txt"));
    EXPECT_EQ(outcome.output, "");
  }
}

// The extra -x must not turn the help request into a parameter error. Help goes to stderr as the
// short usage does, so stdout stays empty even on success.
TEST_F(EntryPoint, HelpPrintsTheFullTextAndSucceeds) {
  for (const char* word : {"-h", "-HELP"}) {
    SCOPED_TRACE(word);
    const Outcome outcome = run({word, "-x"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(outcome.errors, goldenText("help.txt"));
  }
}

}  // namespace
