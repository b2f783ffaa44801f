// Writes the seed corpora of the fuzz harnesses into <dir>/<harness>/, made by this program's
// own packing (the job driver with in-memory files): small packed files of each Mode, Type
// and size set, their headers, round-trip parameters and command lines. Run it again after a
// format change: build/fuzz_corpus_maker fuzz/corpus
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "codes/code_tables.h"
#include "fuzz_support.h"
#include "support/bzip2_streams.h"

namespace {

using memfiles::Bytes;

void writeSeed(const std::filesystem::path& dir, const std::string& name, const Bytes& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
    std::exit(1);
  }
}

Bytes textLines(int lines, int width) {
  Bytes text;
  for (int i = 0; i < lines; ++i) {
    const std::string line =
        "line " + std::to_string(i * 7919 % 100003) + " " +
        std::string(static_cast<std::size_t>(width), static_cast<char>('a' + i % 26));
    text.insert(text.end(), line.begin(), line.end());
    text.push_back(i % 5 == 0 ? '\r' : '\n');
    if (i % 5 == 0) text.push_back('\n');
  }
  return text;
}

std::size_t headerLength(const Bytes& packed) {
  return static_cast<std::size_t>(
      std::strtol(reinterpret_cast<const char*>(&packed[48]), nullptr, 10));
}

Bytes withParameters(std::initializer_list<std::uint8_t> parameters, const Bytes& rest) {
  Bytes out(parameters);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 1;
  }
  const std::filesystem::path root(argv[1]);
  const std::vector<std::pair<std::string, Bytes>> inputs = {
      {"empty", {}},
      {"lines", textLines(12, 20)},
      {"blocks", textLines(40, 60)},  // several blocks in size set 1
  };
  struct Kind {
    const char* name;
    char type;
    char mode;
    std::uint8_t modeBits;  // Mode bits of the unpack harness's first byte
  };
  const Kind kinds[] = {{"RC", 'R', 'C', 0x00},
                        {"RE", 'R', 'E', 0x04},
                        {"RB", 'R', 'B', 0x08},
                        {"BC", 'B', 'C', 0x00 | 0x10},
                        {"BB", 'B', 'B', 0x08 | 0x10}};
  int written = 0;
  for (const int sizeSet : {1, 4}) {
    for (const Kind& kind : kinds) {
      for (const auto& [inputName, data] : inputs) {
        if (sizeSet == 4 && inputName == "blocks") continue;
        fuzzsupport::resetForInput(sizeSet);
        const char* key = kind.mode == 'C' ? nullptr : "fuzzkey1";
        const Bytes packed =
            memfiles::pack(data, key, kind.type, kind.mode, kind.type == 'B' ? 'B' : ' ', 256);
        if (packed.empty()) {
          std::fprintf(stderr, "packing %s failed\n", kind.name);
          return 1;
        }
        const std::string name =
            "set" + std::to_string(sizeSet) + "-" + kind.name + "-" + inputName;
        const std::size_t h = headerLength(packed);
        const Bytes section(packed.begin() + static_cast<std::ptrdiff_t>(h), packed.end());
        const std::uint8_t setBits = sizeSet == 1 ? 0 : 3;
        writeSeed(
            root / "unpack", name,
            withParameters({static_cast<std::uint8_t>(setBits | kind.modeBits), 255}, section));
        ++written;
        if (inputName == "lines") {
          // Through the job driver, as from a host ('S') with no format requested.
          writeSeed(root / "unpack", name + "-driver",
                    withParameters({static_cast<std::uint8_t>(setBits | kind.modeBits | 0xC0), 0},
                                   section));
          ++written;
        }
        if (inputName == "lines") {
          const Bytes head(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(h + 40));
          writeSeed(
              root / "header", name,
              withParameters({key != nullptr ? std::uint8_t{0x0D} : std::uint8_t{0x0C}}, head));
          // The whole packed file through the job driver.
          writeSeed(
              root / "header", name + "-driver",
              withParameters({key != nullptr ? std::uint8_t{0x41} : std::uint8_t{0x40}}, packed));
          written += 2;
        }
      }
    }
  }
  // An EBCDIC header: the fixed part and the name translated from Latin-1.
  {
    fuzzsupport::resetForInput();
    Bytes packed = memfiles::pack(textLines(2, 5), nullptr);
    const std::size_t h = headerLength(packed);
    packed.resize(h);
    codes::translateBuffer(std::span(packed),
                           codes::codeTable(codes::TableNumber::kLatin1ToEbcdic));
    writeSeed(root / "header", "ebcdic", withParameters({0x0C}, packed));
    ++written;
  }
  // Round trips: size set, key, format, user data and stream bits, then piece size and bzip2
  // block size.
  const std::pair<const char*, std::uint8_t> trips[] = {
      {"set1-plain", 0x00},     {"set1-key", 0x04},
      {"set1-bin", 0x08},       {"set1-key-rec-streams", 0x14 | 0x40},
      {"set2-user-data", 0x22}, {"set4-key-decide", 0x07 | 0x80}};
  for (const auto& [name, bits] : trips) {
    writeSeed(root / "roundtrip", name, withParameters({bits, 0, 0}, textLines(30, 40)));
    ++written;
  }
  // bzip2 streams for the decoder harness: room and CRC repair bits, then the stream; or a
  // block's last column with its block size digit and origPtr.
  const Bytes zeros(250000, 0);
  const std::pair<const char*, Bytes> streams[] = {
      {"empty", withParameters({0x00}, testsupport::bzip2Compress({}, 9))},
      {"lines", withParameters({0x01}, testsupport::bzip2Compress(textLines(12, 20), 9))},
      {"lines-repair", withParameters({0x05}, testsupport::bzip2Compress(textLines(30, 8), 3))},
      {"zeros-blocks", withParameters({0x03}, testsupport::bzip2Compress(zeros, 1))},
      {"blocks", withParameters({0x03}, testsupport::bzip2Compress(textLines(2000, 60), 1))},
      {"column", withParameters({0x0D, 8, 3, 0}, Bytes{'a', 'n', 'n', 'b', 'a', 'a'})},
      {"column-origptr", withParameters({0x1D, 0, 9, 0}, Bytes{'z', 'z', 'z', 'z', 'y'})},
  };
  for (const auto& [name, bytes] : streams) {
    writeSeed(root / "bzip2", name, bytes);
    ++written;
  }
  // Inputs of the writer harness: the block size and room bits with the input itself, or with
  // bit 7 a program of generators (runs, filling to the block limit, near-periodic data,
  // alphabets, blocks around the table-count thresholds, equal bytes, more than one block);
  // bit 6 lets the block-sized generators work.
  const Bytes writerText = textLines(20, 30);
  std::vector<std::pair<std::string, Bytes>> writerInputs = {
      {"raw-text", withParameters({0x08}, writerText)},
      {"raw-text-exact-room", withParameters({0x18}, writerText)},
      {"raw-text-short-room", withParameters({0x28}, writerText)},
      {"runs",
       withParameters({0x88}, {1, 0,   'a', 1, 2, 'b', 1,   3,   'c',  1, 4, 'd', 1,   254, 'e',
                               1, 255, 'f', 0, 0, 1,   255, 'g', 0x10, 0, 0, 2,   'x', 'y', 'z'})},
      {"runs-cross-limit", withParameters({0xC0}, {2, 2, 0, 1, 1, 255, 'r', 0x10, 0, 2, 0, 0, 2, 1,
                                                   200, 's', 0, 0, 'e'})},
      {"runs-cross-limit-bs3",
       withParameters({0xC2}, {2, 5, 0, 3, 1, 5, 'r', 2, 1, 0, 4, 1, 3, 's'})},
      {"near-periodic", withParameters({0x88}, {3, 2, 'a', 'b', 'c', 100, 7, 1, 0})},
      {"periodic", withParameters({0x88}, {3, 2, 'a', 'b', 'c', 100, 0, 0, 0})},
      {"equal-bytes", withParameters({0x88}, {6, 'q', 0, 96, 0, 0, 'z'})},
      {"equal-bytes-long", withParameters({0xC0}, {6, 0, 0xFF, 0xFF})},
  };
  for (const int symbols : {1, 2, 17, 256}) {
    writerInputs.emplace_back(
        "alphabet-" + std::to_string(symbols),
        withParameters({0x88}, {4, static_cast<std::uint8_t>(symbols - 1), 'A', 0x10, 0, 0,
                                static_cast<std::uint8_t>(symbols)}));
  }
  for (std::uint8_t t = 0; t < 4; ++t) {
    writerInputs.emplace_back("tables-" + std::to_string(t),
                              withParameters({0x88}, {5, t, static_cast<std::uint8_t>(39 + t), 0,
                                                      static_cast<std::uint8_t>(t + 1)}));
  }
  for (std::uint8_t digit = 1; digit <= 9; ++digit) {
    writerInputs.emplace_back(
        "blocks-bs" + std::to_string(digit),
        withParameters({static_cast<std::uint8_t>(0xC0 | (digit - 1))}, {7, 0, 1, 0, digit}));
  }
  for (const auto& [name, bytes] : writerInputs) {
    writeSeed(root / "bzip2_writer", name, bytes);
    ++written;
  }
  // Texts for the block sort: as they are, and repeated to a length (see its harness).
  Bytes allBytes;
  for (int b = 255; b >= 0; --b) allBytes.push_back(static_cast<std::uint8_t>(b));
  const std::vector<std::pair<std::string, Bytes>> sortInputs = {
      {"text", withParameters({0}, textLines(40, 60))},
      {"one-byte", withParameters({0}, {'x'})},
      {"all-bytes", withParameters({0}, allBytes)},
      {"periodic", withParameters({0x80, 0, 64, 0}, {'a', 'b', 'c'})},
      {"near-periodic", withParameters({0xC0, 1, 0, 128}, {'a', 'b', 'a', 'c'})},
      {"equal-bytes", withParameters({0x80, 0x18, 0x6A, 0}, {'z'})},
      {"repeated-text", withParameters({0xC0, 0x18, 0x6A, 77}, textLines(20, 50))},
      // Found by the fuzzer: a million bytes of period 2 with one off, where doubling over the
      // names took over 10 seconds under the sanitizers.
      {"period-2-one-off", withParameters({0xFF, 0xFF, 0x61, 0x20}, {0, 2})},
  };
  for (const auto& [name, bytes] : sortInputs) {
    writeSeed(root / "block_sort", name, bytes);
    ++written;
  }
  // Command lines, one argument per line.
  const char* lines[] = {
      "in.txt\nout.krvc\n-c\n-k\nsecret key\n-o\n-b512\n-text",
      "-stdin\n-stdout\n-d\n-ts1\n-ta2\n-tc2\n-tp1",
      "in\n-u\nuser data\n-tb1\n-tv4\n-tw250\n-tk1\n-textdedos",
      "-h",
      "a\nb\nc",
      "in\n-bin\n-rec",
      "in\n-b99999999999\n-ts4",
      "-stdin\nout\n-c\n-K\n\n-textbin",
  };
  for (int i = 0; i < static_cast<int>(std::size(lines)); ++i) {
    const std::string text = lines[i];
    writeSeed(root / "options", "cmd" + std::to_string(i), Bytes(text.begin(), text.end()));
    ++written;
  }
  std::printf("%d seed files written under %s\n", written, root.c_str());
  return 0;
}
