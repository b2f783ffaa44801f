#include "job/listing.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/terminal_text.h"
#include "platform/platform.h"
#include "settings/run_settings.h"

namespace job {
namespace {

// Offers `bytes` to the engine's receiving until they are taken, as the job driver offers a
// piece again until the engine takes it: the receiving, its limits and its verdicts are
// unpacking's own, only the stage that would unpack a taken block is missing.
ResultCode offer(pipeline::BlockEngine& engine, std::span<const std::uint8_t> bytes,
                 ListingTotals& totals) {
  auto length = static_cast<std::int32_t>(bytes.size());
  bool ended = false;
  while (length != pipeline::kTakenMarker) {
    if (const auto rc = engine.receiveOnly(bytes.data(), length, totals, ended);
        rc != ResultCode::kOk) {
      return rc;
    }
  }
  return ResultCode::kOk;
}

ResultCode joinDataSection(pipeline::BlockEngine& engine, std::span<const std::uint8_t> firstData,
                           InputReader& reader, ListingTotals& totals) {
  // The bytes behind the header go first, in offers of at most recordBufferSize; an empty one
  // is refused, as a data section of no bytes at all is.
  const std::size_t slice = engine.settings().recordBufferSize;
  std::span<const std::uint8_t> rest = firstData;
  do {
    const std::span<const std::uint8_t> next = rest.first(std::min(slice, rest.size()));
    if (const auto rc = offer(engine, next, totals); rc != ResultCode::kOk) return rc;
    rest = rest.subspan(next.size());
  } while (!rest.empty());

  std::array<std::uint8_t, kChunkSize> chunk{};
  for (;;) {
    std::int32_t count = 0;
    if (const auto rc = readChunk(reader, chunk, count); rc != ResultCode::kOk) return rc;
    if (count == kEndOfInput) break;
    if (const auto rc =
            offer(engine, std::span(chunk).first(static_cast<std::size_t>(count)), totals);
        rc != ResultCode::kOk) {
      return rc;
    }
  }
  if (reader.failed) return ResultCode::kReadError;
  for (bool ended = false; !ended;) {
    std::int32_t end = kEndOfInput;
    if (const auto rc = engine.receiveOnly(nullptr, end, totals, ended); rc != ResultCode::kOk) {
      return rc;
    }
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
  const std::string shown = common::escapeForTerminal(std::string_view(&letter, 1), false);
  return printField(out, name, {shown, " (", words, ")"});
}

bool printHeaderFields(std::FILE* out, const ListedHeader& header) {
  const container::TagRecord& tag = header.tag;
  const std::string_view userData(reinterpret_cast<const char*>(header.userData.data()),
                                  header.userData.size());
  bool ok = printField(out, "name", {common::escapeForTerminal(header.name, true)});
  ok = printField(out, "user data", {common::escapeForTerminal(userData, false)}) && ok;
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

// The data section is everything behind the header: piece headers and 0x15 bytes included.
std::uint64_t dataSectionBytes(const InputReader& reader, const ListedHeader& header) {
  return bytesConsumed(reader) - static_cast<std::uint64_t>(header.tag.headerLength);
}

}  // namespace

ResultCode walkDataSection(pipeline::BlockEngine& engine, std::span<const std::uint8_t> firstData,
                           InputReader& reader, ListingTotals& totals) {
  totals = ListingTotals{};
  const ResultCode rc = joinDataSection(engine, firstData, reader, totals);
  (void)engine.releaseBuffers();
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
  listed.headerRead = true;
  const ResultCode rc = walkDataSection(engine, firstData, reader, listed.totals);
  if (rc == ResultCode::kOk) listed.dataBytes = dataSectionBytes(reader, header);
  return rc;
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
  written = printTotals(out, totals, dataSectionBytes(reader, header)) && written;
  if (os.flush(out) != 0 || os.error(out)) written = false;
  return written ? ResultCode::kOk : ResultCode::kWriteError;
}

}  // namespace job
