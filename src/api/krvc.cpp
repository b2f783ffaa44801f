// The C entry points of the library. Each run goes through the job driver exactly as a run of
// the command line does; the job's callbacks stand in for the standard streams, the message
// stream, the progress line and the terminal.
#include "krvc/krvc.h"

#include <array>
#include <cstring>
#include <memory>
#include <string_view>

#include "api/job_options.h"
#include "job/job_driver.h"
#include "platform/platform.h"
#include "settings/run_settings.h"
#include "trace/trace.h"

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
    // Always a report, an empty one without a callback: the library never draws the tool's
    // progress line, not even on a terminal.
    if (setup_.progress != nullptr) {
      report_.report = [](void* user, std::uint64_t done, std::uint64_t total, bool totalKnown) {
        const auto* self = static_cast<const JobRun*>(user);
        self->setup_.progress(self->setup_.progressUser, done, total, totalKnown ? 1 : 0);
      };
    }
    report_.user = this;
    hooks_.removeOnInterrupt = false;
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
    if (rc == ResultCode::kOk && setup_.settings.printNames == 1) {
      trace::trace(job_.settings, "Input filename : %s\nOutput filename: %s\n", inputName,
                   outputName);
    }
    return rc;
  }

 private:
  job::Job& job_;
  const api::JobSetup& setup_;
  job::ProgressReport report_;
  job::RunHooks hooks_;
  std::array<char, job::kKeyCapacity> keyBuffer_{};
  job::KeyRequest request_;
};

using Name = std::array<char, job::kNameCapacity>;

// A name as the command line takes a positional one: cut to 259 characters, so that one
// longer than 255 still reaches the run and is refused there (23).
void copyName(Name& name, const char* text) {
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

// The stream run shared by run_stream and list_stream: standard input from `read`, standard
// output to `write` when given.
ResultCode runOnStreams(krvc_job& job, job::Direction direction, krvc_read_fn read, void* readUser,
                        krvc_write_fn write, void* writeUser, job::ListedFile* listing) {
  CallbackStream input(platform::StreamCallbacks{read, nullptr, readUser});
  CallbackStream output;
  if (write != nullptr)
    output.stream = platform::current().openCallbacks({nullptr, write, writeUser});
  if (input.stream == nullptr || (write != nullptr && output.stream == nullptr)) {
    return ResultCode::kBzMemError;
  }
  Name inputName{};
  Name outputName{};
  copyName(inputName, job::kStdinName);
  if (write != nullptr) copyName(outputName, job::kStdoutName);
  ResultCode rc = ResultCode::kOk;
  {
    JobRun run(job, true, write != nullptr);
    run.hooks().input = input.stream;
    run.hooks().output = output.stream;
    run.hooks().listing = listing;
    rc = run.run(direction, inputName.data(), outputName.data());
  }
  if (!output.close() && rc == ResultCode::kOk) rc = ResultCode::kWriteError;
  return rc;
}

}  // namespace

// The entry points keep the parameter names of the public header.
// NOLINTBEGIN(readability-identifier-naming)
extern "C" {

int krvc_version(void) { return KRVC_VERSION_NUMBER; }

const char* krvc_version_string(void) { return KRVC_VERSION_STRING; }

const char* krvc_result_message(int code) { return result::tableMessage(code); }

int krvc_options_init(krvc_options* options, size_t size) {
  // The caller's record may be larger (a newer header) but never smaller than this one.
  if (options == nullptr || size < sizeof(krvc_options)) return code(ResultCode::kParametersWrong);
  std::memset(static_cast<void*>(options), 0, size);
  // The command line's defaults, taken from where it keeps them.
  const settings::RunSettings defaults{};
  options->size = sizeof(krvc_options);
  options->direction = KRVC_DECIDE;
  options->piece_size = job::kDefaultPieceSize;
  options->size_set = static_cast<int>(settings::kSizeSets.size());  // the last set is the default
  options->workers = defaults.workerCount;
  options->bzip_block_size = defaults.bzipBlockSize;
  options->bzip_work_factor = defaults.bzipWorkFactor;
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
  if (job == nullptr || read == nullptr ||
      (write == nullptr && job->setup.direction != job::Direction::kTest)) {
    return code(ResultCode::kParametersWrong);
  }
  return guarded([&] {
    // A test writes nothing, whatever `write` is.
    const krvc_write_fn output = job->setup.direction == job::Direction::kTest ? nullptr : write;
    return code(
        runOnStreams(*job, job->setup.direction, read, read_user, output, write_user, nullptr));
  });
}

int krvc_job_run_files(krvc_job* job, const char* input_path, const char* output_path,
                       char* used_output, size_t used_capacity) {
  if (job == nullptr || input_path == nullptr) return code(ResultCode::kParametersWrong);
  const bool namedOutput = output_path != nullptr && output_path[0] != '\0';
  // A test takes one name, as -v does.
  if (namedOutput && job->setup.direction == job::Direction::kTest) {
    return code(ResultCode::kParametersWrong);
  }
  return guarded([&] {
    Name inputName{};
    Name outputName{};
    copyName(inputName, input_path);
    if (namedOutput) copyName(outputName, output_path);
    ResultCode rc = ResultCode::kOk;
    {
      JobRun run(*job, false, false);
      rc = run.run(job->setup.direction, inputName.data(), outputName.data());
    }
    if (used_output != nullptr && used_capacity > 0) {
      const std::size_t length = std::strlen(outputName.data());
      if (length < used_capacity) {
        std::memcpy(used_output, outputName.data(), length + 1);
      } else {
        used_output[0] = '\0';
      }
    }
    return code(rc);
  });
}

int krvc_job_list_stream(krvc_job* job, krvc_read_fn read, void* read_user, krvc_listing* listing) {
  if (job == nullptr || read == nullptr || !api::listingFits(listing)) {
    return code(ResultCode::kParametersWrong);
  }
  return guarded([&] {
    job::ListedFile listed;
    const ResultCode rc =
        runOnStreams(*job, job::Direction::kList, read, read_user, nullptr, nullptr, &listed);
    api::fillListing(listed, *listing);
    return code(rc);
  });
}

int krvc_job_list_file(krvc_job* job, const char* input_path, krvc_listing* listing) {
  if (job == nullptr || input_path == nullptr || !api::listingFits(listing)) {
    return code(ResultCode::kParametersWrong);
  }
  return guarded([&] {
    Name inputName{};
    Name outputName{};
    copyName(inputName, input_path);
    job::ListedFile listed;
    ResultCode rc = ResultCode::kOk;
    {
      JobRun run(*job, false, false);
      run.hooks().listing = &listed;
      rc = run.run(job::Direction::kList, inputName.data(), outputName.data());
    }
    api::fillListing(listed, *listing);
    return code(rc);
  });
}

}  // extern "C"
// NOLINTEND(readability-identifier-naming)
