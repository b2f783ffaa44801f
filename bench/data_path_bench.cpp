// The hot paths of the data path around the bzip2 library: cutting text into record items,
// joining a packed block that arrives in 256-byte chunks, and handing out the records of an
// unpacked block. Each benchmark checks its own result once and stops with an error when it
// is wrong, so a figure is never reported for broken work. The cipher has its own benchmark.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "container/container_state.h"
#include "container/record_framing.h"
#include "job/job.h"
#include "job/record_io.h"
#include "pipeline/block_engine.h"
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

constexpr std::size_t kTextSize = std::size_t{100} * 1000 * 1000;  // the text cut into records
constexpr std::size_t kChunkSize = 256;                            // a packed file is read in these
constexpr std::int32_t kPieceSize = 2028;                          // the default output piece size

// A deterministic text of lines of 0 to 79 printable bytes, every eighth ending in CR LF.
std::vector<std::uint8_t> sampleText(std::size_t size) {
  std::vector<std::uint8_t> text;
  text.reserve(size);
  std::uint32_t x = 2463534242U;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  while (text.size() < size) {
    const std::uint32_t length = next() % 80;
    for (std::uint32_t i = 0; i < length; ++i) {
      text.push_back(static_cast<std::uint8_t>(' ' + next() % 95));
    }
    if (next() % 8 == 0) text.push_back('\r');
    text.push_back('\n');
  }
  text.resize(size);
  return text;
}

std::vector<std::uint8_t> randomBytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::uint64_t x = 88172645463325252ULL;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 56);
  }
  return bytes;
}

void resetAll() {
  benchJob().engine.reset();
  pool::poolReset(benchJob().pool);
  benchJob().settings = settings::RunSettings{};
  benchJob().container = container::ContainerState{};
}

// A run without key in Mode 'C' on a record stream ('R') or a byte stream ('B').
void prepareRun(char direction, char type) {
  auto& state = benchJob().container;
  state.direction = static_cast<container::EngineDirection>(direction);
  state.mode = container::Mode::kCompress;
  state.headerCopy[container::kHeaderTypeOffset] = static_cast<std::uint8_t>(type);
  state.outputPieceSize = kPieceSize;
}

// Cuts the whole text into record items through a memory stream and returns the number of
// items and the bytes they carry (line-end bytes included).
struct CutResult {
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
  bool ok = true;
};

CutResult cutText(std::vector<std::uint8_t>& text, std::vector<std::uint8_t>& record) {
  CutResult result;
  std::FILE* stream = fmemopen(text.data(), text.size(), "rb");
  job::InputReader reader;
  if (stream == nullptr ||
      job::openReader(reader, stream, benchJob().settings, benchJob().pool) != ResultCode::kOk) {
    result.ok = false;
    if (stream != nullptr) std::fclose(stream);
    return result;
  }
  for (;;) {
    std::int32_t count = 0;
    if (job::readRecord(reader, record, 'W', ' ', count) != ResultCode::kOk) {
      result.ok = false;
      break;
    }
    if (count == job::kEndOfInput) break;
    result.items += 1;
    result.bytes += static_cast<std::uint64_t>(count);
  }
  job::closeReader(reader);
  std::fclose(stream);
  return result;
}

void BM_ReadRecord(benchmark::State& state) {
  resetAll();
  std::vector<std::uint8_t> text = sampleText(kTextSize);
  std::vector<std::uint8_t> record(benchJob().settings.recordBufferSize + 200);
  // Every LF ends one item; a CR before it is dropped; the last line has no LF.
  std::uint64_t lines = 0;
  std::uint64_t crlf = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      lines += 1;
      if (i > 0 && text[i - 1] == '\r') crlf += 1;
    }
  }
  const bool endsWithLf = text.back() == '\n';
  const std::uint64_t expectedItems = lines + (endsWithLf ? 0 : 1);
  const std::uint64_t expectedBytes = text.size() - lines - crlf + expectedItems;
  const CutResult check = cutText(text, record);
  if (!check.ok || check.items != expectedItems || check.bytes != expectedBytes) {
    state.SkipWithError("readRecord cut the text wrongly");
    return;
  }
  for ([[maybe_unused]] auto _ : state) {
    const CutResult result = cutText(text, record);
    benchmark::DoNotOptimize(result.items);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["items"] = static_cast<double>(expectedItems);
}
BENCHMARK(BM_ReadRecord)->Unit(benchmark::kMillisecond);

// The job driver's loop over `bytes` read in 256-byte chunks: each step offers the next chunk
// (the end-of-input marker once all are taken) unless the last offer is still untaken, and
// asks bb_data for output.
struct ChunkFeed {
  const std::vector<std::uint8_t>& bytes;
  std::size_t offset = 0;
  std::int32_t count = pipeline::kTakenMarker;
};

ResultCode feedStep(ChunkFeed& feed, std::uint8_t*& out, std::int32_t& outLength) {
  if (feed.count == pipeline::kTakenMarker) {
    feed.count =
        feed.offset < feed.bytes.size()
            ? static_cast<std::int32_t>(std::min(kChunkSize, feed.bytes.size() - feed.offset))
            : pipeline::kEndOfInput;
  }
  const std::int32_t offered = feed.count;
  outLength = pipeline::kOutputRequest;
  const ResultCode rc = container::bb_data(benchJob().engine, feed.bytes.data() + feed.offset,
                                           feed.count, out, outLength);
  if (rc == ResultCode::kOk && offered > 0 && feed.count == pipeline::kTakenMarker) {
    feed.offset += static_cast<std::size_t>(offered);
  }
  return rc;
}

// Packs `offers` offers, the i-th being offerAt(i), as a stream of Type `type` and returns the
// data section (all pieces in order).
std::vector<std::uint8_t> packOffers(
    char type, std::size_t offers,
    const std::function<std::span<const std::uint8_t>(std::size_t)>& offerAt, bool& ok) {
  resetAll();
  prepareRun('1', type);
  std::vector<std::uint8_t> section;
  std::size_t next = 0;
  std::span<const std::uint8_t> offer;
  std::int32_t count = pipeline::kTakenMarker;
  ok = true;
  for (;;) {
    if (count == pipeline::kTakenMarker) {
      offer = next < offers ? offerAt(next++) : std::span<const std::uint8_t>{};
      count = offer.empty() ? pipeline::kEndOfInput : static_cast<std::int32_t>(offer.size());
    }
    std::uint8_t* out = nullptr;
    std::int32_t outLength = pipeline::kOutputRequest;
    if (container::bb_data(benchJob().engine, offer.data(), count, out, outLength) !=
        ResultCode::kOk) {
      ok = false;
      break;
    }
    if (outLength == pipeline::kEndOfData) break;
    if (outLength > 0) section.insert(section.end(), out, out + outLength);
  }
  resetAll();
  return section;
}

// Offers the data section in 256-byte chunks for unpacking until every chunk has been taken
// (each append joins what became complete); returns false when an offer was refused.
bool offerChunks(const std::vector<std::uint8_t>& section) {
  for (std::size_t offset = 0; offset < section.size(); offset += kChunkSize) {
    std::int32_t count = static_cast<std::int32_t>(std::min(kChunkSize, section.size() - offset));
    std::uint8_t* out = nullptr;
    std::int32_t outLength = pipeline::kOutputRequest;
    if (benchJob().engine.blockEngine(container::EngineDirection::kUnpack,
                                      container::Mode::kCompress, section.data() + offset, count,
                                      out, outLength,
                                      benchJob().container.key) != ResultCode::kOk ||
        count != pipeline::kTakenMarker || outLength != pipeline::kOutputRequest) {
      return false;
    }
  }
  return true;
}

// Takes the joined block and returns its unpacked bytes.
std::vector<std::uint8_t> takeBlock() {
  std::int32_t count = pipeline::kEndOfInput;
  std::uint8_t* out = nullptr;
  std::int32_t outLength = pipeline::kOutputRequest;
  if (benchJob().engine.blockEngine(container::EngineDirection::kUnpack, container::Mode::kCompress,
                                    nullptr, count, out, outLength,
                                    benchJob().container.key) != ResultCode::kOk ||
      outLength <= 0) {
    return {};
  }
  return {out, out + outLength};
}

void BM_JoinPieces256(benchmark::State& state) {
  // Incompressible data gives a packed payload of about the block's size: ~500 pieces.
  const std::vector<std::uint8_t> block = randomBytes(1000000);
  bool ok = false;
  const std::vector<std::uint8_t> section = packOffers(
      'B', (block.size() + kChunkSize - 1) / kChunkSize,
      [&block](std::size_t i) {
        const std::size_t from = i * kChunkSize;
        return std::span<const std::uint8_t>(block).subspan(
            from, std::min(kChunkSize, block.size() - from));
      },
      ok);
  prepareRun('2', 'B');
  if (!ok || !offerChunks(section) || takeBlock() != block) {
    state.SkipWithError("the block did not come back whole");
    return;
  }
  for ([[maybe_unused]] auto _ : state) {
    resetAll();
    prepareRun('2', 'B');
    const auto start = Clock::now();
    const bool taken = offerChunks(section);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!taken) {
      state.SkipWithError("an offer was refused");
      break;
    }
  }
  resetAll();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * section.size()));
  const std::size_t pieces = (section.size() + kPieceSize - 1) / kPieceSize;
  state.counters["pieces"] = static_cast<double>(pieces);
}
BENCHMARK(BM_JoinPieces256)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Unpacks the section as the job driver does and times the hand-out of the records behind the
// first one of the block (the call that hands out the first one also unpacks the block).
// Returns the number of records handed out, or 0 on error.
std::uint64_t handOutRecords(const std::vector<std::uint8_t>& section, std::uint64_t expected,
                             double& seconds, std::uint64_t& bytes) {
  ChunkFeed feed{section};
  std::uint64_t records = 0;
  Clock::time_point start;
  bytes = 0;
  for (;;) {
    std::uint8_t* out = nullptr;
    std::int32_t outLength = 0;
    if (feedStep(feed, out, outLength) != ResultCode::kOk) return 0;
    if (outLength == pipeline::kEndOfData) break;
    if (outLength >= 0) {
      records += 1;
      bytes += static_cast<std::uint64_t>(outLength);
      benchmark::DoNotOptimize(out);
      if (records == 1) start = Clock::now();
      if (records == expected)
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  return records;
}

void BM_RecordHandOut(benchmark::State& state) {
  // Records of 11 data bytes: 16 framed bytes each, so a block holds 63999 of them.
  constexpr std::size_t kRecords = 63999;
  constexpr std::size_t kLength = 11;
  bool ok = false;
  std::vector<std::uint8_t> item(kLength + 1, 'x');
  item[0] = job::kLineEndLf;
  const std::vector<std::uint8_t> section = packOffers(
      'R', kRecords, [&item](std::size_t) { return std::span<const std::uint8_t>(item); }, ok);
  if (!ok) {
    state.SkipWithError("packing the records failed");
    return;
  }
  for ([[maybe_unused]] auto _ : state) {
    resetAll();
    prepareRun('2', 'R');
    double seconds = 0;
    std::uint64_t bytes = 0;
    const std::uint64_t records = handOutRecords(section, kRecords, seconds, bytes);
    if (records != kRecords || bytes != kRecords * (kLength + 1)) {
      state.SkipWithError("the records did not come back");
      break;
    }
    state.SetIterationTime(seconds);
  }
  resetAll();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (kRecords - 1)));
}
BENCHMARK(BM_RecordHandOut)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
