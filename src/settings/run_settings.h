// The settings of one job, from the command line or the library's options: written before the
// run, read by every layer below it, which gets them from its caller.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace settings {

struct BufferSizes {
  std::uint32_t blockBufferSize;   // bytes collected into one block (puff1)
  std::uint32_t packedBufferSize;  // room for a block's bzip2 stream (puff2)
  std::uint32_t cryptBufferSize;   // room for a block's packed payload and piece joining (puff3)
  std::uint32_t recordBufferSize;  // longest offer; records are cut at recordBufferSize - 8
};

// Size sets 1..4 of the -ts switch; set 4 equals the defaults. Each follows from its block
// size B (1024, 10240, 102400, 1024000 bytes): the bzip2 room is B + B/10 (B + 100 in set 1),
// the room for the encrypted payload and the joining of pieces 1.8 B rounded up, and the
// longest offer 2^n + 5 (4096, 8192 and 32768, plus 5) in sets 2 to 4 and 256 in set 1.
// These are format values: a packed file's blocks must fit the set that reads it.
inline constexpr std::array<BufferSizes, 4> kSizeSets = {{
    {1024, 1124, 1844, 256},
    {10240, 11264, 18432, 4101},
    {102400, 112640, 184320, 8197},
    {1024000, 1126400, 1843200, 32773},
}};

// Where a job's messages and traces go.
struct MessageSink {
  void (*write)(void* user, std::string_view text) = nullptr;  // nullptr: the message stream
  void* user = nullptr;
};

struct RunSettings {
  // Buffer sizes, always set together by one size set.
  std::uint32_t blockBufferSize = kSizeSets[3].blockBufferSize;
  std::uint32_t packedBufferSize = kSizeSets[3].packedBufferSize;
  std::uint32_t cryptBufferSize = kSizeSets[3].cryptBufferSize;
  std::uint32_t recordBufferSize = kSizeSets[3].recordBufferSize;

  // Trace switches.
  std::uint8_t printNames = 0;  // -tp: 1 echoes the command line and the names used
  std::uint8_t loopTrace = 0;   // -tc: 0..2, loop statistics of the job driver
  std::uint8_t traceLevel = 0;  // -ta: 0..2, 2 adds hex dumps
  std::uint8_t keyTrace = 0;    // -tk: 0..1, marks key derivation (never the key itself)

  // bzip2 parameters.
  std::uint8_t bzipBlockSize = 9;    // -tb: 1..9, in units of 100,000 bytes
  std::uint8_t bzipVerbosity = 0;    // -tv: 0..4
  std::int16_t bzipWorkFactor = 30;  // -tw: 0..250, 0 means the library default

  // Block workers (-tj): 0 as many as the CPUs the process may run on, 1 none (everything on
  // the driver's thread), 2..64 that many.
  std::uint8_t workerCount = 0;

  // Standard streams.
  bool useStdin = false;   // -stdin
  bool useStdout = false;  // -stdout

  bool testOnly = false;  // -v: the file is unpacked to nowhere and reported as sound

  MessageSink messages;  // the traces of the switches above
};

// Sets the four buffer sizes from size set n (1..4). Requires: 1 <= n <= 4.
void applySizeSet(RunSettings& settings, int n);

// true when a switch asks for lines while the data flows: the traces (-ta), the loop
// statistics (-tc), the key marks (-tk) or bzip2's verbosity (-tv). Such a run keeps every
// block on the driver's thread and shows no progress line, so that its lines show the
// exchange one call after the other. The names (-tp) are printed before and after the data
// only, so they count as none.
bool traceSwitchOn(const RunSettings& settings);

}  // namespace settings
