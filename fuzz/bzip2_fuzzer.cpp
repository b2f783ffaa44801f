// The own bzip2 decoder against libbzip2 on arbitrary bytes: whenever it accepts a stream, the
// library must accept it too and give the same bytes. Buffers are sized exactly, so that the
// address sanitizer sees any access outside them.
// Parameter byte [0]: bits 0-1 the output room (64 bytes to 1 MB); bit 2 repairs the block
// and stream CRCs of a one-block stream to what the library decodes, so that damage gets past
// them to the checks behind; bit 3 makes the rest a block's transformed bytes instead of a
// stream: [1] block size digit, [2..3] origPtr (taken as it is with bit 4, else modulo the
// length), then the last column itself, written as a stream of one block in plain codes.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "bzip2/decoder.h"
#include "fuzz_support.h"
#include "support/bzip2_streams.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kMaxInput = std::size_t{64} * 1024;
  constexpr std::size_t kMaxColumn = 4096;
  if (size > kMaxInput) return 0;
  fuzzsupport::ByteReader in{data, size};
  static constexpr std::array<std::size_t, 4> kRooms = {64, 4096, 65536, std::size_t{1} << 20U};
  const std::uint8_t setup = in.take();
  const std::size_t room = kRooms[setup & 3U];

  testsupport::Bytes stream;
  if ((setup & 0x08U) != 0) {
    const int digit = 1 + in.take() % 9;
    std::uint32_t origPtr = in.take();
    origPtr |= std::uint32_t{in.take()} << 8U;
    if (in.size == 0 || in.size > kMaxColumn) return 0;
    const testsupport::Bytes last(in.data, in.data + in.size);
    if ((setup & 0x10U) == 0) origPtr %= static_cast<std::uint32_t>(last.size());
    stream = testsupport::blockStream(last, origPtr, digit);
  } else {
    stream.assign(in.data, in.data + in.size);
  }
  if ((setup & 0x04U) != 0) static_cast<void>(testsupport::repairSingleBlockCrcs(stream, room));

  std::vector<std::uint8_t> input(stream.begin(), stream.end());
  std::vector<std::uint8_t> output(room);
  std::size_t length = 0;
  if (input.empty()) input.reserve(1);  // a valid pointer for an empty span
  const bzip2::DecodeResult result =
      bzip2::fastExtract(output, std::span<const std::uint8_t>(input.data(), input.size()), length);
  if (result != bzip2::DecodeResult::kDone) return 0;

  fuzzsupport::check(length <= room, "length beyond the room", static_cast<long>(length));
  const testsupport::LibraryResult library = testsupport::libraryDecode(stream, room);
  fuzzsupport::check(library.rc == BZ_STREAM_END, "accepted a stream the library rejects",
                     library.rc);
  fuzzsupport::check(library.out.size() == length, "length differs from the library's",
                     static_cast<long>(length));
  fuzzsupport::check(std::equal(library.out.begin(), library.out.end(), output.begin()),
                     "bytes differ from the library's");
  return 0;
}
