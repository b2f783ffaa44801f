// Many runs of the built program at once in one directory: each run has its own temporary
// file, so runs with distinct output names never disturb one another, and runs that replace
// one output name with -o always leave one complete packed file under it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reliability/reliability_support.h"

namespace reliability {
namespace {

std::string numbered(const char* stem, int i, const char* ending) {
  return stem + std::to_string(100 + i).substr(1) + ending;
}

// Distinct contents per run (the line pattern shifts with the run's number), about 300 KB, so
// that the runs started together overlap.
Bytes inputFor(int i) {
  Bytes text = textLines(6000 + 37 * i, 50 + i);
  text.push_back(static_cast<std::uint8_t>('A' + i % 26));
  return text;
}

class Concurrency : public ReliabilityTest {
 protected:
  // Starts every command at once, then waits for all of them; returns their statuses.
  std::vector<int> runAllAtOnce(const std::vector<std::vector<std::string>>& commands) {
    std::vector<Child> children;
    children.reserve(commands.size());
    for (const auto& args : commands) {
      children.push_back(spawnProgram(dir_.path().string(), args, devNull(), devNull(), devNull()));
    }
    std::vector<int> statuses;
    statuses.reserve(children.size());
    for (const Child& child : children) statuses.push_back(waitExit(child));
    return statuses;
  }

  // Unpacks a packed file in memory, so the check itself writes nothing into the directory.
  static memfiles::Outcome unpackInMemory(const Bytes& packed, const char* key) {
    memfiles::install();
    memfiles::Outcome outcome = memfiles::unpack(packed, key);
    platform::restoreDefaults();
    return outcome;
  }

  ScratchDir dir_;
};

// 25 packing and 25 unpacking runs at once, half of them with a key, each with its own output.
TEST_F(Concurrency, FiftyRunsIntoOneDirectoryAllSucceed) {
  constexpr int kPairs = 25;
  const char* key = "concurrent key";
  std::vector<std::vector<std::string>> commands;
  for (int i = 0; i < kPairs; ++i) {
    writeFile(dir_.file(numbered("t", i, ".txt")), inputFor(i));
    std::vector<std::string> prepare = {numbered("t", i, ".txt"), numbered("p", i, ".pk"), "-c"};
    if (i % 2 == 1) prepare.insert(prepare.end(), {"-k", key});
    ASSERT_EQ(runProgram(dir_.path().string(), prepare), 0);

    std::vector<std::string> packCommand = {numbered("t", i, ".txt"), numbered("n", i, ".pk"),
                                            "-c"};
    std::vector<std::string> unpackCommand = {numbered("p", i, ".pk"), numbered("u", i, ".txt"),
                                              "-d"};
    if (i % 2 == 1) {
      packCommand.insert(packCommand.end(), {"-k", key});
      unpackCommand.insert(unpackCommand.end(), {"-k", key});
    }
    commands.push_back(packCommand);
    commands.push_back(unpackCommand);
  }
  const std::vector<int> statuses = runAllAtOnce(commands);
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i], 0) << commands[i][0] << " -> " << commands[i][1];
  }
  for (int i = 0; i < kPairs; ++i) {
    SCOPED_TRACE(i);
    const Bytes original = inputFor(i);
    EXPECT_EQ(readFile(dir_.file(numbered("u", i, ".txt"))), original);
    const memfiles::Outcome back =
        unpackInMemory(readFile(dir_.file(numbered("n", i, ".pk"))), i % 2 == 1 ? key : nullptr);
    EXPECT_EQ(back.rc, result::ResultCode::kOk);
    EXPECT_EQ(back.output, original);
  }
  EXPECT_TRUE(temporaries(dir_).empty());
}

// 20 runs at once replace the same output name with -o: each replacement is one rename, so
// the name always holds one whole packed file, that of one of the runs.
TEST_F(Concurrency, TwentyRunsOntoOneNameLeaveOneCompleteOutput) {
  constexpr int kRuns = 20;
  std::vector<std::vector<std::string>> commands;
  for (int i = 0; i < kRuns; ++i) {
    writeFile(dir_.file(numbered("s", i, ".txt")), inputFor(i));
    commands.push_back({numbered("s", i, ".txt"), "same.pk", "-c", "-o"});
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::vector<int> statuses = runAllAtOnce(commands);
    for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 0) << i;
    const memfiles::Outcome back = unpackInMemory(readFile(dir_.file("same.pk")), nullptr);
    ASSERT_EQ(back.rc, result::ResultCode::kOk);
    bool matchesOne = false;
    for (int i = 0; i < kRuns; ++i) matchesOne = matchesOne || back.output == inputFor(i);
    EXPECT_TRUE(matchesOne);
    EXPECT_TRUE(temporaries(dir_).empty());
  }
}

}  // namespace
}  // namespace reliability
