// Throughput of cutting a file into record items (readRecord) through the read-ahead buffer,
// for text with short CR LF and LF lines and for binary data with rare LF bytes. Packing must
// not be limited by record reading: compare with the compression stage in engine_bench.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "job/job.h"
#include "job/record_io.h"
#include "pool/pool.h"
#include "settings/run_settings.h"

namespace {

// The one job whose records the measured calls use.
job::Job& benchJob() {
  static job::Job job;
  return job;
}

constexpr std::size_t kDataSize = 64U << 20;

std::string makeFile(bool text) {
  char path[] = "/tmp/krvc_record_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) std::abort();
  std::vector<char> data(kDataSize);
  std::uint32_t state = 777;
  auto next = [&state] {
    state = state * 1103515245U + 12345U;
    return state >> 16;
  };
  std::size_t column = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (text) {
      const std::uint32_t lineLength = 20 + next() % 60;
      if (column >= lineLength) {
        if (next() % 3 == 0 && i + 1 < data.size()) data[i++] = '\r';
        data[i] = '\n';
        column = 0;
        continue;
      }
      data[i] = static_cast<char>('a' + next() % 26);
      ++column;
    } else {
      data[i] = static_cast<char>(next() & 0xFF);
    }
  }
  if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
  close(fd);
  return path;
}

void readAllRecords(benchmark::State& state, bool text) {
  const std::string path = makeFile(text);
  benchJob().settings = settings::RunSettings{};
  pool::poolReset(benchJob().pool);
  std::vector<std::uint8_t> record(benchJob().settings.recordBufferSize + 200);
  std::int64_t records = 0;
  for ([[maybe_unused]] auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    job::InputReader reader;
    if (f == nullptr ||
        job::openReader(reader, f, benchJob().settings, benchJob().pool) != result::ResultCode::kOk)
      std::abort();
    for (;;) {
      std::int32_t count = 0;
      if (job::readRecord(reader, record, 'W', ' ', count) != result::ResultCode::kOk) std::abort();
      if (count == job::kEndOfInput) break;
      ++records;
      benchmark::DoNotOptimize(record.data());
    }
    job::closeReader(reader);
    std::fclose(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kDataSize));
  state.counters["records"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kAvgIterations);
  std::remove(path.c_str());
}

void BM_ReadRecordText(benchmark::State& state) { readAllRecords(state, true); }
void BM_ReadRecordBinary(benchmark::State& state) { readAllRecords(state, false); }

BENCHMARK(BM_ReadRecordText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRecordBinary)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
