// Throughput of the cipher on the hot path: chained Blowfish over 1 MB, and the encryption
// stages on a 1 MB block (two key schedules, preamble and random groups included).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "container/container_state.h"
#include "crypto/blowfish.h"
#include "crypto/encryption_layer.h"
#include "job/job.h"

namespace {

// The one job whose records the measured calls use.
job::Job& benchJob() {
  // Built on the first call and kept until exit, so both stage benchmarks work on the same job and
  // whatever one leaves in it is there for the next.
  static job::Job job;
  return job;
}

constexpr std::size_t kMegabyte = 1 << 20;

// A linear congruential generator with a fixed start, so each run measures the same bytes and a
// shorter result is a prefix of a longer one. The top byte is taken because the low bits of such a
// generator repeat after short periods.
std::vector<std::uint8_t> sampleData(std::size_t n) {
  std::vector<std::uint8_t> data(n);
  std::uint32_t x = 12345;
  for (auto& b : data) {
    x = x * 1103515245U + 12345U;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return data;
}

crypto::BlowfishSchedule benchSchedule() {
  // 56 bytes are 448 bits, the longest key Blowfish takes.
  const std::vector<std::uint8_t> key = sampleData(56);
  crypto::BlowfishSchedule schedule;
  crypto::blowfishSetKey(schedule, key);
  return schedule;
}

using ChainedRun = void (*)(const crypto::BlowfishSchedule&, std::span<const std::uint8_t>,
                            std::span<std::uint8_t>, crypto::ChainValue&);

void BM_Chained(benchmark::State& state, ChainedRun run) {
  const crypto::BlowfishSchedule schedule = benchSchedule();
  const std::vector<std::uint8_t> input = sampleData(kMegabyte);
  std::vector<std::uint8_t> output(kMegabyte);
  for ([[maybe_unused]] auto _ : state) {
    // A new chain value for each iteration, so that no pass continues from the state the previous
    // one left.
    crypto::ChainValue chain;
    run(schedule, input, output, chain);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMegabyte));
}
BENCHMARK_CAPTURE(BM_Chained, Encrypt, &crypto::encryptChainedRun);
BENCHMARK_CAPTURE(BM_Chained, Decrypt, &crypto::decryptChainedRun);

crypto::NormalisedKey stageKey() {
  // The reset has to come first: it replaces the whole container, so versions or a key set before
  // it would be lost. The job's settings are left as they are.
  benchJob().container = container::ContainerState{};
  benchJob().container.writtenVersion = container::makeVersion(1, 0, 4);
  benchJob().container.readVersion = container::makeVersion(1, 0, 4);
  // 15 counts the characters of the literal without its terminating zero.
  container::setNormalisedKey(benchJob().container, "a benchmark key", 15);
  return benchJob().container.key;
}

void BM_EncryptStage(benchmark::State& state) {
  const crypto::NormalisedKey key = stageKey();
  const std::vector<std::uint8_t> input = sampleData(kMegabyte);
  // A quarter more than the input, 1,310,720 bytes for 1,048,576, because the preamble and random
  // groups make the output longer than the plain data.
  std::vector<std::uint8_t> output(kMegabyte + kMegabyte / 4);
  for ([[maybe_unused]] auto _ : state) {
    std::int32_t length = 0;
    if (crypto::encryptStage(benchJob().settings, benchJob().container, output, input, length,
                             key) != result::ResultCode::kOk) {
      state.SkipWithError("encryptStage failed");
      break;
    }
    benchmark::DoNotOptimize(output.data());
  }
  // Counts plain input bytes, not the longer output.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMegabyte));
}
BENCHMARK(BM_EncryptStage);

void BM_DecryptStage(benchmark::State& state) {
  const crypto::NormalisedKey key = stageKey();
  const std::vector<std::uint8_t> input = sampleData(kMegabyte);
  std::vector<std::uint8_t> payload(kMegabyte + kMegabyte / 4);
  std::int32_t payloadLength = 0;
  // Encrypted once, before the timed loop, so that only decryption is measured.
  if (crypto::encryptStage(benchJob().settings, benchJob().container, payload, input, payloadLength,
                           key) != result::ResultCode::kOk) {
    state.SkipWithError("encryptStage failed");
    return;
  }
  // Cut to the length reported, since the whole vector is passed to decryptStage as its input.
  payload.resize(static_cast<std::size_t>(payloadLength));
  std::vector<std::uint8_t> output(kMegabyte);
  for ([[maybe_unused]] auto _ : state) {
    std::int32_t length = 0;
    // An iteration counts only if the call succeeds and reports exactly the 1,048,576 plain bytes.
    if (crypto::decryptStage(benchJob().settings, benchJob().container, output, payload, length,
                             key) != result::ResultCode::kOk ||
        static_cast<std::size_t>(length) != kMegabyte) {
      state.SkipWithError("decryptStage failed");
      break;
    }
    benchmark::DoNotOptimize(output.data());
  }
  // Plain bytes again, not payload bytes, so the rate compares directly with BM_EncryptStage.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMegabyte));
}
BENCHMARK(BM_DecryptStage);

}  // namespace

BENCHMARK_MAIN();
