#include "cli/key_prompt.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "cli/trace.h"
#include "platform/platform.h"

namespace cli {
namespace {

constexpr char kPrompt[] = "Key: ";
constexpr char kPromptAgain[] = "Key again: ";
constexpr std::size_t kSecondCopyCapacity = 64;  // as the option parser's copy of the key

// Overwrites with zero bytes in a way the compiler may not drop as a dead store.
void wipe(std::span<char> text) {
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = '\0';
}

}  // namespace

ResultCode askForKey(std::span<char> key, bool twice) {
  const platform::Platform& os = platform::current();
  if (os.readHidden(kPrompt, key.data(), key.size()) != platform::TerminalRead::kRead) {
    wipe(key);
    return ResultCode::kParametersWrong;
  }
  if (!twice) return ResultCode::kOk;

  std::array<char, kSecondCopyCapacity> again{};
  const std::span<char> second(again.data(), std::min(again.size(), key.size()));
  const bool read =
      os.readHidden(kPromptAgain, second.data(), second.size()) == platform::TerminalRead::kRead;
  const bool same = read && std::strcmp(key.data(), second.data()) == 0;
  wipe(again);
  if (same) return ResultCode::kOk;
  wipe(key);
  if (!read) return ResultCode::kParametersWrong;
  trace("The two keys typed differ.\n");
  return ResultCode::kKeyLengthWrong;
}

}  // namespace cli
