// The C entry points of the library. Each run goes through the job driver exactly as a run of
// the command line does; the job's callbacks stand in for the standard streams, the message
// stream, the progress line and the terminal.
#include "krvc/krvc.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string_view>

#include "api/job_options.h"
#include "job/job_driver.h"
#include "job/listing.h"
#include "platform/platform.h"
#include "settings/run_settings.h"
#include "trace/trace.h"

static_assert(KRVC_MAX_STORED_USER_DATA == job::kMaxStoredUserData);

struct krvc_job {
  api::JobSetup setup;
  job::Job job;  // the records its runs change; released with the handle
};

namespace {

using result::ResultCode;

constexpr int code(ResultCode rc) { return result::toInt(rc); }

// One run of a job: puts the job's options in force on its records, which start as a new job's,
// and on leaving gives back every pooled block. `inputStream` and `outputStream` tell whether
// the run reads and writes the caller's callbacks instead of named files.
class JobRun {
 public:
  JobRun(krvc_job& handle, bool inputStream, bool outputStream)
      : job_(handle.job), setup_(handle.setup) {
    job_.reset();
    settings::RunSettings& settings = job_.settings;
    settings = setup_.settings;
    settings.useStdin = inputStream;
    settings.useStdout = outputStream;
    // Without a message callback the traces are dropped: a library prints nothing.
    settings.messages.write = [](void* user, std::string_view text) {
      const auto* self = static_cast<const JobRun*>(user);
      if (self->setup_.message != nullptr) {
        self->setup_.message(self->setup_.messageUser, text.data(), text.size());
      }
    };
    settings.messages.user = this;
    // A report without a function reports nothing: the progress is the caller's to show.
    if (setup_.progress != nullptr) {
      report_.report = [](void* user, std::uint64_t done, std::uint64_t total, bool totalKnown) {
        const auto* self = static_cast<const JobRun*>(user);
        self->setup_.progress(self->setup_.progressUser, done, total, totalKnown ? 1 : 0);
      };
    }
    report_.user = this;
    hooks_.progress = &report_;
    request_.ask = [](void* context, std::span<char> key, bool twice) {
      const auto* self = static_cast<const JobRun*>(context);
      const int rc =
          self->setup_.askKeyFn(self->setup_.askKeyUser, key.data(), key.size(), twice ? 1 : 0);
      key.back() = '\0';
      return static_cast<ResultCode>(rc);
    };
    request_.key = keyBuffer_;
    request_.context = this;
    if (setup_.tempFile != nullptr) {
      watch_.note = [](void* user, job::TempEvent event, const char* path) {
        const auto* self = static_cast<const JobRun*>(user);
        self->setup_.tempFile(self->setup_.tempFileUser, tempEvent(event), path);
      };
      watch_.user = this;
      hooks_.tempFile = &watch_;
    }
  }
  ~JobRun() {
    api::wipeKey(keyBuffer_);
    job_.reset();
    job_.settings.messages = settings::MessageSink{};
  }
  JobRun(const JobRun&) = delete;
  JobRun& operator=(const JobRun&) = delete;
  JobRun(JobRun&&) = delete;
  JobRun& operator=(JobRun&&) = delete;

  job::RunHooks& hooks() { return hooks_; }

  // Runs the job driver with the job's options on the two name buffers.
  ResultCode run(job::Direction direction, char* inputName, char* outputName) {
    const char* key = setup_.hasKey ? setup_.key.data() : nullptr;
    const job::KeyRequest* request = setup_.askKey ? &request_ : nullptr;
    const ResultCode rc =
        job::runJob(job_, direction, inputName, outputName, key, setup_.tagBlock.data(),
                    setup_.overwrite, setup_.pieceSize, request, hooks_);
    // -tp: the names used, as the command line prints them at the end of a run.
    if (rc == ResultCode::kOk && setup_.settings.printNames == 1 && !setup_.namesByCaller) {
      trace::trace(job_.settings, "Input filename : %s\nOutput filename: %s\n", inputName,
                   outputName);
    }
    return rc;
  }

 private:
  job::Job& job_;
  const api::JobSetup& setup_;
  static int tempEvent(job::TempEvent event) {
    switch (event) {
      case job::TempEvent::kHold:
        return KRVC_TEMP_HOLD;
      case job::TempEvent::kCreated:
        return KRVC_TEMP_CREATED;
      case job::TempEvent::kRenamed:
        return KRVC_TEMP_RENAMED;
      default:
        return KRVC_TEMP_RELEASED;
    }
  }

  job::ProgressReport report_;
  job::TempFileWatch watch_;
  job::RunHooks hooks_;
  std::array<char, job::kKeyCapacity> keyBuffer_{};
  job::KeyRequest request_;
};

using Name = std::array<char, job::kNameCapacity>;

// A name as the command line takes a positional one: cut to 259 characters, so that one
// longer than 255 still reaches the run and is refused there (23). NULL is the empty name.
void copyName(Name& name, const char* text) {
  if (text == nullptr) text = "";
  const std::size_t length = strnlen(text, name.size() - 1);
  std::memcpy(name.data(), text, length);
  name[length] = '\0';
}

// The C interface never lets an exception out: a failed memory request is -3 like any other.
template <typename Body>
int guarded(Body body) noexcept {
  try {
    return body();
  } catch (...) {
    return code(ResultCode::kBzMemError);
  }
}

// A stream over the caller's functions, closed with the platform's close.
struct CallbackStream {
  std::FILE* stream = nullptr;
  CallbackStream() = default;
  explicit CallbackStream(const platform::StreamCallbacks& callbacks)
      : stream(platform::current().openCallbacks(callbacks)) {}
  ~CallbackStream() { (void)close(); }
  CallbackStream(const CallbackStream&) = delete;
  CallbackStream& operator=(const CallbackStream&) = delete;
  CallbackStream(CallbackStream&&) = delete;
  CallbackStream& operator=(CallbackStream&&) = delete;
  // Closes the stream; false when what it still held could not be written.
  bool close() {
    if (stream == nullptr) return true;
    const int rc = platform::current().close(stream);
    stream = nullptr;
    return rc == 0;
  }
};

// The two ends of a run: on each side a named file or the caller's function. An output with
// neither takes the default name; `listing` set makes the run a listing.
struct Ends {
  const char* inputPath = nullptr;
  krvc_read_fn read = nullptr;
  void* readUser = nullptr;
  const char* outputPath = nullptr;
  krvc_write_fn write = nullptr;
  void* writeUser = nullptr;
  job::ListedFile* listing = nullptr;
};

bool named(const char* path) { return path != nullptr && path[0] != '\0'; }

// Exactly one input, at most one output, and a stream input only with an output; a test and a
// listing write nothing, so they take no output name.
bool endsFit(const krvc_job* job, const Ends& ends, bool listing) {
  if (job == nullptr) return false;
  const bool writesNothing = listing || job->setup.direction == job::Direction::kTest;
  if ((ends.inputPath == nullptr) == (ends.read == nullptr)) return false;
  if (writesNothing) return !named(ends.outputPath);
  if (named(ends.outputPath) && ends.write != nullptr) return false;
  return ends.read == nullptr || named(ends.outputPath) || ends.write != nullptr;
}

// Runs the job between `ends`; `inputName` and `outputName` hold the names the run used.
ResultCode runBetween(krvc_job& job, job::Direction direction, Ends ends, Name& inputName,
                      Name& outputName) {
  const bool writesNothing =
      ends.listing != nullptr || job.setup.direction == job::Direction::kTest;
  if (writesNothing) ends.write = nullptr;
  CallbackStream input;
  CallbackStream output;
  if (ends.read != nullptr) {
    input.stream = platform::current().openCallbacks({ends.read, nullptr, ends.readUser});
    if (input.stream == nullptr) return ResultCode::kBzMemError;
  }
  if (ends.write != nullptr) {
    output.stream = platform::current().openCallbacks({nullptr, ends.write, ends.writeUser});
    if (output.stream == nullptr) return ResultCode::kBzMemError;
  }
  copyName(inputName, ends.read != nullptr ? job::kStdinName : ends.inputPath);
  if (ends.write != nullptr) {
    copyName(outputName, job::kStdoutName);
  } else if (named(ends.outputPath)) {
    copyName(outputName, ends.outputPath);
  }
  ResultCode rc = ResultCode::kOk;
  {
    JobRun run(job, ends.read != nullptr, ends.write != nullptr);
    run.hooks().input = input.stream;
    run.hooks().output = output.stream;
    run.hooks().listing = ends.listing;
    rc = run.run(direction, inputName.data(), outputName.data());
  }
  if (!output.close() && rc == ResultCode::kOk) rc = ResultCode::kWriteError;
  return rc;
}

// Gives a name the run used to the caller's buffer, or "" where it does not fit.
void giveName(const Name& name, char* out, std::size_t capacity) {
  if (out == nullptr || capacity == 0) return;
  const std::size_t length = std::strlen(name.data());
  if (length < capacity) {
    std::memcpy(out, name.data(), length + 1);
  } else {
    out[0] = '\0';
  }
}

// A run of the job's own direction, or a listing into `listing`, with the used names given out.
int runChecked(krvc_job* job, const Ends& ends, char* usedInput, std::size_t inputCapacity,
               char* usedOutput, std::size_t outputCapacity) {
  if (!endsFit(job, ends, ends.listing != nullptr)) return code(ResultCode::kParametersWrong);
  return guarded([&] {
    Name inputName{};
    Name outputName{};
    const job::Direction direction =
        ends.listing != nullptr ? job::Direction::kList : job->setup.direction;
    const ResultCode rc = runBetween(*job, direction, ends, inputName, outputName);
    giveName(inputName, usedInput, inputCapacity);
    giveName(outputName, usedOutput, outputCapacity);
    return code(rc);
  });
}

// A listing into the caller's record, filled whatever the outcome.
int listChecked(krvc_job* job, Ends ends, krvc_listing* listing, char* usedInput,
                std::size_t inputCapacity) {
  if (!api::listingFits(listing) || !endsFit(job, ends, true)) {
    return code(ResultCode::kParametersWrong);
  }
  return guarded([&] {
    // Too large for the stack of a caller's thread: the most user data a header may hold.
    const auto listed = std::make_unique<job::ListedFile>();
    ends.listing = listed.get();
    const int rc = runChecked(job, ends, usedInput, inputCapacity, nullptr, 0);
    api::fillListing(*listed, *listing);
    return rc;
  });
}

}  // namespace

// The entry points keep the parameter names of the public header.
// NOLINTBEGIN(readability-identifier-naming)
extern "C" {

int krvc_version(void) { return KRVC_VERSION_NUMBER; }

const char* krvc_version_string(void) { return KRVC_VERSION_STRING; }

const char* krvc_result_message(int code) { return result::tableMessage(code); }

int krvc_options_init(krvc_options* options, size_t size) {
  // The caller's record may be larger (a newer header) or smaller (an older one), but never
  // smaller than the first version's.
  if (options == nullptr || size < api::kFirstOptionsSize) {
    return code(ResultCode::kParametersWrong);
  }
  // The command line's defaults, taken from where it keeps them.
  const settings::RunSettings defaults{};
  krvc_options filled{};
  filled.size = std::min(size, sizeof filled);
  filled.direction = KRVC_DECIDE;
  filled.piece_size = job::kDefaultPieceSize;
  filled.size_set = static_cast<int>(settings::kSizeSets.size());  // the last set is the default
  filled.workers = defaults.workerCount;
  filled.bzip_block_size = defaults.bzipBlockSize;
  filled.bzip_work_factor = defaults.bzipWorkFactor;
  std::memset(static_cast<void*>(options), 0, size);
  std::memcpy(static_cast<void*>(options), &filled, filled.size);
  return KRVC_OK;
}

int krvc_job_create(const krvc_options* options, krvc_job** job) {
  if (job == nullptr) return code(ResultCode::kParametersWrong);
  *job = nullptr;
  if (options == nullptr) return code(ResultCode::kParametersWrong);
  return guarded([&] {
    auto created = std::make_unique<krvc_job>();
    if (const auto rc = api::checkOptions(*options, created->setup); rc != ResultCode::kOk) {
      return code(rc);
    }
    *job = created.release();
    return code(ResultCode::kOk);
  });
}

void krvc_job_destroy(krvc_job* job) {
  if (job == nullptr) return;
  const std::unique_ptr<krvc_job> owned(job);
  api::wipeKey(owned->setup.key);
}

int krvc_job_run_stream(krvc_job* job, krvc_read_fn read, void* read_user, krvc_write_fn write,
                        void* write_user) {
  if (read == nullptr) return code(ResultCode::kParametersWrong);
  return runChecked(job, {nullptr, read, read_user, nullptr, write, write_user}, nullptr, 0,
                    nullptr, 0);
}

int krvc_job_run_files(krvc_job* job, const char* input_path, const char* output_path,
                       char* used_output, size_t used_capacity) {
  if (input_path == nullptr) return code(ResultCode::kParametersWrong);
  return runChecked(job, {input_path, nullptr, nullptr, output_path, nullptr, nullptr}, nullptr, 0,
                    used_output, used_capacity);
}

int krvc_job_run(krvc_job* job, const char* input_path, krvc_read_fn read, void* read_user,
                 const char* output_path, krvc_write_fn write, void* write_user, char* used_input,
                 size_t used_input_capacity, char* used_output, size_t used_output_capacity) {
  return runChecked(job, {input_path, read, read_user, output_path, write, write_user}, used_input,
                    used_input_capacity, used_output, used_output_capacity);
}

int krvc_job_list_stream(krvc_job* job, krvc_read_fn read, void* read_user, krvc_listing* listing) {
  if (read == nullptr) return code(ResultCode::kParametersWrong);
  return listChecked(job, {nullptr, read, read_user}, listing, nullptr, 0);
}

int krvc_job_list_file(krvc_job* job, const char* input_path, krvc_listing* listing) {
  if (input_path == nullptr) return code(ResultCode::kParametersWrong);
  return listChecked(job, {input_path}, listing, nullptr, 0);
}

int krvc_job_list(krvc_job* job, const char* input_path, krvc_read_fn read, void* read_user,
                  krvc_listing* listing, char* used_input, size_t used_input_capacity) {
  return listChecked(job, {input_path, read, read_user}, listing, used_input, used_input_capacity);
}

}  // extern "C"
// NOLINTEND(readability-identifier-naming)
