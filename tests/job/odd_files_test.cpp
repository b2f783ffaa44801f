// Runs of the built program against odd files and hostile inputs: input that only looks like
// a header, names across symbolic links, FIFOs, devices and sockets at the output path, closed
// pipes and file-size limits, a failure after records went out on a stream, names with
// terminal control bytes and names the file system cannot take.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "job/krvc_runner.h"
#include "job/packed_file_builder.h"
#include "job/scratch_dir.h"
#include "result/result_code.h"
#include "support/program_state.h"

namespace {

using jobtest::exitStatusOf;
using jobtest::readFile;
using jobtest::RunResult;
using jobtest::ScratchDir;
using jobtest::writeFile;
using result::ResultCode;

std::string textOf(std::size_t bytes, char seed) {
  std::string s;
  for (std::size_t i = 0; s.size() < bytes; ++i) {
    s += "line " + std::to_string(i) + " " + std::string(i % 37, static_cast<char>(seed + i % 5));
    s += (i % 3 == 0) ? "\r\n" : "\n";
  }
  return s;
}

// Waits for the child at most `seconds`; a child still running then is killed, and the test
// fails with `what` rather than hanging.
RunResult finishWithin(pid_t pid, const std::string& ioDir, int seconds, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int wstatus = 0;
  pid_t done = 0;
  while ((done = waitpid(pid, &wstatus, WNOHANG)) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << what << ": still running after " << seconds << " s";
      kill(pid, SIGKILL);
      done = waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  RunResult result;
  if (done != pid) return result;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1000 + WTERMSIG(wstatus);
  if (std::filesystem::exists(ioDir + "/stdout")) result.out = readFile(ioDir + "/stdout");
  if (std::filesystem::exists(ioDir + "/stderr")) result.err = readFile(ioDir + "/stderr");
  return result;
}

class OddFiles : public testsupport::FreshProgramTest {
 protected:
  RunResult run(const std::vector<std::string>& args) { return jobtest::runKrvc(work_, io_, args); }
  pid_t start(const std::vector<std::string>& args, int stdoutFd = -1, int stderrFd = -1) {
    return jobtest::startProgram(KRVC_BINARY, work_.path().string(), io_.path().string(), args, "",
                                 -1, stdoutFd, stderrFd);
  }
  // A shell command in the working directory, run in the background.
  pid_t shell(const std::string& command, const ScratchDir& io) {
    return jobtest::startProgram("/bin/sh", work_.path().string(), io.path().string(),
                                 {"-c", command});
  }
  std::string file(const std::string& name) const { return work_.file(name); }
  // Every entry of the working directory that a run left behind as a temporary file.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const std::string& name : work_.entries()) {
      if (name.rfind("krvc.temp", 0) == 0) found.push_back(name);
    }
    return found;
  }

  ScratchDir work_;
  ScratchDir io_;
};

// ---------------------------------------------------------------------------------------
// Input that only looks like a header is packed as -c packs it, read once.

// A plain text whose first 76 bytes are a header's fixed part with the tag letters `tag` and
// a name length no header can have: the header check rejects it with 16.
std::string forgedHeaderText(const std::string& tag) {
  jobtest::PackedFileLayout layout;
  std::string bytes = jobtest::buildHeader(layout).substr(0, 76);
  bytes.replace(60, 4, tag);
  bytes.replace(64, 3, "300");
  return bytes + "first line\nsecond line\n";
}

TEST_F(OddFiles, InputRejectedAsHeaderPacksLikeCompressAndComesBackWhole) {
  struct Case {
    const char* name;
    std::string content;
    bool throughFifo;
  };
  const Case cases[] = {
      {"ForgedHostBytesTag", forgedHeaderText("RCSB"), false},
      {"ForgedEncryptedTag", forgedHeaderText("REWT"), false},
      {"ForgedUnknownLetters", forgedHeaderText("QQQQ"), false},
      {"ForgedTagThroughAFifo", forgedHeaderText("RCSB"), true},
      {"ShortTextThroughAFifo", "short\n", true},
      {"LongTextThroughAFifo", textOf(300000, 'a'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(file("odd.bin"), c.content);
    ASSERT_EQ(run({"odd.bin", "expected.krvc", "-c"}).status, 0);
    std::filesystem::remove(file("odd.bin"));

    ScratchDir feederIo;
    pid_t feeder = -1;
    if (c.throughFifo) {
      writeFile(file("source"), c.content);
      ASSERT_EQ(mkfifo(file("odd.bin").c_str(), 0600), 0);
      feeder = shell("cat source > odd.bin", feederIo);
    } else {
      writeFile(file("odd.bin"), c.content);
    }
    const RunResult r = finishWithin(start({"odd.bin"}), io_.path().string(), 30, "krvc");
    if (feeder > 0) finishWithin(feeder, feederIo.path().string(), 30, "feeder");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readFile(file("odd.bin.krvc")) == readFile(file("expected.krvc")));

    std::filesystem::remove(file("odd.bin"));
    const RunResult back = run({"odd.bin.krvc", "-d"});
    EXPECT_EQ(back.status, 0) << back.err;  // 21 leaves as 0
    EXPECT_TRUE(readFile(file("odd.bin")) == c.content);
    for (const char* name : {"odd.bin", "odd.bin.krvc", "expected.krvc", "source"}) {
      std::filesystem::remove(file(name));
    }
  }
}

// ---------------------------------------------------------------------------------------
// Names across a symbolic link name the file the kernel opens.

TEST_F(OddFiles, NamesThroughASymbolicLinkNameTheFileTheKernelOpens) {
  // work/real/sub, work/real/a.txt, work/here/lnk -> ../real/sub; runs start in work/here.
  std::filesystem::create_directories(file("real/sub"));
  std::filesystem::create_directories(file("here"));
  std::filesystem::create_directory_symlink("../real/sub", file("here/lnk"));
  const std::string content = textOf(5000, 'k');
  writeFile(file("real/a.txt"), content);
  const std::string here = file("here");
  const std::string real = std::filesystem::canonical(file("real")).string();
  ScratchDir io;
  const auto runHere = [&](const std::vector<std::string>& args) {
    return jobtest::finishKrvc(jobtest::startKrvc(here, io.path().string(), args),
                               io.path().string());
  };

  const RunResult packed = runHere({"lnk/../a.txt", "-c", "-tp1"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_TRUE(std::filesystem::exists(file("real/a.txt.krvc")));
  EXPECT_NE(packed.err.find("Input filename : " + real + "/a.txt\n"), std::string::npos)
      << packed.err;
  EXPECT_NE(packed.err.find("Output filename: " + real + "/a.txt.krvc\n"), std::string::npos);
  EXPECT_EQ(readFile(file("real/a.txt.krvc")).find("a.txt"), 76U) << "stored name";

  // A decoy beside the link must stay; the file in real/ is the one replaced.
  writeFile(file("here/out.txt"), "decoy");
  writeFile(file("real/out.txt"), "old");
  const RunResult unpacked = runHere({"lnk/../a.txt.krvc", "lnk/../out.txt", "-d", "-o"});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  EXPECT_TRUE(readFile(file("real/out.txt")) == content);
  EXPECT_EQ(readFile(file("here/out.txt")), "decoy");
  std::vector<std::string> inHere;
  for (const auto& e : std::filesystem::directory_iterator(here)) {
    inHere.push_back(e.path().filename().string());
  }
  std::sort(inHere.begin(), inHere.end());
  EXPECT_EQ(inHere, (std::vector<std::string>{"lnk", "out.txt"}));
}

// ---------------------------------------------------------------------------------------
// FIFOs, devices and sockets at the output path.

TEST_F(OddFiles, FifoAtTheOutputPathIsAnExistingOutputAtOnce) {
  writeFile(file("in.txt"), "text\n");
  ASSERT_EQ(run({"in.txt", "stored.krvc", "-c"}).status, 0);
  ASSERT_EQ(mkfifo(file("q").c_str(), 0600), 0);
  // A packed file whose stored name is q, the FIFO planted in the current directory.
  jobtest::PackedFileLayout layout;
  layout.name = "q";
  layout.blocks = {jobtest::frameRecords({{2, "text"}})};
  writeFile(file("named-q.krvc"), jobtest::buildPackedFile(layout));

  for (const std::vector<std::string>& args : {std::vector<std::string>{"in.txt", "q", "-c"},
                                               std::vector<std::string>{"stored.krvc", "q", "-d"},
                                               std::vector<std::string>{"named-q.krvc", "-d"}}) {
    SCOPED_TRACE(args[0]);
    const RunResult r = finishWithin(start(args), io_.path().string(), 30, "krvc");
    EXPECT_EQ(r.status, exitStatusOf(ResultCode::kOutputExists)) << r.err;
    EXPECT_TRUE(temporaries().empty());
  }
}

TEST_F(OddFiles, OverwriteWritesIntoADeviceOrFifoAndRefusesDirectoriesAndSockets) {
  const std::string content = textOf(70000, 'd');
  writeFile(file("in.txt"), content);
  ASSERT_EQ(run({"in.txt", "expected.krvc", "-c"}).status, 0);

  // The null device stays the device: nothing is renamed over it. As root the run could
  // replace the system's /dev/null, so it gets a node of its own in the scratch directory.
  std::string device = "/dev/null";
  if (geteuid() == 0) {
    device = file("null");
    ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  }
  struct stat before {};
  ASSERT_EQ(stat(device.c_str(), &before), 0);
  for (const char* direction : {"-c", "-d"}) {
    SCOPED_TRACE(direction);
    const std::string input = std::string(direction) == "-c" ? "in.txt" : "expected.krvc";
    const RunResult r = run({input, device, direction, "-o"});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat after {};
    ASSERT_EQ(lstat(device.c_str(), &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(after.st_ino, before.st_ino);
  }

  // A FIFO gets the packed bytes as a stream, and stays a FIFO.
  ASSERT_EQ(mkfifo(file("q").c_str(), 0600), 0);
  ScratchDir readerIo;
  const pid_t reader = shell("cat q", readerIo);
  const RunResult toFifo =
      finishWithin(start({"in.txt", "q", "-c", "-o"}), io_.path().string(), 30, "krvc");
  const RunResult got = finishWithin(reader, readerIo.path().string(), 30, "reader");
  EXPECT_EQ(toFifo.status, 0) << toFifo.err;
  EXPECT_TRUE(got.out == readFile(file("expected.krvc")));
  struct stat fifo {};
  ASSERT_EQ(lstat(file("q").c_str(), &fifo), 0);
  EXPECT_TRUE(S_ISFIFO(fifo.st_mode));

  // A directory or a socket is no place for an output.
  std::filesystem::create_directory(file("dir"));
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = file("sock");
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
  ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  for (const char* target : {"dir", "sock"}) {
    SCOPED_TRACE(target);
    const RunResult r = run({"in.txt", target, "-c", "-o"});
    EXPECT_EQ(r.status, exitStatusOf(ResultCode::kOpenOutputError)) << r.err;
    EXPECT_TRUE(temporaries().empty());
  }
  close(sock);
  EXPECT_TRUE(std::filesystem::is_directory(file("dir")));
  EXPECT_TRUE(std::filesystem::is_empty(file("dir")));
}

// ---------------------------------------------------------------------------------------
// Closed pipes and file-size limits end the run with 8 and its clean-up.

TEST_F(OddFiles, ClosedPipeOnStandardOutputGivesWriteErrorNotADeath) {
  writeFile(file("big.txt"), textOf(3000000, 'p'));
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  close(pipeFds[0]);
  const RunResult r =
      jobtest::finishKrvc(start({"big.txt", "-stdout", "-c"}, pipeFds[1]), io_.path().string());
  close(pipeFds[1]);
  EXPECT_EQ(r.status, exitStatusOf(ResultCode::kWriteError));
  EXPECT_NE(r.err.find("Write-error in BZIP"), std::string::npos) << r.err;
}

TEST_F(OddFiles, ClosedStandardErrorLosesOnlyTheTraces) {
  const std::string content = textOf(20000, 'e');
  writeFile(file("e"), content);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  close(pipeFds[0]);
  const RunResult r = finishWithin(start({"e", "-c", "-tc2", "-ta2"}, -1, pipeFds[1]),
                                   io_.path().string(), 60, "krvc");
  close(pipeFds[1]);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(work_.entries(), (std::vector<std::string>{"e", "e.krvc"}));
  ASSERT_EQ(run({"e.krvc", "back", "-d"}).status, 0);
  EXPECT_TRUE(readFile(file("back")) == content);
}

TEST_F(OddFiles, FileSizeLimitGivesWriteErrorAndKeepsTheOldOutput) {
  writeFile(file("big.txt"), textOf(3000000, 'x'));
  writeFile(file("out.krvc"), "old output");
  for (const bool brokenStandardError : {false, true}) {
    SCOPED_TRACE(brokenStandardError ? "standard error closed" : "standard error to a file");
    ScratchDir io;
    // ulimit -f counts blocks of 512 or 1024 bytes: far below the packed size either way.
    const std::string command = std::string("ulimit -f 64; exec ") + KRVC_BINARY +
                                " big.txt out.krvc -c -o" + (brokenStandardError ? " 2>&-" : "");
    const RunResult r = jobtest::finishKrvc(shell(command, io), io.path().string());
    EXPECT_EQ(r.status, exitStatusOf(ResultCode::kWriteError)) << r.err;
    if (!brokenStandardError) {
      EXPECT_NE(r.err.find("Write-error in BZIP"), std::string::npos);
    }
    EXPECT_TRUE(temporaries().empty());
    EXPECT_EQ(readFile(file("out.krvc")), "old output");
  }
}

// ---------------------------------------------------------------------------------------
// A failure after records went out: on a stream they are all written.

TEST_F(OddFiles, RecordsHandedOutBeforeALaterBlockFailsReachTheStream) {
  std::vector<jobtest::Record> first;
  std::string expected;
  for (int i = 0; expected.size() < 2800; ++i) {
    first.push_back({2, "record " + std::to_string(i)});
    expected += "record " + std::to_string(i) + "\n";
  }
  jobtest::PackedFileLayout layout;
  layout.blocks = {jobtest::frameRecords(first)};
  const std::size_t firstBlockEnd = jobtest::buildPackedFile(layout).size();
  layout.blocks.push_back(jobtest::frameRecords({{2, std::string(5000, 'z')}}));
  std::string packed = jobtest::buildPackedFile(layout);
  packed[firstBlockEnd + 16 + 30] ^= 0x55;  // inside the second block's bzip2 stream
  writeFile(file("p.krvc"), packed);

  const RunResult r = run({"p.krvc", "-stdout", "-d"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, expected);
}

// ---------------------------------------------------------------------------------------
// Names from a packed file are shown, never obeyed, by the terminal.

TEST_F(OddFiles, StoredNameAndUserDataArePrintedEscaped) {
  const std::string name = "esc\x1b[31mRED\x1b]0;title\x07\x1b[2J";
  jobtest::PackedFileLayout layout;
  layout.name = name;
  layout.userData = "two\nlines\x1b[2J\x7f";
  layout.blocks = {jobtest::frameRecords({{2, "text"}})};
  writeFile(file("p.krvc"), jobtest::buildPackedFile(layout));

  const RunResult r = run({"p.krvc", "-tp1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(file(name)), "text\n") << "the file keeps the name as stored";
  const std::string shown = R"(esc\x1b[31mRED\x1b]0;title\x07\x1b[2J)";
  EXPECT_NE(r.err.find("  Filename: " + shown + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  Userdata(14): two\\x0alines\\x1b[2J\\x7f\n"), std::string::npos);
  EXPECT_NE(r.err.find("Output filename:\n" + std::filesystem::canonical(work_.path()).string() +
                       "/" + shown + "\n"),
            std::string::npos);
  for (const char c : r.err) {
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
    EXPECT_NE(c, '\x7f');
  }
}

// ---------------------------------------------------------------------------------------
// A name longer than the file system takes is refused before anything is created.

TEST_F(OddFiles, NameTooLongForTheFileSystemGivesTwentyThreeAndCreatesNothing) {
  jobtest::PackedFileLayout layout;
  layout.name = std::string(256, 'n');
  layout.blocks = {jobtest::frameRecords({{2, "text"}})};
  writeFile(file("p.krvc"), jobtest::buildPackedFile(layout));
  const std::string longInput(251, 'i');  // its default packed name has 256 characters
  writeFile(file(longInput), "text\n");
  const std::vector<std::string> before = work_.entries();

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"p.krvc", "-d"}, std::vector<std::string>{longInput, "-c"}}) {
    SCOPED_TRACE(args[1]);
    const RunResult r = run(args);
    EXPECT_EQ(r.status, exitStatusOf(ResultCode::kFilenameWrong)) << r.err;
    EXPECT_EQ(work_.entries(), before);
  }
}

}  // namespace

// A '\\' is part of a file name here: the temporary file of an output name that holds one
// lies beside the output, under a name that fits wherever the output's name fits.
TEST_F(OddFiles, BackslashInAnOutputNameIsPartOfTheName) {
  writeFile(file("in.txt"), "text\n");
  const std::string longest = std::string(236, 'x') + "\\y.krvc";  // 243 characters
  for (const std::string& output : {std::string("a\\b.krvc"), longest}) {
    SCOPED_TRACE(output.size());
    const RunResult packed = run({"in.txt", output, "-c"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_TRUE(std::filesystem::is_regular_file(file(output)));
    EXPECT_TRUE(temporaries().empty());
    const RunResult back = run({output, "back.txt", "-d", "-o"});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(readFile(file("back.txt")), "text\n");
  }
}
