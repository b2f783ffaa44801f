// The real POSIX entries of the platform record, against a private directory: full paths,
// the temporary file, both renames, metadata, the kind of a path, name and mode limits and
// the terminal test. Nothing under /dev is written, renamed or created.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "job/scratch_dir.h"
#include "platform/platform.h"
#include "support/program_state.h"

namespace {

using jobtest::readFile;
using jobtest::ScratchDir;
using jobtest::writeFile;
using platform::PathKind;

std::string realPath(const std::string& path) {
  std::array<char, PATH_MAX> resolved{};
  if (::realpath(path.c_str(), resolved.data()) == nullptr) ADD_FAILURE() << "realpath " << path;
  return resolved.data();
}

// Closes a stream at the end of a scope.
struct Closer {
  std::FILE* stream;
  ~Closer() {
    if (stream != nullptr) std::fclose(stream);
  }
};

class PlatformPosix : public testsupport::FreshProgramTest {
 protected:
  void SetUp() override {
    FreshProgramTest::SetUp();
    platform::restoreDefaults();  // these tests call the real entries
    root_ = realPath(dir_.path().string());
    savedUmask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(savedUmask_);
    FreshProgramTest::TearDown();
  }

  std::string file(const std::string& name) const { return root_ + "/" + name; }

  static const platform::Platform& os() { return platform::current(); }

  ScratchDir dir_;
  std::string root_;  // the directory with every link in it resolved
  mode_t savedUmask_ = 022;
};

// Runs `body` with the working directory at `directory`, then goes back.
template <typename Body>
void inDirectory(const std::string& directory, Body body) {
  std::array<char, PATH_MAX> previous{};
  ASSERT_NE(::getcwd(previous.data(), previous.size()), nullptr);
  ASSERT_EQ(::chdir(directory.c_str()), 0) << directory;
  body();
  ASSERT_EQ(::chdir(previous.data()), 0);
}

TEST_F(PlatformPosix, FullPathResolvesTheDirectoryPartAndKeepsTheLastComponent) {
  ASSERT_EQ(::mkdir(file("sub").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(file("sub/deep").c_str(), 0700), 0);
  // A link two levels down: ".." behind it is the kernel's "..", sub, not the scratch root that
  // removing "link/.." as text would give.
  ASSERT_EQ(::symlink(file("sub/deep").c_str(), file("link").c_str()), 0);
  const std::string parent = realPath(root_ + "/..");

  struct Case {
    std::string name;
    std::string expected;  // empty: fullPath fails
  };
  const std::vector<Case> cases = {
      {"new.txt", root_ + "/new.txt"},          // relative, need not exist
      {"sub/new.txt", root_ + "/sub/new.txt"},  // relative with a directory
      {root_ + "/sub/x", root_ + "/sub/x"},     // absolute
      {"./sub/./x", root_ + "/sub/x"},          // "." inside the directory part
      {".", root_},                             // "." and ".." as last component: resolved
      {"..", parent},
      {"sub/..", root_},
      {"sub/", root_ + "/sub"},               // empty last component: the directory itself
      {"link/new", root_ + "/sub/deep/new"},  // directory part through the link
      {"link/../x", root_ + "/sub/x"},        // ".." after the link, as the kernel has it
      {"link/..", root_ + "/sub"},
      {"link", root_ + "/link"},  // a link as last component stays a name
      {"/x", "/x"},               // a file in the root directory
      {"/", "/"},
      {"missing/x", ""},  // the directory part must exist
      {"", ""},
  };
  inDirectory(root_, [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE("name \"" + c.name + "\"");
      std::array<char, 512> out{};
      const bool ok = os().fullPath(c.name.c_str(), out.data(), out.size());
      EXPECT_EQ(ok, !c.expected.empty());
      if (ok) {
        EXPECT_EQ(std::string(out.data()), c.expected);
      }
    }
  });
}

TEST_F(PlatformPosix, FullPathTakesAtMost256CharactersAndTheCallersCapacity) {
  ASSERT_LT(root_.size() + 2, platform::kMaxFullPath) << "scratch directory too deep";
  const std::size_t longest = platform::kMaxFullPath - root_.size() - 1;  // 256 with the slash
  const std::string fits = root_ + "/" + std::string(longest, 'a');
  const std::string tooLong = fits + "a";
  ASSERT_EQ(fits.size(), platform::kMaxFullPath);

  std::array<char, 512> out{};
  EXPECT_TRUE(os().fullPath(fits.c_str(), out.data(), out.size()));
  EXPECT_EQ(std::string(out.data()), fits);
  EXPECT_FALSE(os().fullPath(tooLong.c_str(), out.data(), out.size()));

  // The result with its zero byte must fit the caller's buffer, which is never overrun.
  std::array<char, 64> small{};
  small.fill('#');
  const std::string name = file("abc");
  EXPECT_FALSE(os().fullPath(name.c_str(), small.data(), name.size()));
  EXPECT_TRUE(os().fullPath(name.c_str(), small.data(), name.size() + 1));
  EXPECT_EQ(std::string(small.data()), name);
  EXPECT_EQ(small[name.size() + 1], '#');
}

TEST_F(PlatformPosix, TemporaryFilesAreNewPrivateAndUniquePerCall) {
  ::umask(0);  // the file's privacy must not depend on the umask
  const std::string prefix = file("krvc.temp");
  const std::string ownPrefix = prefix + "." + std::to_string(::getpid()) + ".";
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    std::array<char, 512> path{};
    std::FILE* f = os().createTemp(prefix.c_str(), path.data(), path.size());
    ASSERT_NE(f, nullptr) << i;
    const Closer closer{f};
    const std::string name = path.data();
    SCOPED_TRACE(name);
    EXPECT_EQ(name.rfind(ownPrefix, 0), 0U);  // unique to this process by its id
    EXPECT_TRUE(names.insert(name).second) << "name given twice";
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    EXPECT_EQ(st.st_size, 0);
  }
  EXPECT_EQ(dir_.entries().size(), 50U);

  // The stream writes the file it names.
  std::array<char, 512> path{};
  std::FILE* f = os().createTemp(prefix.c_str(), path.data(), path.size());
  ASSERT_NE(f, nullptr);
  ASSERT_GE(std::fputs("written", f), 0);
  ASSERT_EQ(std::fclose(f), 0);
  EXPECT_EQ(readFile(path.data()), "written");
}

TEST_F(PlatformPosix, TemporaryFileFailsWithoutDirectoryOrRoomForTheName) {
  const std::string prefix = file("krvc.temp");
  std::array<char, 512> path{};
  EXPECT_EQ(os().createTemp(file("missing/krvc.temp").c_str(), path.data(), path.size()), nullptr);
  // Room for the prefix but not for the suffix: no file, nothing written past the buffer.
  std::vector<char> cramped(prefix.size() + 4, '#');
  cramped.push_back('!');
  EXPECT_EQ(os().createTemp(prefix.c_str(), cramped.data(), cramped.size() - 1), nullptr);
  EXPECT_EQ(cramped.back(), '!');
  EXPECT_TRUE(dir_.entries().empty());
}

TEST_F(PlatformPosix, RenamesReplaceOnlyWhenAsked) {
  enum class Target { kMissing, kFile, kDanglingLink };
  struct Case {
    const char* label;
    bool replace;  // renameReplace, else renameNoReplace
    Target target;
    bool moved;  // result, and the source's contents now under the target name
  };
  const Case cases[] = {
      {"no-replace onto nothing", false, Target::kMissing, true},
      {"no-replace onto a file", false, Target::kFile, false},
      {"no-replace onto a dangling link", false, Target::kDanglingLink, false},
      {"replace onto nothing", true, Target::kMissing, true},
      {"replace onto a file", true, Target::kFile, true},
      {"replace onto a dangling link", true, Target::kDanglingLink, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir scratch;
    const std::string from = (scratch.path() / "from").string();
    const std::string to = (scratch.path() / "to").string();
    writeFile(from, "new");
    if (c.target == Target::kFile) writeFile(to, "old");
    if (c.target == Target::kDanglingLink) {
      ASSERT_EQ(::symlink((scratch.path() / "nowhere").c_str(), to.c_str()), 0);
    }
    const auto renameEntry = c.replace ? os().renameReplace : os().renameNoReplace;
    EXPECT_EQ(renameEntry(from.c_str(), to.c_str()), c.moved);
    struct stat st {};
    if (c.moved) {
      EXPECT_EQ(scratch.entries(), std::vector<std::string>{"to"});
      ASSERT_EQ(::lstat(to.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(readFile(to), "new");
    } else {  // both left as they were
      EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"from", "to"}));
      EXPECT_EQ(readFile(from), "new");
      ASSERT_EQ(::lstat(to.c_str(), &st), 0);
      if (c.target == Target::kFile) {
        EXPECT_EQ(readFile(to), "old");
      } else {
        EXPECT_TRUE(S_ISLNK(st.st_mode));
      }
    }
  }
  // A missing source moves nothing either way.
  EXPECT_FALSE(os().renameNoReplace(file("none").c_str(), file("to").c_str()));
  EXPECT_FALSE(os().renameReplace(file("none").c_str(), file("to").c_str()));
  EXPECT_TRUE(dir_.entries().empty());
}

TEST_F(PlatformPosix, MetadataCopiesModeAndTimesToTheNanosecond) {
  // Past times with nanoseconds, access later than modification, so a swap or a cut shows.
  const timespec times[2] = {{1'000'000'000, 987'654'321}, {999'000'000, 123'456'789}};
  const std::string source = file("source");
  writeFile(source, "twelve bytes");
  // Set-ID bits included: the entries carry all of kModeBits.
  ASSERT_EQ(::chmod(source.c_str(), 06741), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);

  std::FILE* in = std::fopen(source.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  const Closer closeIn{in};
  platform::FileMetadata from;
  ASSERT_TRUE(os().statFile(in, &from));
  EXPECT_TRUE(from.regular);
  EXPECT_EQ(from.size, 12U);
  EXPECT_EQ(from.mode, 06741U);
  EXPECT_EQ(from.owner, ::getuid());
  EXPECT_EQ(from.group, ::getgid());
  EXPECT_EQ(from.accessSeconds, times[0].tv_sec);
  EXPECT_EQ(from.accessNanos, times[0].tv_nsec);
  EXPECT_EQ(from.modifySeconds, times[1].tv_sec);
  EXPECT_EQ(from.modifyNanos, times[1].tv_nsec);

  const std::string target = file("target");
  std::FILE* out = std::fopen(target.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  const Closer closeOut{out};
  // The file type bits of a raw st_mode are not permissions and are dropped.
  EXPECT_TRUE(os().setPermissions(out, from.mode | S_IFREG));
  EXPECT_TRUE(os().setTimes(out, from));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 06741U);
  EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
  EXPECT_EQ(st.st_atim.tv_nsec, times[0].tv_nsec);
  EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);

  // A pipe has metadata but is not a regular file.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* pipeRead = ::fdopen(fds[0], "rb");
  ASSERT_NE(pipeRead, nullptr);
  const Closer closePipe{pipeRead};
  ::close(fds[1]);
  platform::FileMetadata ofPipe;
  EXPECT_TRUE(os().statFile(pipeRead, &ofPipe));
  EXPECT_FALSE(ofPipe.regular);

  // A stream without a file descriptor: every entry refuses.
  std::array<char, 16> memory{};
  std::FILE* mem = ::fmemopen(memory.data(), memory.size(), "r+");
  ASSERT_NE(mem, nullptr);
  const Closer closeMem{mem};
  platform::FileMetadata none;
  EXPECT_FALSE(os().statFile(mem, &none));
  EXPECT_FALSE(os().setPermissions(mem, 0600));
  EXPECT_FALSE(os().setTimes(mem, from));
}

TEST_F(PlatformPosix, PathKindSeesTheEntryItselfAndExistsSeesAnyEntry) {
  writeFile(file("regular"), "x");
  ASSERT_EQ(::mkdir(file("dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(file("regular").c_str(), file("link").c_str()), 0);
  ASSERT_EQ(::symlink(file("dir").c_str(), file("dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(file("nowhere").c_str(), file("dangling").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", file("devlink").c_str()), 0);

  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = file("socket");
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  struct Case {
    std::string path;
    PathKind kind;
    bool exists;
  };
  const std::vector<Case> cases = {
      {file("missing"), PathKind::kMissing, false},
      {file("missing/below"), PathKind::kMissing, false},
      {file("regular"), PathKind::kReplaced, true},
      {file("link"), PathKind::kReplaced, true},      // links are never followed:
      {file("dirlink"), PathKind::kReplaced, true},   // a link to a directory,
      {file("devlink"), PathKind::kReplaced, true},   // to a device,
      {file("dangling"), PathKind::kReplaced, true},  // or to nothing is itself replaced
      {file("fifo"), PathKind::kStream, true},
      {"/dev/null", PathKind::kStream, true},  // a character device, only examined
      {file("dir"), PathKind::kForbidden, true},
      {file("socket"), PathKind::kForbidden, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(os().pathKind(c.path.c_str()), c.kind);
    EXPECT_EQ(os().exists(c.path.c_str()), c.exists);
  }
  ::close(sock);
}

TEST_F(PlatformPosix, NameMaxIsTheLongestNameTheDirectoryTakes) {
  const std::size_t longest = os().nameMax(root_.c_str());
  ASSERT_GE(longest, 14U);  // the least POSIX allows
  ASSERT_LT(longest, 4096U);
  const std::string fits(longest, 'n');
  writeFile(file(fits), "x");
  EXPECT_EQ(readFile(file(fits)), "x");
  const int fd = ::open(file(fits + "n").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  if (fd >= 0) ::close(fd);
  // A directory that cannot be asked gives the common limit.
  EXPECT_EQ(os().nameMax(file("missing").c_str()), 255U);
}

TEST_F(PlatformPosix, CreationModeFollowsTheUmaskAndLeavesItAsItWas) {
  const struct {
    mode_t umask;
    std::uint32_t mode;
  } cases[] = {{0, 0666}, {022, 0644}, {027, 0640}, {077, 0600}, {0777, 0}, {0135, 0642}};
  for (const auto& c : cases) {
    std::array<char, 16> label{};
    std::snprintf(label.data(), label.size(), "umask %03o", static_cast<unsigned>(c.umask));
    SCOPED_TRACE(label.data());
    ::umask(c.umask);
    EXPECT_EQ(os().creationMode(), c.mode);
    EXPECT_EQ(::umask(c.umask), c.umask);  // reading the umask must not change it
    // And it is what a new file really gets.
    const std::string name = file("new" + std::to_string(c.umask));
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

TEST_F(PlatformPosix, OnlyATerminalIsATerminal) {
  const std::string regular = file("regular");
  writeFile(regular, "x");
  std::FILE* f = std::fopen(regular.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  const Closer closeFile{f};
  EXPECT_FALSE(os().isTerminal(f));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* readEnd = ::fdopen(fds[0], "rb");
  std::FILE* writeEnd = ::fdopen(fds[1], "wb");
  ASSERT_NE(readEnd, nullptr);
  ASSERT_NE(writeEnd, nullptr);
  const Closer closeRead{readEnd};
  const Closer closeWrite{writeEnd};
  EXPECT_FALSE(os().isTerminal(readEnd));
  EXPECT_FALSE(os().isTerminal(writeEnd));

  std::FILE* null = std::fopen("/dev/null", "rb");  // a character device, not a terminal
  ASSERT_NE(null, nullptr);
  const Closer closeNull{null};
  EXPECT_FALSE(os().isTerminal(null));

  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal on this machine";
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const char* slaveName = ::ptsname(master);
  ASSERT_NE(slaveName, nullptr);
  // O_NOCTTY: the test must not take the terminal as its controlling one.
  const int slaveFd = ::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slaveFd, 0);
  std::FILE* slave = ::fdopen(slaveFd, "r+b");
  ASSERT_NE(slave, nullptr);
  const Closer closeSlave{slave};
  EXPECT_TRUE(os().isTerminal(slave));
  ::close(master);
}

}  // namespace
