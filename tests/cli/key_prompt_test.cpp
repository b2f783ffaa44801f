// The key asked for on the terminal: in process with the terminal read replaced (prompts,
// confirmation, wiping), and the built program on a pseudo-terminal that is its controlling
// terminal (echo off, packing and unpacking with a typed key, Ctrl-C at the prompt, no
// terminal at all).
#include "cli/key_prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli_test_support.h"
#include "job/scratch_dir.h"
#include "platform/platform.h"
#include "support/argv.h"
#include "support/program_state.h"

namespace {

using jobtest::readFile;
using jobtest::ScratchDir;
using jobtest::writeFile;
using platform::TerminalRead;

// What the replaced terminal answers, and the prompts it was shown.
struct FakeTerminal {
  std::deque<std::pair<TerminalRead, std::string>> answers;
  std::vector<std::string> prompts;
  const ScratchDir* watched = nullptr;  // its entries are noted at every prompt
  std::vector<std::vector<std::string>> entriesAtPrompts;
};
FakeTerminal& fakeTerminal() {
  static FakeTerminal terminal;
  return terminal;
}

class KeyPrompt : public testsupport::FreshProgramTest {
 protected:
  void SetUp() override {
    FreshProgramTest::SetUp();
    fakeTerminal() = FakeTerminal{};
    installFakeTerminal();
  }
  // Replaces the terminal read by the fake terminal.
  static void installFakeTerminal() {
    platform::current().readHidden = [](const char* prompt, char* out, std::size_t capacity) {
      FakeTerminal& t = fakeTerminal();
      t.prompts.emplace_back(prompt);
      if (t.watched != nullptr) t.entriesAtPrompts.push_back(t.watched->entries());
      if (t.answers.empty()) return TerminalRead::kNoTerminal;
      const auto [result, text] = t.answers.front();
      t.answers.pop_front();
      const std::size_t n = std::min(text.size(), capacity - 1);
      std::memcpy(out, text.data(), n);
      out[n] = '\0';
      return result;
    };
  }
};

// The prompt that follows two keys that differ: it says so, then asks again.
constexpr char kMismatch[] = "The two keys typed differ.\nKey: ";

TEST_F(KeyPrompt, AsksOnceOrTwiceAndChecksTheTwoAgree) {
  struct Case {
    const char* name;
    bool twice;
    std::vector<std::pair<TerminalRead, std::string>> answers;
    int expected;
    std::vector<std::string> prompts;
    const char* key;       // what the buffer holds afterwards
    const char* messages;  // on the message stream
  };
  const std::vector<Case> cases = {
      {"Once", false, {{TerminalRead::kRead, "my key"}}, KRVC_OK, {"Key: "}, "my key", ""},
      {"TwiceAgreeing",
       true,
       {{TerminalRead::kRead, "my key"}, {TerminalRead::kRead, "my key"}},
       KRVC_OK,
       {"Key: ", "Key again: "},
       "my key",
       ""},
      {"DifferingThenAgreeing",
       true,
       {{TerminalRead::kRead, "my key"},
        {TerminalRead::kRead, "my kez"},
        {TerminalRead::kRead, "abcd"},
        {TerminalRead::kRead, "abcde"},  // longer by one
        {TerminalRead::kRead, "the key"},
        {TerminalRead::kRead, "the key"}},
       KRVC_OK,
       {"Key: ", "Key again: ", kMismatch, "Key again: ", kMismatch, "Key again: "},
       "the key",
       ""},
      {"DifferingThreeTimes",
       true,
       {{TerminalRead::kRead, "key one"},
        {TerminalRead::kRead, "key 1"},
        {TerminalRead::kRead, "key two"},
        {TerminalRead::kRead, "key 2"},
        {TerminalRead::kRead, "key three"},
        {TerminalRead::kRead, "key 3"},
        {TerminalRead::kRead, "never read"}},
       KRVC_PARAMETERS_WRONG,
       {"Key: ", "Key again: ", kMismatch, "Key again: ", kMismatch, "Key again: "},
       "",
       ""},
      {"InputEndedAfterAMismatch",
       true,
       {{TerminalRead::kRead, "abcd"}, {TerminalRead::kRead, "abce"}, {TerminalRead::kFailed, ""}},
       KRVC_PARAMETERS_WRONG,
       {"Key: ", "Key again: ", kMismatch},
       "",
       ""},
      {"NoTerminal", true, {}, KRVC_PARAMETERS_WRONG, {"Key: "}, "", ""},
      {"InputEndedAtFirst",
       true,
       {{TerminalRead::kFailed, ""}},
       KRVC_PARAMETERS_WRONG,
       {"Key: "},
       "",
       ""},
      {"InputEndedAtSecond",
       true,
       {{TerminalRead::kRead, "abcd"}, {TerminalRead::kFailed, ""}},
       KRVC_PARAMETERS_WRONG,
       {"Key: ", "Key again: "},
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeTerminal() = FakeTerminal{};
    fakeTerminal().answers.assign(c.answers.begin(), c.answers.end());
    std::array<char, 64> key{};
    cli_test::MessageCapture capture;
    EXPECT_EQ(cli::askForKey(key, c.twice), c.expected);
    EXPECT_EQ(fakeTerminal().prompts, c.prompts);
    EXPECT_STREQ(key.data(), c.key);
    EXPECT_EQ(capture.text(), c.messages);
  }
}

TEST_F(KeyPrompt, AFailedKeyLeavesNoByteOfItBehind) {
  for (int i = 0; i < cli::kKeyAttempts; ++i) {
    fakeTerminal().answers.emplace_back(TerminalRead::kRead, "secret key");
    fakeTerminal().answers.emplace_back(TerminalRead::kRead, "x");
  }
  std::array<char, 64> key{};
  ASSERT_EQ(cli::askForKey(key, true), KRVC_PARAMETERS_WRONG);
  EXPECT_EQ(key, (std::array<char, 64>{}));
}

TEST_F(KeyPrompt, ALongKeyIsCutLikeOneFromTheCommandLine) {
  const std::string typed(100, 'k');
  fakeTerminal().answers = {{TerminalRead::kRead, typed}, {TerminalRead::kRead, typed}};
  std::array<char, 64> key{};
  ASSERT_EQ(cli::askForKey(key, true), KRVC_OK);
  EXPECT_EQ(std::string(key.data()), typed.substr(0, 63));  // still too long for the header
}

// The key is asked for only once the run's own checks have passed and the run knows that it
// needs one, and always before an output exists.
TEST_F(KeyPrompt, IsAskedForOnlyOnceTheRunKnowsItNeedsOne) {
  ScratchDir dir;
  const auto file = [&](const char* name) { return dir.file(name); };
  writeFile(file("in.txt"), "line one\nline two\n");
  {
    const cli_test::MessageCapture quiet;
    for (const auto& [output, keyArgs] :
         {std::pair<const char*, std::vector<std::string>>{"enc.krvc", {"-k", "right key"}},
          {"plain.krvc", {}}}) {
      std::vector<std::string> args = {file("in.txt"), file(output), "-c"};
      args.insert(args.end(), keyArgs.begin(), keyArgs.end());
      cli_test::Argv argv(args);
      std::array<char, cli::kNameCapacity> in{};
      std::array<char, cli::kNameCapacity> out{};
      ASSERT_EQ(cli::parseOptions(argv.argc(), argv.argv(), in.data(), out.data()), KRVC_OK);
    }
  }
  const std::string longName = file("x") + std::string(256, 'x');
  const std::pair<TerminalRead, std::string> right = {TerminalRead::kRead, "right key"};

  struct Case {
    const char* name;
    std::vector<std::string> args;  // -k - follows
    bool stdoutIsTerminal;
    std::size_t answers;  // how many of the typed keys the run reads
    int expected;
    const char* created;  // the new entry of the directory, if any
  };
  const std::vector<Case> cases = {
      {"InputMissing", {file("missing.txt")}, false, 0, KRVC_OPEN_INPUT_ERROR, nullptr},
      {"StdinWithoutDirection",
       {"-stdin", file("o.txt")},
       false,
       0,
       KRVC_STDIN_NEEDS_DIRECTION,
       nullptr},
      {"NameTooLong", {longName, "-c"}, false, 0, KRVC_FILENAME_WRONG, nullptr},
      {"StdoutIsATerminal",
       {file("in.txt"), "-stdout", "-c"},
       true,
       0,
       KRVC_STDOUT_IS_TERMINAL,
       nullptr},
      {"OutputExists",
       {file("in.txt"), file("plain.krvc"), "-c"},
       false,
       0,
       KRVC_OUTPUT_EXISTS,
       nullptr},
      {"Packing", {file("in.txt"), file("p.krvc"), "-c"}, false, 2, KRVC_OK, "p.krvc"},
      {"UnpackingAsksOnce", {file("enc.krvc"), file("a.txt"), "-d"}, false, 1, KRVC_OK, "a.txt"},
      {"UnpackingWithoutKeyNeeded",
       {file("plain.krvc"), file("b.txt"), "-d"},
       false,
       0,
       KRVC_OK,
       "b.txt"},
      {"UnpackingNoPackedFile",
       {file("in.txt"), file("c.txt"), "-d"},
       false,
       0,
       KRVC_HEADER_TOO_SHORT,  // shorter than a header's fixed part
       nullptr},
      {"UnpackingOntoAnExistingOutput",
       {file("enc.krvc"), file("in.txt"), "-d"},
       false,
       0,
       KRVC_OUTPUT_EXISTS,
       nullptr},
      {"DecidedPackedFileNeedingAKey",
       {file("enc.krvc"), file("d.txt")},
       false,
       1,
       KRVC_OK,
       "d.txt"},
      {"DecidedPackedFileWithoutKey",
       {file("plain.krvc"), file("e.txt")},
       false,
       0,
       KRVC_OK,
       "e.txt"},
      {"DecidedOtherFile", {file("in.txt"), file("f.krvc")}, false, 2, KRVC_OK, "f.krvc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> entries = dir.entries();
    fakeTerminal() = FakeTerminal{};
    fakeTerminal().answers = {right, right};
    fakeTerminal().watched = &dir;
    const auto realIsTerminal = platform::current().isTerminal;
    if (c.stdoutIsTerminal) {
      platform::current().isTerminal = [](std::FILE* stream) {
        return stream == platform::current().standardOutput();
      };
    }
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-k", "-"});
    cli_test::Argv argv(args);
    std::array<char, cli::kNameCapacity> in{};
    std::array<char, cli::kNameCapacity> out{};
    const cli_test::MessageCapture quiet;
    EXPECT_EQ(cli::parseOptions(argv.argc(), argv.argv(), in.data(), out.data()), c.expected);
    platform::current().isTerminal = realIsTerminal;

    EXPECT_EQ(fakeTerminal().prompts.size(), c.answers);
    // Every prompt came before the output existed.
    for (const std::vector<std::string>& atPrompt : fakeTerminal().entriesAtPrompts) {
      EXPECT_EQ(atPrompt, entries);
    }
    std::vector<std::string> expected = entries;
    if (c.created != nullptr) {
      expected.emplace_back(c.created);
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(dir.entries(), expected);
  }
  // A key typed for unpacking is checked like one on the command line.
  fakeTerminal() = FakeTerminal{};
  fakeTerminal().answers = {{TerminalRead::kRead, "abc"}};
  cli_test::Argv shortKey({file("enc.krvc"), file("g.txt"), "-d", "-k", "-"});
  std::array<char, cli::kNameCapacity> in{};
  std::array<char, cli::kNameCapacity> out{};
  const cli_test::MessageCapture quiet;
  EXPECT_EQ(cli::parseOptions(shortKey.argc(), shortKey.argv(), in.data(), out.data()),
            KRVC_KEY_LENGTH_WRONG);
  EXPECT_EQ(fakeTerminal().prompts, std::vector<std::string>{"Key: "});
  EXPECT_FALSE(std::filesystem::exists(file("g.txt")));
}

// ---------------------------------------------------------------------------------------
// The built program with a pseudo-terminal as its controlling terminal. Standard input is
// /dev/null and standard output and error are files, so whatever the program reads or
// prints on the terminal went through /dev/tty.

struct TerminalSession {
  int status = -1;            // exit status, or 1000 + signal
  std::string screen;         // everything the program wrote to the terminal
  bool echoRestored = false;  // the terminal echoes again after the program ended
  std::string err;
};

// Runs krvc with `args` in `work` on a new pseudo-terminal (or, with `withTerminal` false, in a
// session without any), its standard input read from `stdinPath`. `answer` is called with the
// screen so far each time something new appears; what it returns is typed.
template <typename Answer>
TerminalSession runWithTerminal(const ScratchDir& work, const ScratchDir& io,
                                const std::vector<std::string>& args, bool withTerminal,
                                Answer answer, const std::string& stdinPath = "/dev/null") {
  TerminalSession session;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(master, 0);
  EXPECT_EQ(grantpt(master), 0);
  EXPECT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  // The test keeps the terminal open itself, to read its settings after the program ended.
  const int keep = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(keep, 0);

  testsupport::Argv command(KRVC_BINARY, args);
  const std::string outPath = io.file("stdout");
  const std::string errPath = io.file("stderr");
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();  // a new session without a controlling terminal
    if (withTerminal) {
      const int tty = open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
      if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(202);
      close(tty);
    }
    const int in = open(stdinPath.c_str(), O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(work.path().c_str()) != 0) _exit(200);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(command.argv()[0], command.argv());
    _exit(201);
  }
  EXPECT_GT(pid, 0);

  std::size_t answered = 0;
  std::array<char, 1024> buffer{};
  const auto start = std::chrono::steady_clock::now();
  int wstatus = 0;
  for (;;) {
    if (waitpid(pid, &wstatus, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {
      ADD_FAILURE() << "the program did not end; screen: " << session.screen;
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      break;
    }
    pollfd fd = {master, POLLIN, 0};
    if (poll(&fd, 1, 50) > 0 && (fd.revents & POLLIN) != 0) {
      const ssize_t n = read(master, buffer.data(), buffer.size());
      if (n > 0) session.screen.append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (session.screen.size() > answered) {
      answered = session.screen.size();
      const std::string typed = answer(session.screen);
      if (!typed.empty()) {
        EXPECT_EQ(write(master, typed.data(), typed.size()), ssize_t(typed.size()));
      }
    }
  }
  // What the program wrote last may still wait in the terminal.
  for (pollfd fd = {master, POLLIN, 0}; poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;) {
    const ssize_t n = read(master, buffer.data(), buffer.size());
    if (n <= 0) break;
    session.screen.append(buffer.data(), static_cast<std::size_t>(n));
  }
  session.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1000 + WTERMSIG(wstatus);
  termios settings{};
  session.echoRestored = tcgetattr(keep, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  close(keep);
  close(master);
  session.err = readFile(errPath);
  return session;
}

// Answers each prompt that has newly appeared at the end of the screen with the next text.
struct Typist {
  std::vector<std::string> lines;  // typed in turn, each followed by a line end
  std::size_t next = 0;
  std::size_t seenPrompts = 0;
  std::string operator()(const std::string& screen) {
    std::size_t prompts = 0;
    for (std::size_t at = screen.find("Key"); at != std::string::npos;
         at = screen.find("Key", at + 1)) {
      ++prompts;
    }
    if (prompts <= seenPrompts || next >= lines.size()) return "";
    seenPrompts = prompts;
    return lines[next++];
  }
};

class KeyOnTerminal : public testing::Test {
 protected:
  void SetUp() override { writeFile(work_.file("data.txt"), "line one\nline two\n\x01\xff\n"); }
  ScratchDir work_;
  ScratchDir io_;
};

TEST_F(KeyOnTerminal, PackAndUnpackWithATypedKeyThatNeverEchoes) {
  Typist packTypist{{"my typed key\n", "my typed key\n"}};
  const TerminalSession pack = runWithTerminal(work_, io_, {"data.txt", "p.krvc", "-c", "-k", "-"},
                                               true, std::ref(packTypist));
  EXPECT_EQ(pack.status, 0) << pack.err;
  EXPECT_EQ(pack.screen, "Key: \r\nKey again: \r\n");  // the line ends show, the key does not
  EXPECT_TRUE(pack.echoRestored);

  // The typed key is the key: the same text on the command line unpacks the file.
  Typist unpackTypist{{"my typed key\n"}};
  const TerminalSession unpack = runWithTerminal(
      work_, io_, {"p.krvc", "back.txt", "-d", "-k", "-"}, true, std::ref(unpackTypist));
  EXPECT_EQ(unpack.status, 0) << unpack.err;
  EXPECT_EQ(unpack.screen, "Key: \r\n");
  EXPECT_EQ(readFile(work_.file("back.txt")), readFile(work_.file("data.txt")));
  const TerminalSession given = runWithTerminal(
      work_, io_, {"p.krvc", "given.txt", "-d", "-k", "my typed key"}, true, Typist{});
  EXPECT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(given.screen, "");
  EXPECT_EQ(readFile(work_.file("given.txt")), readFile(work_.file("data.txt")));
}

TEST_F(KeyOnTerminal, KeysThatDifferAreAskedForAgain) {
  Typist typist{{"my typed key\n", "my typo key\n", "my typed key\n", "my typed key\n"}};
  const TerminalSession pack =
      runWithTerminal(work_, io_, {"data.txt", "p.krvc", "-k", "-"}, true, std::ref(typist));
  EXPECT_EQ(pack.status, 0) << pack.err;
  EXPECT_EQ(pack.screen,
            "Key: \r\nKey again: \r\nThe two keys typed differ.\r\nKey: \r\nKey again: \r\n");
  EXPECT_EQ(pack.err, "");  // the prompt's own text goes to the terminal alone
  const TerminalSession unpack =
      runWithTerminal(work_, io_, {"p.krvc", "back.txt", "-k", "my typed key"}, true, Typist{});
  EXPECT_EQ(unpack.status, 0) << unpack.err;
  EXPECT_EQ(readFile(work_.file("back.txt")), readFile(work_.file("data.txt")));
}

TEST_F(KeyOnTerminal, StandardInputStaysTheData) {
  Typist typist{{"piped key\n", "piped key\n"}};
  const TerminalSession pack = runWithTerminal(work_, io_, {"-stdin", "p.krvc", "-c", "-k", "-"},
                                               true, std::ref(typist), work_.file("data.txt"));
  EXPECT_EQ(pack.status, 0) << pack.err;
  const TerminalSession unpack =
      runWithTerminal(work_, io_, {"p.krvc", "back.txt", "-d", "-k", "piped key"}, true, Typist{});
  EXPECT_EQ(unpack.status, 0) << unpack.err;
  EXPECT_EQ(readFile(work_.file("back.txt")), readFile(work_.file("data.txt")));
}

TEST_F(KeyOnTerminal, TypedKeysFollowTheRulesOfAKey) {
  struct Case {
    const char* name;
    std::vector<std::string> typed;
    int status;
    const char* firstErrorLine;
  };
  const std::vector<Case> cases = {
      {"DifferingThreeTimes",
       {"key one\n", "key 1\n", "key two\n", "key 2\n", "key three\n", "key 3\n"},
       5,
       "Fehlercode: 5 = Parameters wrong"},
      {"TooShort", {"abc\n", "abc\n"}, 20, "Fehlercode: 20 = Key is too short or too long"},
      {"TooLong",
       {std::string(57, 'k') + "\n", std::string(57, 'k') + "\n"},
       20,
       "Fehlercode: 20 = Key is too short or too long"},
      {"InputEnds", {"\x04"}, 5, "Fehlercode: 5 = Parameters wrong"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Typist typist{c.typed};
    const TerminalSession run =
        runWithTerminal(work_, io_, {"data.txt", "-k", "-"}, true, std::ref(typist));
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.firstErrorLine);
    EXPECT_TRUE(run.echoRestored);
    EXPECT_TRUE(work_.entries() == std::vector<std::string>{"data.txt"});
  }
}

TEST_F(KeyOnTerminal, CtrlCAtThePromptRestoresTheEchoAndLeavesNothing) {
  bool interrupted = false;
  const TerminalSession run = runWithTerminal(
      work_, io_, {"data.txt", "-c", "-k", "-"}, true, [&](const std::string& screen) {
        if (interrupted || screen.find("Key: ") == std::string::npos) return std::string();
        interrupted = true;
        return std::string("half a ke\x03");
      });
  EXPECT_EQ(run.status, 128 + SIGINT);
  EXPECT_TRUE(run.echoRestored);
  EXPECT_EQ(run.screen.find("half"), std::string::npos) << run.screen;
  EXPECT_TRUE(work_.entries() == std::vector<std::string>{"data.txt"});
}

TEST_F(KeyOnTerminal, WithoutAControllingTerminalNothingIsCreated) {
  const TerminalSession run =
      runWithTerminal(work_, io_, {"data.txt", "-tp1", "-k", "-"}, false, Typist{});
  EXPECT_EQ(run.status, 5);
  // The echo of the command line comes first: the run asks only once its checks have passed.
  const std::size_t echoEnd = run.err.find('\n') + 1;
  EXPECT_EQ(run.err.substr(0, echoEnd), std::string(KRVC_BINARY) + " data.txt -tp1 -k - \n");
  EXPECT_EQ(run.err.substr(echoEnd, run.err.find('\n', echoEnd) - echoEnd),
            "Fehlercode: 5 = Parameters wrong");
  EXPECT_EQ(run.screen, "");
  EXPECT_TRUE(work_.entries() == std::vector<std::string>{"data.txt"});
}

TEST_F(KeyOnTerminal, TheEchoOfTheCommandLineShowsTheDash) {
  Typist typist{{"abcdefg\n", "abcdefg\n"}};
  const TerminalSession run =
      runWithTerminal(work_, io_, {"data.txt", "-tp1", "-k", "-"}, true, std::ref(typist));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err.substr(run.err.find(' ')),
            " data.txt -tp1 -k - \nInput filename : " + work_.file("data.txt") +
                "\nOutput filename: " + work_.file("data.txt") + ".krvc\n");
}

}  // namespace
