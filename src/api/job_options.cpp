/*
 * Translates between the C records of the public header and the types the job driver works with.
 * On the way in, the option record is copied as far as its stated size reaches, every value is
 * checked, and only then is the job setup filled, so the later narrowing casts and the table
 * lookup rely on those checks. On the way out, a finished listing is built in a full-size local
 * record and cut to the size the caller stated, which must have passed the size test first.
 */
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
  // The switches overwrite, late_key_check and names_by_caller are not checked here, because any
  // nonzero value of theirs counts as set.
  return knownDirection(o.direction) &&
         inRange(o.piece_size, job::kMinPieceSize, job::kMaxPieceSize) &&
         knownFormat(o.data_format) && inRange(o.size_set, 1, 4) && inRange(o.workers, 0, 64) &&
         inRange(o.bzip_block_size, 1, 9) && inRange(o.bzip_work_factor, 0, 250) &&
         inRange(o.print_names, 0, 1) && inRange(o.trace_level, 0, 2) &&
         inRange(o.loop_trace, 0, 2) && inRange(o.key_trace, 0, 1) &&
         inRange(o.bzip_verbosity, 0, 4);
}

// Expects a value that knownDirection accepted, so the default branch stands for KRVC_DECIDE
// alone.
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

ResultCode checkOptions(const krvc_options& given, JobSetup& setup) {
  setup = JobSetup{};
  if (given.size < kFirstOptionsSize) return ResultCode::kParametersWrong;
  // Only the caller's bytes are read; what an older, smaller record lacks stays 0.
  krvc_options options{};
  // A record larger than this version's is cut to the fields known here, and its extra bytes are
  // ignored.
  std::memcpy(static_cast<void*>(&options), &given, std::min(given.size, sizeof options));
  if (!valuesInRange(options)) return ResultCode::kParametersWrong;
  if (options.key != nullptr && options.ask_key != nullptr) return ResultCode::kParametersWrong;
  std::size_t userLength = 0;
  if (options.user_data != nullptr) {
    // Looking one character past the limit is enough to tell too long from just fitting. An empty
    // text is refused, while NULL means no user data.
    userLength = strnlen(options.user_data, job::kMaxUserData + 1);
    if (userLength < 1 || userLength > job::kMaxUserData) return ResultCode::kParametersWrong;
  }
  if (options.key != nullptr) {
    // Cut as the command line cuts its copy: a longer key is still refused as too long.
    const std::size_t keyLength = strnlen(options.key, job::kKeyCapacity - 1);
    // A key of 70 characters is measured as 63, still above 56, and gives 20. With late_key_check
    // set, those 63 characters are taken, and even an empty key counts as given.
    if (options.late_key_check == 0 &&
        (keyLength < container::kMinKeyLength || keyLength > container::kMaxKeyLength)) {
      return ResultCode::kKeyLengthWrong;
    }
    // The terminator is not copied: the array was zeroed above and the length stays below its
    // capacity, so a zero always follows the key.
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
  // Needs the block buffer size, so the size set must be applied before this.
  setup.pieceSize = job::fittedPieceSize(options.piece_size, settings.blockBufferSize);
  // The tag block is told of a key even when only the callback is set, since the key itself is not
  // known yet. Format 0 becomes a blank.
  job::makeTagBlock(setup.tagBlock.data(), setup.hasKey || setup.askKey,
                    options.data_format == 0 ? ' ' : options.data_format, options.user_data,
                    userLength);
  setup.message = options.message;
  setup.messageUser = options.message_user;
  setup.progress = options.progress;
  setup.progressUser = options.progress_user;
  setup.askKeyFn = options.ask_key;
  setup.askKeyUser = options.ask_key_user;
  setup.namesByCaller = options.names_by_caller != 0;
  setup.tempFile = options.temp_file;
  setup.tempFileUser = options.temp_file_user;
  return ResultCode::kOk;
}

bool listingFits(const krvc_listing* listing) {
  return listing != nullptr && listing->size >= kFirstListingSize;
}

void fillListing(const job::ListedFile& listed, krvc_listing& record) {
  // Filled in a record of this version's size and copied as far as the caller's reaches. The
  // caller's own fields, the room for all of the user data among them, are read first.
  const std::size_t callerSize = std::min(record.size, sizeof(krvc_listing));
  krvc_listing out{};
  std::memcpy(static_cast<void*>(&out), &record, callerSize);
  // An older record that ends before these fields leaves them zero here, which gives an empty span
  // and no full copy.
  const std::span<unsigned char> allUserData =
      out.user_data_all == nullptr ? std::span<unsigned char>{}
                                   : std::span(out.user_data_all, out.user_data_all_capacity);
  out = krvc_listing{};
  // A caller with a larger record gets this version's size back and can tell which fields were
  // filled.
  out.size = callerSize;
  std::memcpy(out.name, listed.name.data(), sizeof out.name);
  out.name[sizeof out.name - 1] = '\0';
  // With 300 bytes stored, user_data gets 256 and user_data_length is 256, while user_data_stored
  // says 300.
  out.user_data_length = std::min(listed.userDataLength, sizeof out.user_data);
  std::memcpy(out.user_data, listed.userData.data(), out.user_data_length);
  const container::TagRecord& tag = listed.tag;
  out.type = container::letterOf(tag.type);
  out.mode = container::letterOf(tag.mode);
  out.origin = tag.origin;
  out.format = tag.format;
  const container::FormatVersion& version = tag.readVersion;
  // Version 1.0.4 becomes 10004.
  out.version = version.major * 10000 + version.minor * 100 + version.patch;
  out.ebcdic_header = tag.ebcdicHeader ? 1 : 0;
  out.header_length = tag.headerLength;
  out.key_needed = listed.keyNeeded ? 1 : 0;
  out.blocks = listed.totals.blocks;
  out.pieces = listed.totals.pieces;
  out.largest_block = listed.totals.largestBlock;
  out.header_read = listed.headerRead ? 1 : 0;
  out.data_bytes = listed.dataBytes;
  std::memcpy(out.version_text, version.text.data(),
              std::min(sizeof out.version_text, version.text.size()));
  out.version_text[sizeof out.version_text - 1] = '\0';
  out.user_data_stored = listed.userDataLength;
  // Clearing the record dropped the caller's pointer and capacity; without putting them back, the
  // final copy would overwrite them with zeros.
  out.user_data_all = allUserData.data();
  out.user_data_all_capacity = allUserData.size();
  if (!allUserData.empty()) {
    std::memcpy(allUserData.data(), listed.userData.data(),
                std::min(allUserData.size(), listed.userDataLength));
  }
  std::memcpy(static_cast<void*>(&record), &out, callerSize);
}

}  // namespace api
