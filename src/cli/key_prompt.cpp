#include "cli/key_prompt.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "krvc/krvc.h"
#include "platform/platform.h"

namespace cli {
namespace {

constexpr char kPrompt[] = "Key: ";
constexpr char kPromptAgain[] = "Key again: ";
// After two keys that differ the prompt starts over, saying why.
constexpr char kPromptAfterMismatch[] = "The two keys typed differ.\nKey: ";
constexpr std::size_t kSecondCopyCapacity = 64;  // as the option parser's copy of the key

// Overwrites with zero bytes in a way the compiler may not drop as a dead store.
void wipe(std::span<char> text) {
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = '\0';
}

// Reads one line into `out`; false when the terminal gave none.
bool readLine(const char* prompt, std::span<char> out) {
  return platform::current().readHidden(prompt, out.data(), out.size()) ==
         platform::TerminalRead::kRead;
}

}  // namespace

int askForKey(std::span<char> key, bool twice) {
  std::array<char, kSecondCopyCapacity> again{};
  const std::span<char> second(again.data(), std::min(again.size(), key.size()));
  const char* prompt = kPrompt;
  for (int attempt = 0; attempt < kKeyAttempts; ++attempt) {
    if (!readLine(prompt, key)) break;
    if (!twice) return KRVC_OK;
    const bool read = readLine(kPromptAgain, second);
    const bool same = read && std::strcmp(key.data(), second.data()) == 0;
    wipe(again);
    if (same) return KRVC_OK;
    if (!read) break;
    prompt = kPromptAfterMismatch;
  }
  wipe(key);
  return KRVC_PARAMETERS_WRONG;
}

}  // namespace cli
