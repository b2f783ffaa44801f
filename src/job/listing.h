// Listing a packed file (-l): what its header says and how its data section is framed, read
// front to back without decompressing or decrypting anything, so no key is needed. The record
// is the caller's to print.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "container/file_header.h"
#include "job/record_io.h"
#include "pipeline/block_engine.h"
#include "result/result_code.h"
#include "settings/run_settings.h"

namespace job {

using result::ResultCode;

// What the header reader returned for the file being listed.
struct ListedHeader {
  const char* name = "";                   // stored name, zero-terminated
  std::span<const std::uint8_t> userData;  // stored user data
  container::TagRecord tag;                // letters, read version, EBCDIC flag, header length
  bool keyNeeded = false;                  // the header reader asked for a key
};

// Totals of a data section, as unpacking would join its pieces.
using ListingTotals = pipeline::ReceivedTotals;

// The most user data a header may hold: the header reader takes at most one offer of the
// largest size set.
inline constexpr std::size_t kMaxStoredUserData = settings::kSizeSets.back().recordBufferSize;

// A listing as a record: the header's fields copied, and the totals of the data section.
struct ListedFile {
  bool headerRead = false;  // the header's fields are filled
  std::array<char, container::kNameBufferSize> name{};
  std::array<std::uint8_t, kMaxStoredUserData> userData{};
  std::size_t userDataLength = 0;  // bytes in userData
  container::TagRecord tag;
  bool keyNeeded = false;
  ListingTotals totals;
  std::uint64_t dataBytes = 0;  // behind the header: pieces, piece headers, 0x15 bytes
};

// Fills `listed` from `header`, then walks the data section. Returns the codes of
// walkDataSection.
ResultCode listIntoRecord(pipeline::BlockEngine& engine, const ListedHeader& header,
                          std::span<const std::uint8_t> firstData, InputReader& reader,
                          ListedFile& listed);

// Joins the data section: `firstData` (the bytes behind the header that the header read brought
// along), then the rest of `reader`, offered in the slices unpacking offers and joined piece by
// piece with unpacking's own joining and limits, but never handed to a stage; fills `totals`.
// Returns kOk; 14, 15 or 18 where unpacking would report the framing of the data section so; 7
// for a read error; -3 when the pool refuses the buffer.
ResultCode walkDataSection(pipeline::BlockEngine& engine, std::span<const std::uint8_t> firstData,
                           InputReader& reader, ListingTotals& totals);

}  // namespace job
