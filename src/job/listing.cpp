#include "job/listing.h"

#include <algorithm>
#include <array>
#include <cstring>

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

}  // namespace job
