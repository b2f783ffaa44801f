// The block workers give the same results for every worker count: the same packed bytes (with a
// key, for the same clock readings), the same unpacked bytes, the same result codes and the same
// output in front of a failure, and the same clean-up when a read or a write fails. The
// reference is the single-threaded exchange that a trace switch selects.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "job/job_driver.h"
#include "job/packed_file_builder.h"
#include "pipeline/block_workers.h"
#include "reliability/reliability_support.h"
#include "result/result_code.h"
#include "settings/run_settings.h"
#include "support/fake_clock.h"
#include "support/name_buffer.h"

namespace reliability {
namespace {

using result::ResultCode;

constexpr int kSequential = -1;  // the single-threaded exchange: -tc1, no workers
constexpr std::array<int, 5> kWorkerCounts = {kSequential, 1, 2, 3, 8};

// A clock that is 7 ms later at every reading and whose sleeps cost nothing: every block
// encrypted gets a time stamp of its own, so the bytes show whether the readings were taken
// once per block and in block order. Read on the driver's thread only.
struct SteppingClock {
  std::int64_t millis = 0;
  std::int64_t slept = 0;
};

SteppingClock& steppingClock() {
  static SteppingClock clock;
  return clock;
}

void installSteppingClock() {
  steppingClock() = SteppingClock{1'700'000'000'000, 0};
  platform::Platform& os = platform::current();
  os.now = [](std::int32_t* seconds, std::int32_t* millis) {
    steppingClock().millis += 7;
    *seconds = static_cast<std::int32_t>(steppingClock().millis / 1000);
    *millis = static_cast<std::int32_t>(steppingClock().millis % 1000);
  };
  os.sleepMillis = [](std::int32_t ms) {
    steppingClock().millis += ms;
    steppingClock().slept += ms;
  };
}

void useWorkers(int workers) {
  settings::RunSettings& settings = testsupport::settings();
  settings.loopTrace = workers == kSequential ? 1 : 0;
  settings.workerCount = static_cast<std::uint8_t>(workers == kSequential ? 0 : workers);
}

std::string workerName(int workers) {
  return workers == kSequential ? "single-threaded" : "-tj" + std::to_string(workers);
}

class Parallel : public ReliabilityTest {
 protected:
  // One in-process run with `workers` and the stepping clock; loop statistics of the
  // single-threaded reference go to a captured message stream.
  ResultCode run(int workers, job::Direction direction, const std::string& in,
                 const std::string& out, const char* key, const char* tag) {
    testsupport::containerState() = container::ContainerState{};
    testsupport::engine().reset();
    installSteppingClock();
    useWorkers(workers);
    const testsupport::MessageCapture capture;
    testsupport::NameBuffer inName = testsupport::nameBuffer(dir_.file(in));
    testsupport::NameBuffer outName = testsupport::nameBuffer(dir_.file(out));
    return job::runJob(testsupport::testJob(), direction, inName.data(), outName.data(), key, tag,
                       true, 2028);
  }

  ScratchDir dir_;
};

Bytes binaryBytes(std::size_t n) {
  Bytes bytes(n);
  std::uint32_t state = 7;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 1103515245U + 12345U;
    static constexpr std::uint8_t kSpecial[] = {0x00, 0x15, '\r', '\n', 0xFF};
    bytes[i] =
        state % 4 == 0 ? kSpecial[(state >> 16) % 5] : static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

struct Input {
  const char* name;
  int sizeSet;
  Bytes bytes;
};

std::vector<Input> inputs() {
  return {
      {"Empty", 4, {}},
      {"ShortText", 4, textLines(30)},
      {"Binary", 4, binaryBytes(3000)},
      // More blocks than 8 workers have slots, so the ring of slots wraps around.
      {"ManySmallBlocks", 2, textLines(6000, 700)},
      {"TwoDefaultBlocks", 4, textLines(24000, 5000)},
      {"BinaryBlocks", 2, binaryBytes(120000)},
  };
}

// Modes C and B, packed and unpacked with every worker count.
TEST_F(Parallel, EveryWorkerCountPacksAndUnpacksTheSameBytes) {
  struct Mode {
    const char* tag;
    const char* key;
  };
  const std::array<Mode, 2> modes = {{{"RCW ", nullptr}, {"RBW ", "parallel key"}}};
  for (const Input& input : inputs()) {
    testsupport::settings() = settings::RunSettings{};
    settings::applySizeSet(testsupport::settings(), input.sizeSet);
    writeFile(dir_.file("in.dat"), input.bytes);
    for (const Mode& mode : modes) {
      Bytes reference;
      for (const int workers : kWorkerCounts) {
        SCOPED_TRACE(std::string(input.name) + " " + mode.tag + " " + workerName(workers));
        settings::applySizeSet(testsupport::settings(), input.sizeSet);
        ASSERT_EQ(run(workers, job::Direction::kPack, "in.dat", "p.pk", mode.key, mode.tag),
                  ResultCode::kOk);
        const Bytes packed = readFile(dir_.file("p.pk"));
        if (workers == kSequential) reference = packed;
        EXPECT_TRUE(packed == reference) << "packed bytes differ";
        ASSERT_EQ(run(workers, job::Direction::kUnpack, "p.pk", "out.dat", mode.key, "RCW "),
                  ResultCode::kOk);
        EXPECT_TRUE(readFile(dir_.file("out.dat")) == input.bytes) << "unpacked bytes differ";
      }
    }
  }
}

// -tj0 takes the CPUs of the affinity mask, at most 64; other values stand.
TEST_F(Parallel, WorkerCountComesFromTheSwitchOrTheCpus) {
  struct Case {
    int cpus;
    std::uint8_t workerCount;
    int expected;
  };
  const std::array<Case, 5> cases = {{{3, 0, 3}, {1, 0, 1}, {200, 0, 64}, {3, 5, 5}, {8, 1, 1}}};
  for (const Case& c : cases) {
    static int cpus = 0;
    cpus = c.cpus;
    platform::current().cpuCount = [] { return cpus; };
    testsupport::settings().workerCount = c.workerCount;
    EXPECT_EQ(testsupport::engine().resolvedWorkerCount(), c.expected)
        << c.cpus << " CPUs, -tj" << int{c.workerCount};
  }
}

// The system refusing threads (ulimit -u, no address space left), from the writer thread on,
// from the first worker on or from a later one: the run goes on with what it has, down to the
// driver's thread alone, with the bytes of one worker and nothing left behind. The threads that
// do start wait at a gate until every start the case is about has been tried, so that a later
// worker is asked for whatever the timing: until then no thread is idle, and each block
// submitted asks for one more.
struct RefusedThreads {
  struct Start {
    void* (*body)(void*) = nullptr;
    void* argument = nullptr;
  };
  platform::Platform real{};
  int calls = 0;       // driver's thread only
  int refuseFrom = 0;  // the first start refused, 1-based; later ones are refused too
  int openAt = 0;      // the start after which the gate opens
  std::array<Start, pipeline::kMaxWorkers + 1> starts{};
  std::mutex lock;
  std::condition_variable opened;
  bool open = false;
};

RefusedThreads& refusedThreads() {
  static RefusedThreads r;
  return r;
}

void openGate(RefusedThreads& r) {
  const std::lock_guard guard(r.lock);
  r.open = true;
  r.opened.notify_all();
}

void* gatedStart(void* start) {
  RefusedThreads& r = refusedThreads();
  {
    std::unique_lock guard(r.lock);
    r.opened.wait(guard, [&] { return r.open; });
  }
  const auto& what = *static_cast<const RefusedThreads::Start*>(start);
  return what.body(what.argument);
}

// Starts with `workers` workers, the writer thread first. The record in force must not hold
// this hook already: its start is the real one.
void refuseThreadsFrom(int first, int workers) {
  RefusedThreads& r = refusedThreads();
  r.real = platform::current();
  r.calls = 0;
  r.refuseFrom = first;
  r.openAt = std::min(first, workers + 1);
  r.open = false;
  platform::current().startThread = [](platform::Thread* thread, void* (*body)(void*),
                                       void* argument) {
    RefusedThreads& faults = refusedThreads();
    const int call = ++faults.calls;
    bool started = false;
    if (call < faults.refuseFrom) {
      faults.starts[static_cast<std::size_t>(call)] = {body, argument};
      started = faults.real.startThread(thread, gatedStart,
                                        &faults.starts[static_cast<std::size_t>(call)]);
    }
    if (call >= faults.openAt) openGate(faults);
    return started;
  };
}

TEST_F(Parallel, RefusedThreadsLeaveTheBytesAsOneWorkerMakesThem) {
  settings::applySizeSet(testsupport::settings(), 2);
  // More blocks than 8 workers have slots, so that every start below is reached.
  const Bytes text = textLines(6000, 700);
  writeFile(dir_.file("data.txt"), text);
  ASSERT_EQ(run(1, job::Direction::kPack, "data.txt", "one.pk", "refused key", "RBW "),
            ResultCode::kOk);
  const Bytes packed = readFile(dir_.file("one.pk"));
  struct Case {
    const char* name;
    int refuseFrom;
  };
  const std::array<Case, 4> cases = {
      {{"Writer", 1}, {"FirstWorker", 2}, {"SecondWorker", 3}, {"FifthWorker", 6}}};
  for (const Case& c : cases) {
    for (const int workers : {2, 8}) {
      SCOPED_TRACE(std::string(c.name) + " " + workerName(workers));
      const std::array<std::pair<job::Direction, const char*>, 2> runs = {
          {{job::Direction::kPack, "RBW "}, {job::Direction::kUnpack, "RCW "}}};
      for (const auto& [direction, tag] : runs) {
        const bool packing = direction == job::Direction::kPack;
        testsupport::containerState() = container::ContainerState{};
        testsupport::engine().reset();
        platform::restoreDefaults();
        installSteppingClock();
        refuseThreadsFrom(c.refuseFrom, workers);
        useWorkers(workers);
        testsupport::NameBuffer in =
            testsupport::nameBuffer(dir_.file(packing ? "data.txt" : "p.pk"));
        testsupport::NameBuffer out =
            testsupport::nameBuffer(dir_.file(packing ? "p.pk" : "out.txt"));
        ASSERT_EQ(job::runJob(testsupport::testJob(), direction, in.data(), out.data(),
                              "refused key", tag, true, 2028),
                  ResultCode::kOk);
        EXPECT_EQ(refusedThreads().calls, refusedThreads().openAt) << "starts tried";
        EXPECT_TRUE(readFile(dir_.file(packing ? "p.pk" : "out.txt")) == (packing ? packed : text))
            << (packing ? "packed" : "unpacked") << " bytes differ";
        EXPECT_TRUE(temporaries(dir_).empty());
      }
    }
  }
}

// Each read of the input and each write of the output failing in turn, with workers: 7 or 8
// as without them, no temporary file, the old output untouched.
struct StreamFaults {
  platform::Platform real{};
  std::FILE* input = nullptr;
  std::FILE* output = nullptr;
  int reads = 0;
  int writes = 0;
  int failReadAt = 0;
  int failWriteAt = 0;
  bool inputFailed = false;
};

StreamFaults& streamFaults() {
  static StreamFaults f;
  return f;
}

void installStreamFaults(int failReadAt, int failWriteAt) {
  platform::restoreDefaults();
  streamFaults() = StreamFaults{};
  StreamFaults& f = streamFaults();
  f.real = platform::current();
  f.failReadAt = failReadAt;
  f.failWriteAt = failWriteAt;
  platform::Platform& os = platform::current();
  os.openRead = [](const char* path) {
    return streamFaults().input = streamFaults().real.openRead(path);
  };
  os.createTemp = [](const char* prefix, char* path, std::size_t capacity) {
    return streamFaults().output = streamFaults().real.createTemp(prefix, path, capacity);
  };
  os.read = [](void* buffer, std::size_t size, std::FILE* stream) -> std::size_t {
    StreamFaults& faults = streamFaults();
    if (stream == faults.input && ++faults.reads == faults.failReadAt) {
      faults.inputFailed = true;
      return 0;
    }
    return faults.real.read(buffer, size, stream);
  };
  os.error = [](std::FILE* stream) {
    return (stream == streamFaults().input && streamFaults().inputFailed) ||
           streamFaults().real.error(stream);
  };
  // Written by the writer thread only; read here after the run has ended.
  os.write = [](const void* buffer, std::size_t size, std::FILE* stream) -> std::size_t {
    StreamFaults& faults = streamFaults();
    if (stream == faults.output && ++faults.writes == faults.failWriteAt) return 0;
    return faults.real.write(buffer, size, stream);
  };
  os.removeOnInterrupt = [](const char*) {};
  os.holdInterrupts = [](bool) {};
}

TEST_F(Parallel, EveryReadAndWriteFailingInTurnGivesSevenOrEight) {
  settings::applySizeSet(testsupport::settings(), 2);
  const Bytes text = textLines(3000, 500);
  writeFile(dir_.file("data.txt"), text);
  ASSERT_EQ(run(1, job::Direction::kPack, "data.txt", "data.pk", nullptr, "RCW "), ResultCode::kOk);
  const Bytes packed = readFile(dir_.file("data.pk"));
  struct Direction {
    const char* name;
    job::Direction direction;
    const char* input;
    const Bytes& result;
  };
  const std::array<Direction, 2> directions = {{
      {"pack", job::Direction::kPack, "data.txt", packed},
      {"unpack", job::Direction::kUnpack, "data.pk", text},
  }};
  const Bytes old = {'o', 'l', 'd', '\n'};
  for (const int workers : {2, 8}) {
    for (const Direction& d : directions) {
      for (const bool reading : {true, false}) {
        for (int k = 1;; ++k) {
          SCOPED_TRACE(std::string(d.name) + (reading ? " read " : " write ") + std::to_string(k) +
                       " " + workerName(workers));
          writeFile(dir_.file("old.out"), old);
          testsupport::containerState() = container::ContainerState{};
          testsupport::engine().reset();
          installStreamFaults(reading ? k : 0, reading ? 0 : k);
          useWorkers(workers);
          testsupport::NameBuffer in = testsupport::nameBuffer(dir_.file(d.input));
          testsupport::NameBuffer out = testsupport::nameBuffer(dir_.file("old.out"));
          const ResultCode rc = job::runJob(testsupport::testJob(), d.direction, in.data(),
                                            out.data(), nullptr, "RCW ", true, 2028);
          const int done = reading ? streamFaults().reads : streamFaults().writes;
          ASSERT_TRUE(temporaries(dir_).empty());
          if (k > done) {  // past the last read or write: the run succeeds
            ASSERT_EQ(rc, ResultCode::kOk);
            ASSERT_TRUE(readFile(dir_.file("old.out")) == d.result);
            ASSERT_GT(k, 2);
            break;
          }
          ASSERT_EQ(rc, reading ? ResultCode::kReadError : ResultCode::kWriteError);
          ASSERT_EQ(readFile(dir_.file("old.out")), old);
        }
      }
    }
  }
}

// A wrong key fails every block; the pause comes once.
TEST_F(Parallel, WrongKeyPausesOnce) {
  settings::applySizeSet(testsupport::settings(), 2);
  writeFile(dir_.file("data.txt"), textLines(3000, 500));
  ASSERT_EQ(run(1, job::Direction::kPack, "data.txt", "data.pk", "right key", "RBW "),
            ResultCode::kOk);
  for (const int workers : kWorkerCounts) {
    SCOPED_TRACE(workerName(workers));
    EXPECT_EQ(run(workers, job::Direction::kUnpack, "data.pk", "out.txt", "wrong key", "RCW "),
              ResultCode::kKeyWrong);
    EXPECT_GE(steppingClock().slept, 4000);
    EXPECT_LE(steppingClock().slept, 5000);
    EXPECT_TRUE(temporaries(dir_).empty());
  }
}

// ---------------------------------------------------------------------------------------
// Through the built program on the standard output: a damaged block ends the run with the code
// of the lowest failing block, after exactly the output of the blocks in front of it.

std::string toString(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

struct Damage {
  const char* name;
  int corruptBlock;    // 1-based; its payload gets a changed byte (0: none)
  int renumberBlock;   // its pieces carry a wrong block number (0: none)
  int cutInsideBlock;  // the file ends inside this block (0: not cut)
};

TEST_F(Parallel, DamagedBlocksGiveTheSameCodeAndOutputForEveryWorkerCount) {
  jobtest::PackedFileLayout layout;
  std::vector<std::string> expected;  // output of each block
  for (int b = 0; b < 7; ++b) {
    std::vector<jobtest::Record> records;
    std::string out;
    for (int i = 0; i < 400; ++i) {
      std::string data = "block " + std::to_string(b) + " line " + std::to_string(i * 37 % 1009);
      records.push_back({2, data});
      out += data + "\n";
    }
    layout.blocks.push_back(jobtest::frameRecords(records));
    expected.push_back(out);
  }
  const std::array<Damage, 6> damages = {{
      {"Undamaged", 0, 0, 0},
      {"CorruptFourth", 4, 0, 0},
      {"RenumberedThird", 0, 3, 0},
      {"CorruptSecondRenumberedFifth", 2, 5, 0},
      {"RenumberedSecondCorruptFifth", 5, 2, 0},
      {"CutInsideSixth", 0, 0, 6},
  }};
  for (const Damage& damage : damages) {
    std::string file = jobtest::buildHeader(layout);
    for (int b = 1; b <= static_cast<int>(layout.blocks.size()); ++b) {
      std::string payload = jobtest::packPayload(layout, layout.blocks[b - 1]);
      if (b == damage.corruptBlock) payload[payload.size() / 2] ^= 0x5A;
      std::string pieces = jobtest::cutPieces(
          layout, static_cast<std::uint32_t>(b == damage.renumberBlock ? 9 : b), payload);
      if (b == damage.cutInsideBlock) pieces.resize(pieces.size() / 2);
      file += pieces;
      if (b == damage.cutInsideBlock) break;
    }
    writeFile(dir_.file("d.krvc"), Bytes(file.begin(), file.end()));
    // Nothing of the failing block or behind it, everything in front of it.
    int whole = 7;
    for (const int b : {damage.corruptBlock, damage.renumberBlock, damage.cutInsideBlock}) {
      if (b > 0) whole = std::min(whole, b - 1);
    }
    std::string front;
    for (int b = 0; b < whole; ++b) front += expected[static_cast<std::size_t>(b)];
    int referenceStatus = -1;
    for (const char* workers : {"-tc1", "-tj1", "-tj2", "-tj3", "-tj8"}) {
      SCOPED_TRACE(std::string(damage.name) + " " + workers);
      const int out =
          open(dir_.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(out, 0);
      const int status = waitExit(spawnProgram(
          dir_.path().string(), {"d.krvc", "-stdout", "-d", workers}, devNull(), out, devNull()));
      close(out);
      const std::string written = toString(readFile(dir_.file("stdout")));
      if (std::string(workers) == "-tc1") {
        referenceStatus = status;
        EXPECT_EQ(status != 0, whole < 7);
        // Without workers the records of the blocks in front may still wait in the write-behind
        // buffer when the run fails.
        EXPECT_TRUE(front.compare(0, written.size(), written) == 0) << "not a prefix";
      } else {
        EXPECT_EQ(status, referenceStatus);
        EXPECT_TRUE(written == front) << written.size() << " bytes instead of " << front.size();
      }
    }
  }
}

// Files as host systems write them (EBCDIC text, encrypted only, a byte stream, 0x15 bytes
// between small pieces) unpack to the same bytes for every worker count.
TEST_F(Parallel, HostFilesUnpackAlikeForEveryWorkerCount) {
  auto blocks = [](char lineEndKind) {
    std::vector<std::string> out;
    for (int b = 0; b < 5; ++b) {
      std::vector<jobtest::Record> records;
      for (int i = 0; i < 300; ++i) {
        std::string data;
        for (int j = 0; j < (i * 7 + b) % 50; ++j) {
          data += static_cast<char>(0xC1 + (i + j) % 9);  // EBCDIC letters A..I
        }
        const std::uint8_t lineEnd =
            lineEndKind == 'h' ? (i % 3 == 0 ? 6 : 0) : (i % 2 == 0 ? 1 : 2);
        records.push_back({lineEnd, data});
      }
      out.push_back(jobtest::frameRecords(records));
    }
    return out;
  };
  struct Case {
    const char* name;
    jobtest::PackedFileLayout layout;
    std::vector<std::string> args;
  };
  auto layout = [](char type, char mode, char origin, char format, std::vector<std::string> b) {
    jobtest::PackedFileLayout l = jobtest::layoutOf(type, mode, origin, format, std::move(b));
    l.key = "host key";
    return l;
  };
  std::vector<Case> cases = {
      {"HostText", layout('R', 'C', 'S', 'T', blocks('h')), {}},
      {"HostBinaryAsText", layout('R', 'C', 'S', 'B', blocks('h')), {"-text"}},
      {"HostRecordsAsGermanText", layout('R', 'C', 'S', 'R', blocks('h')), {"-textde"}},
      {"EncryptedOnly", layout('R', 'E', 'W', 'T', blocks('w')), {"-k", "host key"}},
      {"ByteStream", layout('B', 'C', 'S', 'B', blocks('w')), {}},
      {"NewLineBytesInSmallPieces", layout('R', 'B', 'W', 'T', blocks('w')), {"-k", "host key"}},
  };
  cases.back().layout.newLineAfterHeader = true;
  cases.back().layout.newLineBetweenPieces = true;
  cases.back().layout.pieceSize = 256;
  for (const Case& c : cases) {
    const std::string file = jobtest::buildPackedFile(c.layout);
    writeFile(dir_.file("h.krvc"), Bytes(file.begin(), file.end()));
    Bytes reference;
    for (const char* workers : {"-tc1", "-tj1", "-tj2", "-tj8"}) {
      SCOPED_TRACE(std::string(c.name) + " " + workers);
      std::vector<std::string> args = {"h.krvc", "out", "-d", "-o", workers};
      args.insert(args.end(), c.args.begin(), c.args.end());
      ASSERT_EQ(runProgram(dir_.path().string(), args), 0);
      const Bytes out = readFile(dir_.file("out"));
      if (std::string(workers) == "-tc1") {
        reference = out;
        EXPECT_GT(out.size(), 5000U);
      }
      EXPECT_TRUE(out == reference) << out.size() << " bytes instead of " << reference.size();
    }
  }
}

}  // namespace
}  // namespace reliability
