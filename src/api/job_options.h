// The library's job options: the C record checked as the command line checks its switches,
// and turned into what a run of the job driver takes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "job/job_driver.h"
#include "krvc/krvc.h"
#include "result/result_code.h"
#include "settings/run_settings.h"

namespace api {

using result::ResultCode;

// Everything a job keeps of its options between runs.
struct JobSetup {
  settings::RunSettings settings;  // without the standard streams, which each run sets
  job::Direction direction = job::Direction::kDecide;
  bool hasKey = false;  // `key` holds the caller's key
  bool askKey = false;  // the key comes from the key callback
  std::array<char, job::kKeyCapacity> key{};
  std::array<char, job::kTagBlockCapacity> tagBlock{};
  bool overwrite = false;
  std::int32_t pieceSize = job::kDefaultPieceSize;

  krvc_message_fn message = nullptr;
  void* messageUser = nullptr;
  krvc_progress_fn progress = nullptr;
  void* progressUser = nullptr;
  krvc_key_fn askKeyFn = nullptr;
  void* askKeyUser = nullptr;
  bool namesByCaller = false;  // the names used are not printed at the end of a run
  krvc_temp_fn tempFile = nullptr;
  void* tempFileUser = nullptr;
};

// The size of the first version's options record, which ends at ask_key_user: the smallest a
// caller may hand in. The fields behind it, added later, count as 0 in a smaller record.
inline constexpr std::size_t kFirstOptionsSize =
    offsetof(krvc_options, ask_key_user) + sizeof(void*);
// The same for the listing record, which first ended at largest_block.
inline constexpr std::size_t kFirstListingSize =
    offsetof(krvc_listing, largest_block) + sizeof(std::uint32_t);

// Checks `given` and fills `setup`. Returns kOk, kParametersWrong (5) for a value out of
// range, a record smaller than kFirstOptionsSize, user data of no or too many characters or a
// key given together with the key callback, or kKeyLengthWrong (20) for a key of fewer than 4
// or more than 56 characters unless `late_key_check` leaves that to the run. On failure
// `setup` is wiped.
ResultCode checkOptions(const krvc_options& given, JobSetup& setup);

// Overwrites the copy of the key in a way the compiler may not drop as a dead store.
void wipeKey(std::span<char> key);

// The listing record of the C interface, from the job driver's.
// true when `listing` is a record the caller sized for at least this version's fields.
bool listingFits(const krvc_listing* listing);

void fillListing(const job::ListedFile& listed, krvc_listing& record);

}  // namespace api
