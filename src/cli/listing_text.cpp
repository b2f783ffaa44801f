/*
 * Turns a filled krvc_listing into lines of text on a stream the caller chooses. Each line ends up
 * in printField, which writes through the platform layer; printNumber and printLetter only prepare
 * the value for it. Letters from the header are looked up in constant tables for their wording.
 * Every step folds its outcome into one flag, so a refused write is reported at the end while the
 * remaining lines are still tried.
 */
#include "cli/listing_text.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/terminal_text.h"
#include "platform/platform.h"

namespace cli {
namespace {

// The words for each letter of the FormatTag, as the layers that read the data take it; a
// letter missing from its table gets the table's last words.
struct LetterWords {
  // 0 marks the closing row, whose words serve as the fallback.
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

// The last row must be the fallback, since it is returned without its letter being compared. With
// kModeWords, 'E' gives "encrypted" and 'X' falls through to the fourth row.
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
  // Empty text counts as written without calling the platform; a short write counts as refused.
  const auto put = [&](std::string_view text) {
    return text.empty() || os.write(text.data(), text.size(), out) == text.size();
  };
  bool ok = put(name) && put(":");
  bool first = true;
  for (const std::string_view part : parts) {
    // The blank waits for the first part that has text, so an empty value prints as "name:" with
    // nothing trailing.
    if (first && !part.empty()) ok = put(" ") && ok;
    first = first && part.empty();
    ok = put(part) && ok;
  }
  return put("\n") && ok;
}

bool printNumber(std::FILE* out, std::string_view name, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so 24 characters leave room for the zero byte.
  std::array<char, 24> digits{};
  const int n =
      std::snprintf(digits.data(), digits.size(), "%llu", static_cast<unsigned long long>(value));
  return printField(out, name, {std::string_view(digits.data(), static_cast<std::size_t>(n))});
}

// A letter with its meaning: "B (compressed and encrypted)". The letter is a byte of the file.
bool printLetter(std::FILE* out, std::string_view name, char letter, std::string_view words) {
  // The view has a fixed length of 1, so a zero byte is still passed on as a character.
  const std::string shown = common::escapeForTerminal(std::string_view(&letter, 1), false);
  return printField(out, name, {shown, " (", words, ")"});
}

}  // namespace

bool printListedHeader(std::FILE* out, const krvc_listing& listing) {
  // The stored count can exceed the caller's buffer, so it is capped: 300 stored with room for 200
  // prints 200. Without that buffer, the record's own user_data and its length are used.
  const std::size_t stored =
      listing.user_data_all != nullptr
          ? std::min(listing.user_data_stored, listing.user_data_all_capacity)
          : listing.user_data_length;
  const unsigned char* bytes =
      listing.user_data_all != nullptr ? listing.user_data_all : listing.user_data;
  const std::string_view userData(reinterpret_cast<const char*>(bytes), stored);
  bool ok = printField(out, "name", {common::escapeForTerminal(listing.name, true)});
  // The call stands left of && so that it runs even after an earlier line failed. The escaped
  // temporary lives until the full expression ends, which keeps the view valid.
  ok = printField(out, "user data", {common::escapeForTerminal(userData, false)}) && ok;
  ok = printLetter(out, "type", listing.type, wordsFor(kTypeWords, listing.type)) && ok;
  ok = printLetter(out, "mode", listing.mode, wordsFor(kModeWords, listing.mode)) && ok;
  ok = printField(out, "key needed", {listing.key_needed != 0 ? "yes" : "no"}) && ok;
  ok = printLetter(out, "origin", listing.origin, wordsFor(kOriginWords, listing.origin)) && ok;
  ok = printLetter(out, "format", listing.format, wordsFor(kFormatWords, listing.format)) && ok;
  ok = printField(out, "version", {listing.version_text}) && ok;
  ok = printField(out, "header code", {listing.ebcdic_header != 0 ? "EBCDIC" : "ASCII"}) && ok;
  ok = printNumber(out, "header length", static_cast<std::uint64_t>(listing.header_length)) && ok;
  return ok;
}

bool printListedTotals(std::FILE* out, const krvc_listing& listing) {
  bool ok = printNumber(out, "blocks", listing.blocks);
  ok = printNumber(out, "pieces", listing.pieces) && ok;
  ok = printNumber(out, "packed data bytes", listing.data_bytes) && ok;
  ok = printNumber(out, "largest packed block", listing.largest_block) && ok;
  return ok;
}

}  // namespace cli
