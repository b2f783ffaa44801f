#include "pipeline/compression_stage.h"

#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <limits>

#include "bzip2/decoder.h"
#include "bzip2/encoder.h"
#include "platform/platform.h"
#include "pool/pool.h"
#include "settings/run_settings.h"
#include "trace/trace.h"

namespace pipeline {
namespace {

constexpr std::int64_t kMaxRequest = std::numeric_limits<std::int32_t>::max();

// The library's allocator: every request (items of a given size) becomes one pool request,
// so the arrays of one call are reused by the next. A product beyond the pool's signed
// 32-bit sizes is a failed request, which the library reports as BZ_MEM_ERROR.
void* poolAllocate(void* opaque, int items, int size) {
  const std::int64_t bytes = static_cast<std::int64_t>(items) * size;
  if (bytes < 0 || bytes > kMaxRequest) return nullptr;
  return pool::poolAlloc(*static_cast<pool::Pool*>(opaque), static_cast<std::int32_t>(bytes));
}

void poolRelease(void* opaque, void* address) {
  pool::poolFree(*static_cast<pool::Pool*>(opaque), address);
}

// The library's buffer lengths are unsigned int, ours signed 32-bit; a span beyond that
// cannot be described in the stage's interface and counts as a parameter error.
bool fitsLength(std::size_t size) { return size <= static_cast<std::size_t>(kMaxRequest); }

// What a stage call takes from its job: the bzip2 switches, where traces go, and the pool.
struct StageJob {
  const settings::RunSettings& settings;
  pool::Pool& pool;
};

bz_stream makeStream(pool::Pool& pool, std::span<std::uint8_t> output,
                     std::span<const std::uint8_t> input) {
  bz_stream stream{};
  // The library never writes through next_in; its field is merely declared non-const.
  stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(input.data()));
  stream.avail_in = static_cast<unsigned int>(input.size());
  stream.next_out = reinterpret_cast<char*>(output.data());
  stream.avail_out = static_cast<unsigned int>(output.size());
  stream.bzalloc = poolAllocate;
  stream.bzfree = poolRelease;
  stream.opaque = &pool;
  return stream;
}

// One complete stream, with the same checks, calls and codes as BZ2_bzBuffToBuffCompress.
int compressOnce(const StageJob& job, std::span<std::uint8_t> output,
                 std::span<const std::uint8_t> input, unsigned int& length) {
  const settings::RunSettings& settings = job.settings;
  const int blockSize = settings.bzipBlockSize;
  const int verbosity = settings.bzipVerbosity;
  const int workFactor = settings.bzipWorkFactor;  // 0 lets the library choose its default
  if (output.data() == nullptr || input.data() == nullptr || !fitsLength(output.size()) ||
      !fitsLength(input.size()) || blockSize < 1 || blockSize > 9 || verbosity < 0 ||
      verbosity > 4 || workFactor < 0 || workFactor > 250) {
    return BZ_PARAM_ERROR;
  }
  // The own writer gives the library's bytes faster; the library writes what it declines,
  // and every run that asks for the library's diagnostics.
  if (std::size_t written = 0;
      verbosity == 0 && bzip2::fastCompress(job.pool, output, input, blockSize, written) ==
                            bzip2::FastResult::kDone) {
    length = static_cast<unsigned int>(written);
    return BZ_OK;
  }
  bz_stream stream = makeStream(job.pool, output, input);
  if (const int rc = BZ2_bzCompressInit(&stream, blockSize, verbosity, workFactor); rc != BZ_OK) {
    return rc;
  }
  int rc = BZ2_bzCompress(&stream, BZ_FINISH);
  if (rc == BZ_STREAM_END) {
    length -= stream.avail_out;
    rc = BZ_OK;
  } else if (rc == BZ_FINISH_OK) {
    rc = BZ_OUTBUFF_FULL;  // the library stopped because the output room ran out
  }
  static_cast<void>(BZ2_bzCompressEnd(&stream));
  return rc;
}

// One complete stream, with the same checks, calls and codes as BZ2_bzBuffToBuffDecompress
// (small = 0: the faster algorithm; the block size comes from the stream itself).
int extractOnce(const StageJob& job, std::span<std::uint8_t> output,
                std::span<const std::uint8_t> input, unsigned int& length) {
  const int verbosity = job.settings.bzipVerbosity;
  if (output.data() == nullptr || input.data() == nullptr || !fitsLength(output.size()) ||
      !fitsLength(input.size()) || verbosity < 0 || verbosity > 4) {
    return BZ_PARAM_ERROR;
  }
  // The own decoder gives the library's bytes whenever it accepts; whatever it declines, the
  // library decodes again and reports with its own code. It prints nothing, so any verbosity
  // keeps to the library.
  if (verbosity == 0) {
    std::size_t produced = 0;
    const bzip2::HugePages hugePages{platform::current().adviseHugePages, platform::kHugePageSize};
    if (bzip2::fastExtract(job.pool, output, input, produced, hugePages) ==
        bzip2::DecodeResult::kDone) {
      length = static_cast<unsigned int>(produced);
      return BZ_OK;
    }
  }
  bz_stream stream = makeStream(job.pool, output, input);
  if (const int rc = BZ2_bzDecompressInit(&stream, verbosity, 0); rc != BZ_OK) return rc;
  int rc = BZ2_bzDecompress(&stream);
  if (rc == BZ_STREAM_END) {
    length -= stream.avail_out;
    rc = BZ_OK;
  } else if (rc == BZ_OK) {
    // The library stopped short of the stream end: either the input ran out while room was
    // left, or the room ran out.
    rc = stream.avail_out > 0 ? BZ_UNEXPECTED_EOF : BZ_OUTBUFF_FULL;
  }
  static_cast<void>(BZ2_bzDecompressEnd(&stream));
  return rc;
}

using StageCall = int (*)(const StageJob&, std::span<std::uint8_t>, std::span<const std::uint8_t>,
                          unsigned int&);

ResultCode runStage(const StageJob& job, StageCall call, const char* traceFormat,
                    std::span<std::uint8_t> output, std::span<const std::uint8_t> input,
                    std::int32_t& outputLength) {
  // Holds the capacity on entry and the produced length on success only, so the trace
  // shows retlang == zlang after a failure.
  auto length = static_cast<unsigned int>(output.size());
  const int rc = call(job, output, input, length);
  if (job.settings.traceLevel >= 1) {
    trace::trace(job.settings, traceFormat, static_cast<long>(output.size()),
                 static_cast<long>(input.size()), static_cast<long>(length), static_cast<long>(rc));
  }
  // The library's status codes are result codes as they stand.
  if (rc != BZ_OK) return static_cast<ResultCode>(rc);
  outputLength = static_cast<std::int32_t>(length);
  return ResultCode::kOk;
}

}  // namespace

ResultCode compressStage(const settings::RunSettings& settings, pool::Pool& pool,
                         std::span<std::uint8_t> output, std::span<const std::uint8_t> input,
                         std::int32_t& outputLength) {
  return runStage({settings, pool}, compressOnce,
                  "compress zlang=%ld slang=%ld retlang=%ld retcode=%ld\n", output, input,
                  outputLength);
}

ResultCode extractStage(const settings::RunSettings& settings, pool::Pool& pool,
                        std::span<std::uint8_t> output, std::span<const std::uint8_t> input,
                        std::int32_t& outputLength) {
  return runStage({settings, pool}, extractOnce,
                  "extract  zlang=%ld slang=%ld retlang=%ld retcode=%ld\n", output, input,
                  outputLength);
}

}  // namespace pipeline
