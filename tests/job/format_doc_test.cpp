// The worked example of docs/format.md is what the program writes: packing its input gives the
// first dump byte for byte, and the payload behind the header and piece header unpacks to the
// framed records of the second dump. A change of the packed bytes, or of the document's
// example, fails here.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "job/krvc_runner.h"
#include "job/scratch_dir.h"

namespace {

using jobtest::readFile;
using jobtest::RunResult;
using jobtest::ScratchDir;
using jobtest::writeFile;

// The bytes of every xxd dump in the document's console blocks, in order. A dump line is
// "offset: hex groups  text"; the two blanks end the groups.
std::vector<std::string> dumpsOf(const std::string& document) {
  std::vector<std::string> dumps;
  std::istringstream lines(document);
  std::string line;
  bool inConsole = false;
  bool inDump = false;
  while (std::getline(lines, line)) {
    if (line.rfind("```", 0) == 0) {
      inConsole = !inConsole && line == "```console";
      inDump = false;
      continue;
    }
    if (!inConsole) continue;
    const bool dumpLine = line.size() > 10 && line[8] == ':' && line[9] == ' ';
    if (!dumpLine) {
      inDump = false;
      continue;
    }
    if (!inDump) dumps.emplace_back();
    inDump = true;
    const std::string hex = line.substr(10, line.find("  ", 10) - 10);
    std::string digits;
    for (const char c : hex) {
      if (c != ' ') digits += c;
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
      dumps.back() += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
  }
  return dumps;
}

TEST(FormatDocument, WorkedExampleIsWhatThePackerWrites) {
  const std::vector<std::string> dumps = dumpsOf(readFile(KRVC_TEST_DATA "/../../docs/format.md"));
  ASSERT_EQ(dumps.size(), 2U) << "the packed file and its unpacked payload";
  const std::string& packed = dumps[0];
  const std::string& records = dumps[1];
  ASSERT_EQ(packed.size(), 158U);

  // The input of the example: printf 'Hello\r\nkrvc\n' > report.txt.
  ScratchDir work;
  ScratchDir io;
  writeFile(work.file("report.txt"), "Hello\r\nkrvc\n");
  const RunResult r = jobtest::runKrvc(work, io, {"report.txt", "report.txt.krvc", "-c"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(work.file("report.txt.krvc")), packed);

  // tail -c +104: behind the 87-byte header and the 16-byte piece header.
  constexpr std::size_t kPayloadStart = 87 + 16;
  std::string payload = packed.substr(kPayloadStart);
  std::vector<char> unpacked(1024);
  auto length = static_cast<unsigned int>(unpacked.size());
  ASSERT_EQ(BZ2_bzBuffToBuffDecompress(unpacked.data(), &length, payload.data(),
                                       static_cast<unsigned int>(payload.size()), 0, 0),
            BZ_OK);
  EXPECT_EQ(std::string(unpacked.data(), length), records);
}

}  // namespace
