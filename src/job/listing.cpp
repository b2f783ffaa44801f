#include "job/listing.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "cli/run_settings.h"
#include "cli/terminal_text.h"
#include "pipeline/block_frame.h"
#include "platform/platform.h"
#include "pool/pool.h"

namespace job {
namespace {

// The received data section, held as unpacking holds it in its piece buffer: the same capacity
// (cryptBufferSize) and the same moments at which a block is taken (an offer that does not fit,
// or the end of the input), so that every framing verdict is the one unpacking gives. Only the
// stage that would unpack a taken block is missing; the block is dropped instead.
struct PieceWalk {
  const cli::RunSettings* settings = nullptr;  // the job's sizes and traces
  std::span<std::uint8_t> received;            // cryptBufferSize bytes from the pool
  std::uint32_t start = 0;         // where the received bytes begin (blocks before it taken)
  std::uint32_t fill = 0;          // received bytes not yet taken
  std::uint32_t blockCounter = 0;  // blocks taken
  std::uint32_t frontPieces = 0;   // pieces joined so far to the front block's first piece
  ListingTotals totals;
};

bool fits(const PieceWalk& walk, std::size_t length) {
  return walk.received.size() - walk.fill > length;
}

ResultCode takeBlock(PieceWalk& walk) {
  ++walk.blockCounter;
  std::uint32_t blockSize = 0;
  if (const auto rc = pipeline::joinPieces(*walk.settings, walk.received, walk.start, walk.fill,
                                           walk.blockCounter, true, blockSize, &walk.frontPieces);
      rc != ResultCode::kOk) {
    return rc;
  }
  walk.totals.blocks = walk.blockCounter;
  walk.totals.pieces += 1 + static_cast<std::uint64_t>(walk.frontPieces);
  walk.totals.largestBlock =
      std::max(walk.totals.largestBlock, blockSize - pipeline::kPieceHeaderSize);
  walk.frontPieces = 0;
  // As unpacking drops a taken block: a single 0x15 left behind it ends a host transfer.
  std::uint32_t rest = walk.fill > blockSize ? walk.fill - blockSize : 0;
  if (rest == 1 && walk.received[walk.start + blockSize] == pipeline::kToleratedByte) rest = 0;
  walk.start = rest == 0 ? 0 : walk.start + blockSize;
  walk.fill = rest;
  return ResultCode::kOk;
}

ResultCode offer(PieceWalk& walk, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return ResultCode::kInputTooShort;  // a data section of no bytes at all
  while (!fits(walk, bytes.size())) {
    if (const auto rc = takeBlock(walk); rc != ResultCode::kOk) return rc;
  }
  if (walk.start + walk.fill + bytes.size() > walk.received.size()) {
    std::memmove(walk.received.data(), walk.received.data() + walk.start, walk.fill);
    walk.start = 0;
  }
  std::memcpy(walk.received.data() + walk.start + walk.fill, bytes.data(), bytes.size());
  walk.fill += static_cast<std::uint32_t>(bytes.size());
  std::uint32_t unusedBlockSize = 0;
  return pipeline::joinPieces(*walk.settings, walk.received, walk.start, walk.fill,
                              walk.blockCounter, false, unusedBlockSize, &walk.frontPieces);
}

ResultCode joinDataSection(PieceWalk& walk, std::span<const std::uint8_t> firstData,
                           InputReader& reader) {
  // The bytes behind the header go first, in offers of at most recordBufferSize.
  const std::size_t slice = walk.settings->recordBufferSize;
  std::span<const std::uint8_t> rest = firstData;
  do {
    const std::span<const std::uint8_t> next = rest.first(std::min(slice, rest.size()));
    if (const auto rc = offer(walk, next); rc != ResultCode::kOk) return rc;
    rest = rest.subspan(next.size());
  } while (!rest.empty());

  std::array<std::uint8_t, kChunkSize> chunk{};
  for (;;) {
    std::int32_t count = 0;
    if (const auto rc = readChunk(reader, chunk, count); rc != ResultCode::kOk) return rc;
    if (count == kEndOfInput) break;
    if (const auto rc = offer(walk, std::span(chunk).first(static_cast<std::size_t>(count)));
        rc != ResultCode::kOk) {
      return rc;
    }
  }
  if (reader.failed) return ResultCode::kReadError;
  while (walk.fill > 0) {
    if (const auto rc = takeBlock(walk); rc != ResultCode::kOk) return rc;
  }
  return ResultCode::kOk;
}

// The words for each letter of the FormatTag, as the layers that read the data take it; a
// letter missing from its table gets the table's last words.
struct LetterWords {
  char letter;
  std::string_view words;
};

constexpr std::array<LetterWords, 3> kTypeWords = {{
    {'R', "records"},
    {'B', "bytes"},
    {0, "unknown letter, read as records"},
}};
constexpr std::array<LetterWords, 4> kModeWords = {{
    {'C', "compressed"},
    {'E', "encrypted"},
    {'B', "compressed and encrypted"},
    {0, "unknown letter, unpacked as compressed and encrypted"},
}};
// The system letters the code pairs know.
constexpr std::array<LetterWords, 8> kOriginWords = {{
    {'W', "this kind of system"},
    {'U', "an ASCII system, read as W"},
    {'M', "an ASCII system, read as W"},
    {'S', "an EBCDIC host"},
    {'P', "an EBCDIC host"},
    {'I', "an EBCDIC host, read as S"},
    {'O', "an EBCDIC host, read as P"},
    {0, "unknown system"},
}};
constexpr std::array<LetterWords, 5> kFormatWords = {{
    {'T', "text"},
    {'D', "text with German letters"},
    {'B', "binary"},
    {'R', "records without code conversion"},
    {0, "unknown format"},
}};

template <std::size_t N>
std::string_view wordsFor(const std::array<LetterWords, N>& table, char letter) {
  for (std::size_t i = 0; i + 1 < N; ++i) {
    if (table[i].letter == letter) return table[i].words;
  }
  return table[N - 1].words;
}

// One "name: value" line, the value put together from `parts` (the caller escapes what needs
// it). Returns false when the stream refused any of it.
bool printField(std::FILE* out, std::string_view name,
                std::initializer_list<std::string_view> parts) {
  const platform::Platform& os = platform::current();
  const auto put = [&](std::string_view text) {
    return text.empty() || os.write(text.data(), text.size(), out) == text.size();
  };
  bool ok = put(name) && put(":");
  bool first = true;
  for (const std::string_view part : parts) {
    if (first && !part.empty()) ok = put(" ") && ok;
    first = first && part.empty();
    ok = put(part) && ok;
  }
  return put("\n") && ok;
}

bool printNumber(std::FILE* out, std::string_view name, std::uint64_t value) {
  std::array<char, 24> digits{};
  const int n =
      std::snprintf(digits.data(), digits.size(), "%llu", static_cast<unsigned long long>(value));
  return printField(out, name, {std::string_view(digits.data(), static_cast<std::size_t>(n))});
}

// A letter with its meaning: "B (compressed and encrypted)". The letter is a byte of the file.
bool printLetter(std::FILE* out, std::string_view name, char letter, std::string_view words) {
  const std::string shown = cli::escapeForTerminal(std::string_view(&letter, 1), false);
  return printField(out, name, {shown, " (", words, ")"});
}

bool printHeaderFields(std::FILE* out, const ListedHeader& header) {
  const container::TagRecord& tag = header.tag;
  const std::string_view userData(reinterpret_cast<const char*>(header.userData.data()),
                                  header.userData.size());
  bool ok = printField(out, "name", {cli::escapeForTerminal(header.name, true)});
  ok = printField(out, "user data", {cli::escapeForTerminal(userData, false)}) && ok;
  ok = printLetter(out, "type", container::letterOf(tag.type),
                   wordsFor(kTypeWords, container::letterOf(tag.type))) &&
       ok;
  ok = printLetter(out, "mode", container::letterOf(tag.mode),
                   wordsFor(kModeWords, container::letterOf(tag.mode))) &&
       ok;
  ok = printField(out, "key needed", {header.keyNeeded ? "yes" : "no"}) && ok;
  ok = printLetter(out, "origin", tag.origin, wordsFor(kOriginWords, tag.origin)) && ok;
  ok = printLetter(out, "format", tag.format, wordsFor(kFormatWords, tag.format)) && ok;
  ok = printField(out, "version", {tag.readVersion.text.data()}) && ok;
  ok = printField(out, "header code", {tag.ebcdicHeader ? "EBCDIC" : "ASCII"}) && ok;
  ok = printNumber(out, "header length", static_cast<std::uint64_t>(tag.headerLength)) && ok;
  return ok;
}

bool printTotals(std::FILE* out, const ListingTotals& totals, std::uint64_t dataBytes) {
  bool ok = printNumber(out, "blocks", totals.blocks);
  ok = printNumber(out, "pieces", totals.pieces) && ok;
  ok = printNumber(out, "packed data bytes", dataBytes) && ok;
  ok = printNumber(out, "largest packed block", totals.largestBlock) && ok;
  return ok;
}

}  // namespace

ResultCode walkDataSection(pipeline::BlockEngine& engine, std::span<const std::uint8_t> firstData,
                           InputReader& reader, ListingTotals& totals) {
  const std::uint32_t capacity = engine.settings().cryptBufferSize;
  PieceWalk state;
  state.settings = &engine.settings();
  auto* buffer = static_cast<std::uint8_t*>(
      pool::poolAlloc(engine.pool(), static_cast<std::int32_t>(capacity)));
  if (buffer == nullptr) return ResultCode::kBzMemError;
  state.received = std::span(buffer, capacity);
  const ResultCode rc = joinDataSection(state, firstData, reader);
  pool::poolFree(engine.pool(), buffer);
  totals = state.totals;
  return rc;
}

ResultCode listIntoRecord(pipeline::BlockEngine& engine, const ListedHeader& header,
                          std::span<const std::uint8_t> firstData, InputReader& reader,
                          ListedFile& listed) {
  const std::size_t nameLength = strnlen(header.name, listed.name.size() - 1);
  std::memcpy(listed.name.data(), header.name, nameLength);
  listed.name[nameLength] = '\0';
  listed.userDataLength = std::min(header.userData.size(), listed.userData.size());
  std::memcpy(listed.userData.data(), header.userData.data(), listed.userDataLength);
  listed.tag = header.tag;
  listed.keyNeeded = header.keyNeeded;
  return walkDataSection(engine, firstData, reader, listed.totals);
}

ResultCode listPackedFile(pipeline::BlockEngine& engine, const ListedHeader& header,
                          std::span<const std::uint8_t> firstData, InputReader& reader,
                          std::FILE* out) {
  const platform::Platform& os = platform::current();
  // The header lines go out before the walk, so that they are there whatever the data holds.
  bool written = printHeaderFields(out, header);
  if (os.flush(out) != 0) written = false;
  ListingTotals totals;
  if (const auto rc = walkDataSection(engine, firstData, reader, totals); rc != ResultCode::kOk)
    return rc;
  // The data section is everything behind the header: piece headers and 0x15 bytes included.
  const std::uint64_t dataBytes =
      bytesConsumed(reader) - static_cast<std::uint64_t>(header.tag.headerLength);
  written = printTotals(out, totals, dataBytes) && written;
  if (os.flush(out) != 0 || os.error(out)) written = false;
  return written ? ResultCode::kOk : ResultCode::kWriteError;
}

}  // namespace job
