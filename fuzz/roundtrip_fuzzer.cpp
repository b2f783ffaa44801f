// Pack then unpack in process, through the job driver with in-memory files: the unpacked
// bytes must equal the input, and neither run may leave a temporary file or an open stream.
// Parameter bytes: [0] size set, key, format, Type, Mode, direction of the unpacking run;
// [1] output piece size; [2] bzip2 block size; [3] block workers, 1 to 4, of the packing run
// (bits 0-1) and of the unpacking run (bits 2-3).
#include <array>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using result::ResultCode;
  constexpr std::size_t kMaxInput = std::size_t{64} * 1024;
  if (size > kMaxInput) return 0;
  fuzzsupport::ByteReader in{data, size};
  static constexpr std::array<int, 4> kSizeSets = {1, 1, 2, 4};
  static constexpr std::array<char, 4> kFormats = {' ', 'B', 'R', ' '};  // none, -bin, -rec
  const std::uint8_t setup = in.take();
  fuzzsupport::resetForInput(kSizeSets[setup & 3U]);
  const bool withKey = (setup & 0x04U) != 0;
  const char format = kFormats[(setup >> 3U) & 3U];
  const char type = (setup & 0x20U) != 0 ? 'B' : 'R';
  const char mode = withKey ? ((setup & 0x40U) != 0 ? 'E' : 'B') : 'C';
  const job::Direction back =
      (setup & 0x80U) != 0 ? job::Direction::kDecide : job::Direction::kUnpack;
  const std::int32_t pieceSize = memfiles::pieceSizeFor(std::min(256 + 128 * in.take(), 32768));
  testsupport::settings().bzipBlockSize = static_cast<std::uint8_t>(1 + in.take() % 9);
  const std::uint8_t workers = in.take();
  testsupport::settings().workerCount = static_cast<std::uint8_t>(1 + (workers & 3U));
  const char* key = withKey ? "round trip key" : nullptr;

  const memfiles::Bytes original(in.data, in.data + in.size);
  const char tag[5] = {type, mode, 'W', format, '\0'};
  const memfiles::Outcome packed =
      memfiles::runInMemory(job::Direction::kPack, original, key, tag, pieceSize);
  fuzzsupport::check(packed.rc == ResultCode::kOk, "packing failed", result::toInt(packed.rc));
  fuzzsupport::check(packed.hasOutput && packed.others.empty(), "packing left the wrong files");
  fuzzsupport::check(memfiles::memory().streamsOpen == 0, "packing left a stream open");

  testsupport::settings().workerCount = static_cast<std::uint8_t>(1 + ((workers >> 2U) & 3U));
  const memfiles::Outcome unpacked = memfiles::unpack(packed.output, key, back);
  fuzzsupport::check(unpacked.rc == ResultCode::kOk, "unpacking failed",
                     result::toInt(unpacked.rc));
  fuzzsupport::check(unpacked.hasOutput && unpacked.others.empty(),
                     "unpacking left the wrong files");
  fuzzsupport::check(memfiles::memory().streamsOpen == 0, "unpacking left a stream open");
  fuzzsupport::check(unpacked.output.size() == original.size(), "unpacked length differs",
                     static_cast<long>(unpacked.output.size()));
  fuzzsupport::check(unpacked.output == original, "unpacked bytes differ");
  return 0;
}
