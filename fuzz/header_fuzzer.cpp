// The header reader on arbitrary bytes: with no key, a valid key or keys of wrong length, and
// user-data capacities from none to the largest record buffer. Every buffer is sized exactly,
// so any access outside it is caught by the address sanitizer. With bit 6 of the first byte
// the bytes are instead a whole input file of a job of the public interface (in-memory files),
// unpacked, or with bit 7 as well handled by content (a file without a header is packed).
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "container/file_header.h"
#include "fuzz_support.h"
#include "pipeline/block_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using result::ResultCode;
  constexpr std::size_t kMaxInput = std::size_t{64} * 1024;
  if (size > kMaxInput) return 0;
  fuzzsupport::resetForInput();
  fuzzsupport::ByteReader in{data, size};

  static constexpr std::array<const char*, 4> kKeys = {
      nullptr, "fuzzkey1", "abc", "123456789012345678901234567890123456789012345678901234567"};
  static constexpr std::array<std::int32_t, 6> kCapacities = {0, 1, 16, 256, 4101, 32773};
  const std::uint8_t choice = in.take();
  const char* key = kKeys[choice & 3U];
  const std::int32_t capacity = kCapacities[(choice >> 2U) % kCapacities.size()];

  if ((choice & 0x40U) != 0) {
    krvc_options options;
    krvc_options_init(&options, sizeof options);
    options.direction = (choice & 0x80U) != 0 ? KRVC_DECIDE : KRVC_UNPACK;
    options.key = key;
    fuzzsupport::ApiJob job(options);
    // A key of the wrong length is refused before any run, as the command line refuses it.
    const bool keyFits = key == nullptr || (std::strlen(key) >= 4 && std::strlen(key) <= 56);
    fuzzsupport::check(job.created() == (keyFits ? KRVC_OK : KRVC_KEY_LENGTH_WRONG),
                       "the job's key was judged wrongly", job.created());
    if (!keyFits) return 0;
    fuzzsupport::checkJobOutcome(job.runFiles(memfiles::Bytes(in.data, in.data + in.size)));
    return 0;
  }

  const auto given = static_cast<std::int32_t>(in.size);
  std::vector<std::uint8_t> input(in.data, in.data + in.size);
  std::int32_t count = given;
  std::vector<char> name(container::kNameBufferSize);
  std::vector<std::uint8_t> userData(static_cast<std::size_t>(capacity));
  std::int32_t userLength = -7;
  container::TagRecord tag;

  const ResultCode rc =
      container::readHeader(testsupport::engine(), key, input.data(), count, name.data(),
                            userData.data(), capacity, userLength, tag);
  const auto code = result::toInt(rc);
  fuzzsupport::check(code == 0 || code == 14 || code == 16 || code == 17 || code == 19 ||
                         code == 20 || code == 24 || code == -3,
                     "readHeader returned a code it never raises", code);
  if (rc == ResultCode::kOk || rc == ResultCode::kKeyMissing || rc == ResultCode::kKeyLengthWrong) {
    fuzzsupport::check(count >= 0 && count < given, "data behind the header out of range", count);
    fuzzsupport::check(userLength >= 0 && userLength <= capacity, "user data length", userLength);
    bool terminated = false;
    for (const char c : name) terminated = terminated || c == '\0';
    fuzzsupport::check(terminated, "stored name not terminated");
    fuzzsupport::check(
        testsupport::containerState().direction == container::EngineDirection::kUnpack,
        "direction not set");
  } else {
    fuzzsupport::check(count == given, "a refused header changed the count", count);
  }
  (void)testsupport::engine().releaseBuffers();
  return 0;
}
