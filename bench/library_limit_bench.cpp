// The library limit of the packed format, and the two helpers that scripts/bench.sh needs.
//
//   library_limit_bench limit FILE [KEY]
//     Cuts FILE into record items exactly as packing does (job::readRecord), frames each with
//     its 4-byte length prefix and fills blocks of up to blockBufferSize - 1 bytes of whole
//     framed records, as bb_data and the block engine do. Then times only compressStage on
//     every block and extractStage on every resulting stream: the work that no packer of this
//     format can avoid. With KEY it also times encryptStage on every stream and decryptStage
//     on every payload, as Mode 'B' packing and unpacking do. Prints one line of key=value
//     pairs; seconds are the sums of the stage calls alone.
//   library_limit_bench random SIZE SEED OUT
//     Writes SIZE bytes of a seeded generator (splitmix64) to OUT: the same bytes on every
//     machine.
//   library_limit_bench measure RESULT COMMAND [ARGS...]
//     Runs COMMAND, waits for it and writes "wall_s=... maxrss_kb=... status=..." to RESULT:
//     wall time by the monotonic clock, peak resident memory of the command by getrusage.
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
#include <span>
#include <string>
#include <vector>

#include "cli/byte_order.h"
#include "cli/run_settings.h"
#include "container/container_state.h"
#include "crypto/encryption_layer.h"
#include "job/record_io.h"
#include "pipeline/compression_stage.h"
#include "platform/platform.h"
#include "pool/pool.h"

namespace {

using cli::ResultCode;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kPrefixSize = 4;        // record length prefix, counting itself
constexpr std::uint32_t kPieceHeaderRoom = 16;  // puff3 keeps room for the first piece header
constexpr std::size_t kWorkBufferExtra = 200;   // the job driver's input buffer margin

struct StageTimes {
  double compress = 0;
  double extract = 0;
  double encrypt = 0;
  double decrypt = 0;
  std::uint64_t inputBytes = 0;    // bytes of the file
  std::uint64_t framedBytes = 0;   // bytes of all blocks (records with line-end bytes and prefixes)
  std::uint64_t streamBytes = 0;   // bytes of all bzip2 streams
  std::uint64_t payloadBytes = 0;  // bytes of all encrypted payloads (with a key)
  std::uint64_t records = 0;
  std::uint64_t blocks = 0;
};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool failed(ResultCode rc, const char* what) {
  if (rc == ResultCode::kOk) return false;
  std::fprintf(stderr, "%s failed with %d\n", what, static_cast<int>(rc));
  return true;
}

// The buffers of a run with the default sizes, named after the block engine's.
struct Buffers {
  std::vector<std::uint8_t> puff1;  // the block
  std::vector<std::uint8_t> puff2;  // the bzip2 stream when a key follows
  std::vector<std::uint8_t> puff3;  // the packed payload
  std::vector<std::uint8_t> back2;  // decrypted stream
  std::vector<std::uint8_t> back1;  // unpacked block
};

// One block through the stages and back, each call timed alone. The unpacked block is
// compared with the original, so a limit is never reported for a round trip that failed.
bool runBlock(std::span<const std::uint8_t> block, Buffers& b, const crypto::NormalisedKey* key,
              StageTimes& times) {
  const cli::RunSettings& settings = cli::runSettings();
  std::int32_t streamLength = 0;
  std::span<std::uint8_t> streamRoom = key == nullptr
                                           ? std::span(b.puff3).subspan(kPieceHeaderRoom)
                                           : std::span(b.puff2).first(settings.packedBufferSize);
  auto start = Clock::now();
  if (failed(pipeline::compressStage(streamRoom, block, streamLength), "compressStage")) {
    return false;
  }
  times.compress += secondsSince(start);
  times.streamBytes += static_cast<std::uint64_t>(streamLength);
  std::span<const std::uint8_t> stream = streamRoom.first(static_cast<std::size_t>(streamLength));

  if (key != nullptr) {
    std::int32_t payloadLength = 0;
    const std::span<std::uint8_t> payloadRoom = std::span(b.puff3).subspan(kPieceHeaderRoom);
    start = Clock::now();
    if (failed(crypto::encryptStage(payloadRoom, stream, payloadLength, *key), "encryptStage")) {
      return false;
    }
    times.encrypt += secondsSince(start);
    times.payloadBytes += static_cast<std::uint64_t>(payloadLength);
    std::int32_t decrypted = 0;
    start = Clock::now();
    if (failed(crypto::decryptStage(b.back2,
                                    payloadRoom.first(static_cast<std::size_t>(payloadLength)),
                                    decrypted, *key),
               "decryptStage")) {
      return false;
    }
    times.decrypt += secondsSince(start);
    stream = std::span<const std::uint8_t>(b.back2).first(static_cast<std::size_t>(decrypted));
  }

  std::int32_t unpacked = 0;
  start = Clock::now();
  if (failed(pipeline::extractStage(b.back1, stream, unpacked), "extractStage")) return false;
  times.extract += secondsSince(start);
  if (static_cast<std::size_t>(unpacked) != block.size() ||
      std::memcmp(b.back1.data(), block.data(), block.size()) != 0) {
    std::fprintf(stderr, "round trip of block %llu differs\n",
                 static_cast<unsigned long long>(times.blocks + 1));
    return false;
  }
  times.blocks += 1;
  times.framedBytes += block.size();
  return true;
}

int limitMode(const char* path, const char* keyText) {
  pool::poolControl(static_cast<std::uint8_t>(pool::PoolMode::kReset));
  cli::resetRunSettings();
  container::resetContainerState();
  const cli::RunSettings& settings = cli::runSettings();
  const crypto::NormalisedKey* key = nullptr;
  if (keyText != nullptr) {
    const std::size_t length = std::strlen(keyText);
    if (length < container::kMinKeyLength || length > container::kMaxKeyLength) {
      std::fprintf(stderr, "a key has 4 to 56 characters\n");
      return 2;
    }
    auto& state = container::containerState();
    state.writtenVersion = container::makeVersion(1, 0, 4);
    state.readVersion = state.writtenVersion;
    container::setNormalisedKey(keyText, length);
    key = &state.key;
  }

  std::FILE* file = platform::current().openRead(path);
  if (file == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", path);
    return 2;
  }
  job::InputReader reader;
  if (failed(job::openReader(reader, file), "openReader")) return 2;

  Buffers b;
  b.puff1.resize(settings.blockBufferSize);
  b.puff2.resize(settings.packedBufferSize);
  b.puff3.resize(settings.cryptBufferSize);
  b.back2.resize(settings.packedBufferSize);
  b.back1.resize(settings.blockBufferSize);
  std::vector<std::uint8_t> record(settings.recordBufferSize + kWorkBufferExtra);

  StageTimes times;
  std::uint32_t fill = 0;
  bool ok = true;
  for (;;) {
    std::int32_t count = 0;
    if (failed(job::readRecord(reader, record, 'W', ' ', count), "readRecord")) {
      ok = false;
      break;
    }
    if (count == job::kInputExhausted) break;
    const auto framedLength = static_cast<std::uint32_t>(count) + kPrefixSize;
    times.records += 1;
    times.inputBytes += static_cast<std::uint64_t>(count) - 1;  // the line-end byte is no data
    // An offer is appended only while strictly more room than its length is left.
    if (settings.blockBufferSize - fill <= framedLength) {
      if (!runBlock(std::span(b.puff1).first(fill), b, key, times)) {
        ok = false;
        break;
      }
      fill = 0;
    }
    cli::storeBe32(b.puff1.data() + fill, framedLength);
    std::memcpy(b.puff1.data() + fill + kPrefixSize, record.data(),
                static_cast<std::size_t>(count));
    fill += framedLength;
  }
  // Packing always ends with a last block, possibly empty.
  if (ok) ok = runBlock(std::span(b.puff1).first(fill), b, key, times);
  job::closeReader(reader);
  (void)platform::current().close(file);
  pool::poolControl(static_cast<std::uint8_t>(pool::PoolMode::kReleaseAll));
  if (!ok) return 1;

  std::printf(
      "records=%llu blocks=%llu framed_bytes=%llu stream_bytes=%llu compress_s=%.6f "
      "extract_s=%.6f",
      static_cast<unsigned long long>(times.records), static_cast<unsigned long long>(times.blocks),
      static_cast<unsigned long long>(times.framedBytes),
      static_cast<unsigned long long>(times.streamBytes), times.compress, times.extract);
  if (key != nullptr) {
    std::printf(" payload_bytes=%llu encrypt_s=%.6f decrypt_s=%.6f",
                static_cast<unsigned long long>(times.payloadBytes), times.encrypt, times.decrypt);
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
  std::fprintf(out, "wall_s=%.6f maxrss_kb=%ld status=%d\n", wall, usage.ru_maxrss, code);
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
