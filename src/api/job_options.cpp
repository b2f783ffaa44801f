#include "api/job_options.h"

#include <algorithm>
#include <cstring>

#include "container/container_state.h"

namespace api {
namespace {

bool inRange(int value, int low, int high) { return value >= low && value <= high; }

bool knownDirection(int direction) {
  return direction == KRVC_PACK || direction == KRVC_UNPACK || direction == KRVC_DECIDE ||
         direction == KRVC_TEST;
}

// The format words of the command line by their tag letters; 0 is none.
bool knownFormat(char letter) { return letter == 0 || std::strchr("TDOMRB", letter) != nullptr; }

// Every range check of the command line's switches, in one place.
bool valuesInRange(const krvc_options& o) {
  return knownDirection(o.direction) &&
         inRange(o.piece_size, job::kMinPieceSize, job::kMaxPieceSize) &&
         knownFormat(o.data_format) && inRange(o.size_set, 1, 4) && inRange(o.workers, 0, 64) &&
         inRange(o.bzip_block_size, 1, 9) && inRange(o.bzip_work_factor, 0, 250) &&
         inRange(o.print_names, 0, 1) && inRange(o.trace_level, 0, 2) &&
         inRange(o.loop_trace, 0, 2) && inRange(o.key_trace, 0, 1) &&
         inRange(o.bzip_verbosity, 0, 4);
}

job::Direction directionOf(int direction) {
  switch (direction) {
    case KRVC_PACK:
      return job::Direction::kPack;
    case KRVC_UNPACK:
      return job::Direction::kUnpack;
    case KRVC_TEST:
      return job::Direction::kTest;
    default:
      return job::Direction::kDecide;
  }
}

}  // namespace

void wipeKey(std::span<char> key) {
  volatile char* p = key.data();
  for (std::size_t i = 0; i < key.size(); ++i) p[i] = '\0';
}

ResultCode checkOptions(const krvc_options& options, JobSetup& setup) {
  setup = JobSetup{};
  if (options.size < sizeof(krvc_options) || !valuesInRange(options)) {
    return ResultCode::kParametersWrong;
  }
  if (options.key != nullptr && options.ask_key != nullptr) return ResultCode::kParametersWrong;
  std::size_t userLength = 0;
  if (options.user_data != nullptr) {
    userLength = strnlen(options.user_data, job::kMaxUserData + 1);
    if (userLength < 1 || userLength > job::kMaxUserData) return ResultCode::kParametersWrong;
  }
  if (options.key != nullptr) {
    const std::size_t keyLength = strnlen(options.key, container::kMaxKeyLength + 1);
    if (keyLength < container::kMinKeyLength || keyLength > container::kMaxKeyLength) {
      return ResultCode::kKeyLengthWrong;
    }
    std::memcpy(setup.key.data(), options.key, keyLength);
    setup.hasKey = true;
  }

  settings::RunSettings& settings = setup.settings;
  const settings::BufferSizes& sizes =
      settings::kSizeSets[static_cast<std::size_t>(options.size_set - 1)];
  settings.blockBufferSize = sizes.blockBufferSize;
  settings.packedBufferSize = sizes.packedBufferSize;
  settings.cryptBufferSize = sizes.cryptBufferSize;
  settings.recordBufferSize = sizes.recordBufferSize;
  settings.printNames = static_cast<std::uint8_t>(options.print_names);
  settings.loopTrace = static_cast<std::uint8_t>(options.loop_trace);
  settings.traceLevel = static_cast<std::uint8_t>(options.trace_level);
  settings.keyTrace = static_cast<std::uint8_t>(options.key_trace);
  settings.bzipBlockSize = static_cast<std::uint8_t>(options.bzip_block_size);
  settings.bzipVerbosity = static_cast<std::uint8_t>(options.bzip_verbosity);
  settings.bzipWorkFactor = static_cast<std::int16_t>(options.bzip_work_factor);
  settings.workerCount = static_cast<std::uint8_t>(options.workers);
  settings.testOnly = options.direction == KRVC_TEST;

  setup.direction = directionOf(options.direction);
  setup.askKey = options.ask_key != nullptr;
  setup.overwrite = options.overwrite != 0;
  setup.pieceSize = job::fittedPieceSize(options.piece_size, settings.blockBufferSize);
  job::makeTagBlock(setup.tagBlock.data(), setup.hasKey || setup.askKey,
                    options.data_format == 0 ? ' ' : options.data_format, options.user_data,
                    userLength);
  setup.message = options.message;
  setup.messageUser = options.message_user;
  setup.progress = options.progress;
  setup.progressUser = options.progress_user;
  setup.askKeyFn = options.ask_key;
  setup.askKeyUser = options.ask_key_user;
  return ResultCode::kOk;
}

bool listingFits(const krvc_listing* listing) {
  return listing != nullptr && listing->size >= sizeof(krvc_listing);
}

void fillListing(const job::ListedFile& listed, krvc_listing& record) {
  // Filled in a record of this version's size; the caller's may be larger, never smaller.
  krvc_listing out{};
  out.size = sizeof(krvc_listing);
  std::memcpy(out.name, listed.name.data(), sizeof out.name);
  out.name[sizeof out.name - 1] = '\0';
  out.user_data_length = std::min(listed.userDataLength, sizeof out.user_data);
  std::memcpy(out.user_data, listed.userData.data(), out.user_data_length);
  const container::TagRecord& tag = listed.tag;
  out.type = container::letterOf(tag.type);
  out.mode = container::letterOf(tag.mode);
  out.origin = tag.origin;
  out.format = tag.format;
  const container::FormatVersion& version = tag.readVersion;
  out.version = version.major * 10000 + version.minor * 100 + version.patch;
  out.ebcdic_header = tag.ebcdicHeader ? 1 : 0;
  out.header_length = tag.headerLength;
  out.key_needed = listed.keyNeeded ? 1 : 0;
  out.blocks = listed.totals.blocks;
  out.pieces = listed.totals.pieces;
  out.largest_block = listed.totals.largestBlock;
  std::memcpy(static_cast<void*>(&record), &out, sizeof out);
}

}  // namespace api
