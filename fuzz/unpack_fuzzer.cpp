// The unpacking path on arbitrary data sections: a valid header is written and read back so
// that the container state describes a packed file of the chosen Type, Mode, version and key,
// then the input's bytes are offered to bb_data in slices, as the job driver offers the bytes
// behind a header. Or, with bit 6 of the first byte, header and data go through a job of the
// public interface with in-memory files, the records written with the code conversion of the
// stored Origin (bit 7: a host, 'S') and a requested format, tested, and then listed without a
// key.
// Parameter bytes: [0] size set, Mode, Type, version, path, Origin; [1] slice length, or the
// requested format for the driver.
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "container/file_header.h"
#include "container/record_framing.h"
#include "fuzz_support.h"
#include "pipeline/block_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using pipeline::kEndOfData;
  using pipeline::kEndOfInput;
  using pipeline::kTakenMarker;
  using result::ResultCode;
  constexpr std::size_t kMaxInput = std::size_t{256} * 1024;
  if (size > kMaxInput) return 0;
  fuzzsupport::ByteReader in{data, size};
  static constexpr std::array<int, 4> kSizeSets = {1, 1, 2, 4};
  static constexpr std::array<char, 4> kModes = {'C', 'E', 'B', 'X'};
  const std::uint8_t setup = in.take();
  fuzzsupport::resetForInput(kSizeSets[setup & 3U]);
  const char mode = kModes[(setup >> 2U) & 3U];
  const char type = (setup & 0x10U) != 0 ? 'B' : 'R';
  const std::uint8_t patch = (setup & 0x20U) != 0 ? 3 : 4;  // 1.0.3 uses the short interval
  const char* key = mode == 'C' ? nullptr : "fuzzkey1";
  const std::uint32_t slice = 1U + in.take();  // 1..256, the driver reads chunks of 256

  const bool throughDriver = (setup & 0x40U) != 0;
  const char origin = (setup & 0x80U) != 0 ? 'S' : 'W';

  container::TagRecord tag;
  tag.origin = origin;
  tag.type = container::typeOf(type);
  tag.mode = container::modeOf(mode == 'X' ? 'B' : mode);
  tag.version = container::makeVersion(1, 0, patch);
  const std::uint8_t* headerBytes = nullptr;
  std::int32_t headerLength = 0;
  fuzzsupport::check(container::writeHeader(testsupport::engine(), key, "f", nullptr, 0, 2028, tag,
                                            headerBytes, headerLength) == ResultCode::kOk,
                     "writeHeader refused a sound header");
  std::vector<std::uint8_t> header(headerBytes, headerBytes + headerLength);
  header[61] = static_cast<std::uint8_t>(mode);  // any other Mode letter means both stages
  memfiles::resetRecords();

  if (throughDriver) {
    static constexpr std::array<char, 7> kFormats = {0, 'T', 'D', 'O', 'M', 'R', 'B'};
    krvc_options options;
    krvc_options_init(&options, sizeof options);
    options.size_set = kSizeSets[setup & 3U];
    options.key = key;
    options.data_format = kFormats[(slice - 1) % kFormats.size()];
    options.direction = KRVC_UNPACK;
    memfiles::Bytes file = header;
    file.insert(file.end(), in.data, in.data + in.size);
    memfiles::Outcome o;
    {
      fuzzsupport::ApiJob unpacking(options);
      fuzzsupport::check(unpacking.created() == KRVC_OK, "the unpacking job was refused",
                         unpacking.created());
      o = unpacking.runFiles(file);
    }
    fuzzsupport::checkJobOutcome(o);

    // A test of the same file gives the code unpacking gave, and writes nothing.
    options.direction = KRVC_TEST;
    fuzzsupport::ApiJob testing(options);
    const memfiles::Outcome tested = testing.runFiles(file, nullptr);
    fuzzsupport::check(tested.rc == o.rc, "the test and unpacking disagree",
                       result::toInt(tested.rc));
    fuzzsupport::check(
        !tested.hasOutput && tested.others.empty() && memfiles::memory().writeCalls == 0,
        "the test wrote a file");

    // The listing of the same file, without a key: it refuses only what unpacking refuses.
    options.key = nullptr;
    options.direction = KRVC_DECIDE;
    fuzzsupport::ApiJob listing(options);
    krvc_listing record{};
    record.size = sizeof record;
    const memfiles::Outcome listed = listing.listFile(file, record);
    const auto code = result::toInt(listed.rc);
    fuzzsupport::check(code == 0 || code == 14 || code == 15 || code == 18,
                       "the listing returned a code it never raises", code);
    fuzzsupport::check(!listed.hasOutput && listed.others.empty(), "the listing wrote a file");
    fuzzsupport::check(memfiles::memory().streamsOpen == 0, "the listing left a stream open");
    fuzzsupport::check(o.rc != ResultCode::kOk || listed.rc == ResultCode::kOk,
                       "a file that unpacks does not list", code);
    if (listed.rc == ResultCode::kOk) {
      fuzzsupport::check(std::memchr(record.name, '\0', sizeof record.name) != nullptr &&
                             record.user_data_length <= sizeof record.user_data,
                         "the listing's record is out of bounds");
    }
    return 0;
  }

  std::int32_t count = headerLength;
  std::array<char, container::kNameBufferSize> name{};
  std::array<std::uint8_t, 16> userData{};
  std::int32_t userLength = 0;
  fuzzsupport::check(
      container::readHeader(testsupport::engine(), key, header.data(), count, name.data(),
                            userData.data(), 16, userLength, tag) == ResultCode::kOk,
      "readHeader refused a header just written");
  fuzzsupport::check(count == 0, "header left data behind", count);

  const std::uint32_t recordBuffer = testsupport::settings().recordBufferSize;
  std::size_t offset = 0;
  std::int32_t offered = kTakenMarker;
  std::vector<std::uint8_t> piece;
  std::uint64_t idleCalls = 0;  // calls that neither took input nor handed out output
  for (;;) {
    if (offered == kTakenMarker) {
      if (offset >= in.size) {
        offered = kEndOfInput;
      } else {
        const std::size_t n = std::min<std::size_t>(slice, in.size - offset);
        piece.assign(in.data + offset, in.data + offset + n);  // exact size: overreads show
        offset += n;
        offered = static_cast<std::int32_t>(n);
      }
    }
    const std::int32_t before = offered;
    std::uint8_t* output = nullptr;
    std::int32_t outputLength = pipeline::kOutputRequest;
    const ResultCode rc =
        container::bb_data(testsupport::engine(), piece.data(), offered, output, outputLength);
    if (rc != ResultCode::kOk) {
      fuzzsupport::check(
          fuzzsupport::isTableCode(rc) && result::toInt(rc) != 21 && result::toInt(rc) != 29,
          "failure code outside the table", result::toInt(rc));
      fuzzsupport::check(offered == before, "a failing call changed the input length", offered);
      break;
    }
    fuzzsupport::check(offered == before || (before > 0 && offered == kTakenMarker),
                       "input length came back changed", offered);
    if (outputLength == kEndOfData) break;
    fuzzsupport::check(outputLength >= -1, "output length out of range", outputLength);
    if (outputLength > 0) {
      // A record fits the record buffer; a byte stream hands out at most one block.
      const std::uint32_t limit =
          type == 'R' ? recordBuffer + 16 : testsupport::settings().blockBufferSize;
      fuzzsupport::check(static_cast<std::uint32_t>(outputLength) <= limit,
                         "output longer than its buffer", outputLength);
      volatile std::uint8_t sink = output[0] ^ output[outputLength - 1];  // must be readable
      (void)sink;
    }
    // A call that neither takes input nor hands out output can only take a block after the
    // end of the input, and every block needs at least a piece header of input.
    if (outputLength < 0 && offered != kTakenMarker) ++idleCalls;
    fuzzsupport::check(idleCalls <= in.size + 16, "bb_data makes no progress",
                       static_cast<long>(idleCalls));
  }
  (void)testsupport::engine().releaseBuffers();
  return 0;
}
