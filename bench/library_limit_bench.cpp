// The library limit of the packed format, and the two helpers that scripts/bench.sh needs.
//
//   library_limit_bench limit FILE [KEY]
//     Cuts FILE into record items exactly as packing does (job::readRecord), frames each with
//     its 4-byte length prefix and fills blocks of up to blockBufferSize - 1 bytes of whole
//     framed records, as bb_data and the block engine do, all in memory. Then times only
//     compressStage on every block, back to back, and extractStage on every resulting stream:
//     the work that no packer of this format can avoid. With KEY it also times encryptStage
//     on every stream and decryptStage on every payload, as Mode 'B' packing and unpacking
//     do. Prints one line of key=value pairs; seconds are the sums of the stage calls alone.
//     Holds the file's blocks, streams and payloads in memory at once.
//   library_limit_bench random SIZE SEED OUT
//     Writes SIZE bytes of a seeded generator (splitmix64) to OUT: the same bytes on every
//     machine.
//   library_limit_bench measure RESULT COMMAND [ARGS...]
//     Runs COMMAND, waits for it and writes "wall_s=... cpu_s=... maxrss_kb=... status=..." to
//     RESULT: wall time by the monotonic clock; CPU time (user + system) and peak resident
//     memory of the command by getrusage.
//
// This is a tool, not a Google Benchmark suite: each call is one pass, so that the script can
// alternate it with the other commands it times.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "container/container_state.h"
#include "crypto/encryption_layer.h"
#include "job/job.h"
#include "job/record_io.h"
#include "pipeline/compression_stage.h"
#include "platform/platform.h"
#include "pool/pool.h"
#include "settings/run_settings.h"

namespace {

// The one job whose records the measured calls use.
job::Job& benchJob() {
  static job::Job job;
  return job;
}

using result::ResultCode;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kPrefixSize = 4;        // record length prefix, counting itself
constexpr std::uint32_t kPieceHeaderRoom = 16;  // puff3 keeps room for the first piece header
constexpr std::size_t kWorkBufferExtra = 200;   // the job driver's input buffer margin

// Wall and CPU seconds of one stage, summed over its calls.
struct Seconds {
  double wall = 0;
  double cpu = 0;
};

struct StageTimes {
  Seconds compress;
  Seconds extract;
  Seconds encrypt;
  Seconds decrypt;
  std::uint64_t framedBytes = 0;   // bytes of all blocks (record items with their prefixes)
  std::uint64_t streamBytes = 0;   // bytes of all bzip2 streams
  std::uint64_t payloadBytes = 0;  // bytes of all encrypted payloads (with a key)
  std::uint64_t records = 0;
};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of this thread: unlike wall time it does not grow when other processes take the
// core, so it shows the stage's own cost on a loaded machine.
double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool failed(ResultCode rc, const char* what) {
  if (rc == ResultCode::kOk) return false;
  std::fprintf(stderr, "%s failed with %d\n", what, static_cast<int>(rc));
  return true;
}

using Bytes = std::vector<std::uint8_t>;

// Cuts the file into the blocks that packing makes of it: record items as job::readRecord
// cuts them, each behind its big-endian length prefix, appended to a block while strictly
// more room than the framed item is left in blockBufferSize, and always a last block
// (possibly empty).
bool cutBlocks(std::FILE* file, std::vector<Bytes>& blocks, StageTimes& times) {
  const settings::RunSettings& settings = benchJob().settings;
  job::InputReader reader;
  if (failed(job::openReader(reader, file, benchJob().settings, benchJob().pool), "openReader"))
    return false;
  std::vector<std::uint8_t> record(settings.recordBufferSize + kWorkBufferExtra);
  Bytes block;
  block.reserve(settings.blockBufferSize);
  bool ok = true;
  for (;;) {
    std::int32_t count = 0;
    if (failed(job::readRecord(reader, record, 'W', ' ', count), "readRecord")) {
      ok = false;
      break;
    }
    if (count == job::kEndOfInput) break;
    const auto framedLength = static_cast<std::uint32_t>(count) + kPrefixSize;
    times.records += 1;
    if (settings.blockBufferSize - block.size() <= framedLength) {
      blocks.push_back(block);
      block.clear();
    }
    std::uint8_t prefix[kPrefixSize];
    common::storeBe32(prefix, framedLength);
    block.insert(block.end(), prefix, prefix + kPrefixSize);
    block.insert(block.end(), record.data(), record.data() + count);
  }
  blocks.push_back(block);
  job::closeReader(reader);
  for (const Bytes& each : blocks) times.framedBytes += each.size();
  return ok;
}

// Runs `stage` from every input into an output of `capacity` bytes, timing the stage calls
// alone, back to back.
template <typename Stage>
bool timeStage(const std::vector<Bytes>& inputs, std::vector<Bytes>& outputs,
               std::uint32_t capacity, const char* what, Seconds& seconds, Stage stage) {
  outputs.assign(inputs.size(), Bytes(capacity));
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::int32_t length = 0;
    const double cpuStart = cpuSeconds();
    const auto start = Clock::now();
    const ResultCode rc = stage(std::span(outputs[i]), std::span(inputs[i]), length);
    seconds.wall += secondsSince(start);
    seconds.cpu += cpuSeconds() - cpuStart;
    if (failed(rc, what)) return false;
    outputs[i].resize(static_cast<std::size_t>(length));
  }
  return true;
}

std::uint64_t totalSize(const std::vector<Bytes>& parts) {
  std::uint64_t total = 0;
  for (const Bytes& each : parts) total += each.size();
  return total;
}

int limitMode(const char* path, const char* keyText) {
  pool::poolControl(benchJob().pool, static_cast<std::uint8_t>(pool::PoolMode::kReset));
  benchJob().settings = settings::RunSettings{};
  benchJob().container = container::ContainerState{};
  const settings::RunSettings& settings = benchJob().settings;
  const crypto::NormalisedKey* key = nullptr;
  if (keyText != nullptr) {
    const std::size_t length = std::strlen(keyText);
    if (length < container::kMinKeyLength || length > container::kMaxKeyLength) {
      std::fprintf(stderr, "a key has 4 to 56 characters\n");
      return 2;
    }
    auto& state = benchJob().container;
    state.writtenVersion = container::makeVersion(1, 0, 4);
    state.readVersion = state.writtenVersion;
    container::setNormalisedKey(benchJob().container, keyText, length);
    key = &state.key;
  }

  std::FILE* file = platform::current().openRead(path);
  if (file == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", path);
    return 2;
  }
  StageTimes times;
  std::vector<Bytes> blocks;
  const bool cut = cutBlocks(file, blocks, times);
  (void)platform::current().close(file);
  if (!cut) return 1;

  // The capacities are those the block engine gives each stage.
  const std::uint32_t streamRoom =
      key == nullptr ? settings.cryptBufferSize - kPieceHeaderRoom : settings.packedBufferSize;
  std::vector<Bytes> streams;
  std::vector<Bytes> payloads;
  std::vector<Bytes> unpacked;
  const auto compress = [](std::span<std::uint8_t> out, std::span<const std::uint8_t> in,
                           std::int32_t& length) {
    return pipeline::compressStage(benchJob().settings, benchJob().pool, out, in, length);
  };
  const auto extract = [](std::span<std::uint8_t> out, std::span<const std::uint8_t> in,
                          std::int32_t& length) {
    return pipeline::extractStage(benchJob().settings, benchJob().pool, out, in, length);
  };
  bool ok = timeStage(blocks, streams, streamRoom, "compressStage", times.compress, compress);
  times.streamBytes = totalSize(streams);
  if (ok && key != nullptr) {
    const auto encrypt = [key](std::span<std::uint8_t> out, std::span<const std::uint8_t> in,
                               std::int32_t& length) {
      return crypto::encryptStage(benchJob().settings, benchJob().container, out, in, length, *key);
    };
    const auto decrypt = [key](std::span<std::uint8_t> out, std::span<const std::uint8_t> in,
                               std::int32_t& length) {
      return crypto::decryptStage(benchJob().settings, benchJob().container, out, in, length, *key);
    };
    ok = timeStage(streams, payloads, settings.cryptBufferSize - kPieceHeaderRoom, "encryptStage",
                   times.encrypt, encrypt) &&
         timeStage(payloads, streams, settings.packedBufferSize, "decryptStage", times.decrypt,
                   decrypt);
    times.payloadBytes = totalSize(payloads);
  }
  ok = ok && timeStage(streams, unpacked, settings.blockBufferSize, "extractStage", times.extract,
                       extract);
  // A limit is never reported for a round trip that failed.
  if (ok && unpacked != blocks) {
    std::fprintf(stderr, "the unpacked blocks differ from the blocks\n");
    ok = false;
  }
  pool::poolControl(benchJob().pool, static_cast<std::uint8_t>(pool::PoolMode::kReleaseAll));
  if (!ok) return 1;

  std::printf("records=%llu blocks=%zu framed_bytes=%llu stream_bytes=%llu",
              static_cast<unsigned long long>(times.records), blocks.size(),
              static_cast<unsigned long long>(times.framedBytes),
              static_cast<unsigned long long>(times.streamBytes));
  const auto print = [](const char* name, const Seconds& seconds) {
    std::printf(" %s_s=%.6f %s_cpu_s=%.6f", name, seconds.wall, name, seconds.cpu);
  };
  print("compress", times.compress);
  print("extract", times.extract);
  if (key != nullptr) {
    std::printf(" payload_bytes=%llu", static_cast<unsigned long long>(times.payloadBytes));
    print("encrypt", times.encrypt);
    print("decrypt", times.decrypt);
  }
  std::printf("\n");
  return 0;
}

// splitmix64: tiny, seedable, and the same sequence everywhere.
std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

int randomMode(const char* sizeText, const char* seedText, const char* path) {
  const std::uint64_t size = std::strtoull(sizeText, nullptr, 10);
  std::uint64_t state = std::strtoull(seedText, nullptr, 10);
  std::FILE* out = std::fopen(path, "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "cannot create %s\n", path);
    return 2;
  }
  std::vector<std::uint8_t> chunk(1 << 16);
  for (std::uint64_t written = 0; written < size;) {
    for (std::size_t i = 0; i < chunk.size(); i += 8) {
      const std::uint64_t word = splitmix(state);
      for (std::size_t j = 0; j < 8; ++j) chunk[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - written));
    if (std::fwrite(chunk.data(), 1, n, out) != n) {
      std::fclose(out);
      return 1;
    }
    written += n;
  }
  return std::fclose(out) == 0 ? 0 : 1;
}

int measureMode(const char* resultPath, char** command) {
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    execvp(command[0], command);
    std::perror(command[0]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return 2;
  const double wall = secondsSince(start);
  std::FILE* out = std::fopen(resultPath, "w");
  if (out == nullptr) return 2;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  std::fprintf(out, "wall_s=%.6f cpu_s=%.6f maxrss_kb=%ld status=%d\n", wall, cpu, usage.ru_maxrss,
               code);
  std::fclose(out);
  return code;
}

int usage() {
  std::fprintf(stderr,
               "usage: library_limit_bench limit FILE [KEY]\n"
               "       library_limit_bench random SIZE SEED OUT\n"
               "       library_limit_bench measure RESULT COMMAND [ARGS...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode == "limit" && (argc == 3 || argc == 4)) {
    return limitMode(argv[2], argc == 4 ? argv[3] : nullptr);
  }
  if (mode == "random" && argc == 5) return randomMode(argv[2], argv[3], argv[4]);
  if (mode == "measure" && argc >= 4) return measureMode(argv[2], argv + 3);
  return usage();
}
