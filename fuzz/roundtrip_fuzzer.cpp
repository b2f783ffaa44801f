// Pack then unpack in process, through the public interface with in-memory files: the unpacked
// bytes must equal the input, and neither run may leave a temporary file or an open stream.
// Parameter bytes: [0] size set, key, format, user data, whether the unpacking run goes from
// stream to stream instead of file to file (which without a direction it may not), its
// direction; [1] output piece size; [2] bzip2 block size; [3] block workers, 1 to 4, of the
// packing run (bits 0-1) and of the unpacking run (bits 2-3).
#include <algorithm>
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
  static constexpr std::array<char, 4> kFormats = {0, 'B', 'R', 0};  // none, -bin, -rec
  const std::uint8_t setup = in.take();
  fuzzsupport::resetForInput();
  krvc_options options;
  krvc_options_init(&options, sizeof options);
  options.size_set = kSizeSets[setup & 3U];
  options.key = (setup & 0x04U) != 0 ? "round trip key" : nullptr;
  options.data_format = kFormats[(setup >> 3U) & 3U];
  options.user_data = (setup & 0x20U) != 0 ? "round trip" : nullptr;
  const bool onStreams = (setup & 0x40U) != 0;
  const int back = (setup & 0x80U) != 0 ? KRVC_DECIDE : KRVC_UNPACK;
  options.piece_size = std::min(256 + 128 * in.take(), 32768);
  options.bzip_block_size = 1 + in.take() % 9;
  const std::uint8_t workers = in.take();
  options.workers = 1 + (workers & 3);
  options.direction = KRVC_PACK;

  const memfiles::Bytes original(in.data, in.data + in.size);
  memfiles::Outcome packed;
  {
    fuzzsupport::ApiJob packing(options);
    fuzzsupport::check(packing.created() == KRVC_OK, "the packing job was refused",
                       packing.created());
    packed = packing.runFiles(original);
  }
  fuzzsupport::check(packed.rc == ResultCode::kOk, "packing failed", result::toInt(packed.rc));
  fuzzsupport::check(packed.hasOutput && packed.others.empty(), "packing left the wrong files");
  fuzzsupport::check(memfiles::memory().streamsOpen == 0, "packing left a stream open");

  options.direction = back;
  options.workers = 1 + ((workers >> 2) & 3);
  fuzzsupport::ApiJob unpacking(options);
  fuzzsupport::check(unpacking.created() == KRVC_OK, "the unpacking job was refused",
                     unpacking.created());
  memfiles::Bytes streamed;
  memfiles::Outcome unpacked =
      onStreams ? unpacking.runStreams(packed.output, streamed) : unpacking.runFiles(packed.output);
  if (onStreams && back == KRVC_DECIDE) {
    // Standard input needs a direction (-stdin without -c or -d), and so does a stream job.
    fuzzsupport::check(unpacked.rc == ResultCode::kStdinNeedsDirection,
                       "a stream job without a direction ran", result::toInt(unpacked.rc));
    fuzzsupport::check(streamed.empty() && unpacked.others.empty(), "a refused job wrote");
    return 0;
  }
  fuzzsupport::check(unpacked.rc == ResultCode::kOk, "unpacking failed",
                     result::toInt(unpacked.rc));
  if (onStreams) {
    fuzzsupport::check(!unpacked.hasOutput && unpacked.others.empty(),
                       "unpacking on streams wrote a file");
    unpacked.output = streamed;
  } else {
    fuzzsupport::check(unpacked.hasOutput && unpacked.others.empty(),
                       "unpacking left the wrong files");
  }
  fuzzsupport::check(memfiles::memory().streamsOpen == 0, "unpacking left a stream open");
  fuzzsupport::check(unpacked.output.size() == original.size(), "unpacked length differs",
                     static_cast<long>(unpacked.output.size()));
  fuzzsupport::check(unpacked.output == original, "unpacked bytes differ");
  return 0;
}
