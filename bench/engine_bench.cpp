// Throughput of the block engine packing and unpacking 64 MB of text-like data in Mode 'C' and
// Mode 'B', next to the bare compression stage on the same blocks, so that the engine's own
// cost (collecting, piece framing, joining, moves) shows as the difference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "container/container_state.h"
#include "job/job.h"
#include "pipeline/block_engine.h"
#include "pipeline/compression_stage.h"
#include "pool/pool.h"
#include "settings/run_settings.h"

namespace {

// The one job whose records the measured calls use.
job::Job& benchJob() {
  // Built on the first call and kept for the whole run, so settings, container and engine state
  // would carry over from one benchmark to the next; prepare() clears those three. The pool is not
  // cleared there and stays with the job.
  static job::Job job;
  return job;
}

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kDataSize = 64U << 20;
constexpr std::size_t kOfferSize = 32768;  // below the default recordBufferSize of 32773
constexpr char kKey[] = "bench-key-1234";

// Deterministic lines of words and numbers, compressing roughly like business text.
const Bytes& textData() {
  static const Bytes data = [] {
    static const char* const kWords[] = {"Kunde", "Meier", "Hauptstrasse", "Rechnung",  "Betrag",
                                         "Konto", "EUR",   "Muenchen",     "Lieferung", "Artikel",
                                         "Menge", "Datum", "Summe",        "Auftrag",   "Nummer"};
    Bytes out;
    out.reserve(kDataSize);
    // The fixed seed makes each run pack the same bytes. The unsigned state wraps modulo 2^32 and
    // the shift keeps its upper half, so next() returns 0 to 65535.
    std::uint32_t state = 12345;
    auto next = [&state] {
      state = state * 1103515245U + 12345U;
      return state >> 16;
    };
    while (out.size() < kDataSize) {
      // Gives 4 to 11 words per line.
      const std::uint32_t words = 4 + next() % 8;
      for (std::uint32_t w = 0; w < words && out.size() < kDataSize; ++w) {
        const char* word = kWords[next() % std::size(kWords)];
        out.insert(out.end(), word, word + std::strlen(word));
        char number[16];
        // With next() at most 65535, the longest text is ";65535;", 7 characters plus the
        // terminator, so it fits and n is the full length.
        const int n = std::snprintf(number, sizeof number, ";%u;", next() % 100000);
        out.insert(out.end(), number, number + n);
      }
      out.push_back('\n');
    }
    // The last word, number and newline can run past kDataSize; cutting them off makes the size
    // exact, which the throughput figures rely on.
    out.resize(kDataSize);
    return out;
  }();
  return data;
}

// Puts the job into the same starting state before each engine run. The key has to be set after
// the container is replaced, since the replacement would discard it.
void prepare(char direction, char mode) {
  benchJob().settings = settings::RunSettings{};
  benchJob().container = container::ContainerState{};
  benchJob().engine.reset();
  auto& state = benchJob().container;
  state.direction = static_cast<container::EngineDirection>(direction);
  state.mode = container::modeOf(mode);
  state.outputPieceSize = 2028;
  container::setNormalisedKey(benchJob().container, kKey, std::strlen(kKey));
  state.writtenVersion = container::makeVersion(1, 0, 4);
  state.readVersion = container::makeVersion(1, 0, 4);
}

// Drives the engine over `input` in offers of `slice` bytes; returns the bytes handed out.
Bytes runEngine(char direction, char mode, const Bytes& input, std::size_t slice) {
  prepare(direction, mode);
  Bytes out;
  std::size_t at = 0;
  for (;;) {
    // Once the input is used up, further calls pass a null pointer and kEndOfInput until the
    // engine answers kEndOfData. For 70000 bytes in slices of 32768 the offers are 32768, 32768
    // and 4464 bytes, then end of input.
    const bool more = at < input.size();
    const std::size_t n = more ? std::min(slice, input.size() - at) : 0;
    std::int32_t inputLength = more ? static_cast<std::int32_t>(n) : pipeline::kEndOfInput;
    std::uint8_t* output = nullptr;
    // inputLength and outputLength carry a request in and the engine's answer out, so both are set
    // afresh for each call.
    std::int32_t outputLength = pipeline::kOutputRequest;
    if (benchJob().engine.blockEngine(static_cast<container::EngineDirection>(direction),
                                      container::modeOf(mode), more ? input.data() + at : nullptr,
                                      inputLength, output, outputLength,
                                      benchJob().container.key) != result::ResultCode::kOk) {
      // A failure gives an empty result, which the callers recognise by its size or by comparing
      // it with the text.
      out.clear();
      return out;
    }
    if (outputLength == pipeline::kEndOfData) return out;
    if (outputLength > 0) out.insert(out.end(), output, output + outputLength);
    // The position moves only when the engine reports the offer as taken; otherwise the next call
    // offers the same slice again.
    if (more && inputLength == pipeline::kTakenMarker) at += n;
  }
}

const Bytes& packedData(char mode) {
  // The first call packs for both modes, whichever is asked for. BM_EngineUnpack calls this ahead
  // of its loop, so packing is not timed there.
  static const Bytes packedC = runEngine('1', 'C', textData(), kOfferSize);
  static const Bytes packedB = runEngine('1', 'B', textData(), kOfferSize);
  return mode == 'C' ? packedC : packedB;
}

void BM_EnginePack(benchmark::State& state, char mode) {
  // Fetched before the loop so that generating the text is not timed.
  const Bytes& data = textData();
  std::size_t packedSize = 0;
  for ([[maybe_unused]] auto _ : state) {
    const Bytes packed = runEngine('1', mode, data, kOfferSize);
    packedSize = packed.size();
    benchmark::DoNotOptimize(packed.data());
  }
  if (packedSize == 0) state.SkipWithError("packing failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["packed_MB"] = static_cast<double>(packedSize) / (1 << 20);
}

void BM_EngineUnpack(benchmark::State& state, char mode) {
  const Bytes& packed = packedData(mode);
  bool same = false;
  for ([[maybe_unused]] auto _ : state) {
    const Bytes unpacked = runEngine('2', mode, packed, kOfferSize);
    // The comparison is inside the timed loop and counts towards the unpack time; the flag keeps
    // the outcome of the last iteration.
    same = unpacked == textData();
  }
  if (!same) state.SkipWithError("unpacking did not give the data back");
  // Counts unpacked bytes, as packing does, so both directions can be compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * textData().size()));
}

// The blocks the engine forms from offers of kOfferSize bytes with the default block buffer.
std::vector<std::span<const std::uint8_t>> engineBlocks() {
  const Bytes& data = textData();
  // A block stays at least one byte short of the buffer. With a buffer of 100000 bytes, 99999 /
  // 32768 gives 3 offers, a block of 98304. The buffer must be larger than kOfferSize, or
  // blockSize would be 0 and the loop below would not advance.
  const std::size_t offersPerBlock = (settings::kSizeSets[3].blockBufferSize - 1) / kOfferSize;
  const std::size_t blockSize = offersPerBlock * kOfferSize;
  std::vector<std::span<const std::uint8_t>> blocks;
  for (std::size_t at = 0; at < data.size(); at += blockSize) {
    // The spans point into the static text and stay valid; the last one may be shorter.
    blocks.emplace_back(data.data() + at, std::min(blockSize, data.size() - at));
  }
  return blocks;
}

void BM_CompressStage(benchmark::State& state) {
  benchJob().settings = settings::RunSettings{};
  const auto blocks = engineBlocks();
  // One output buffer serves all blocks, which keeps allocation out of the timing.
  Bytes room(benchJob().settings.cryptBufferSize);
  for ([[maybe_unused]] auto _ : state) {
    for (const auto& block : blocks) {
      std::int32_t length = 0;
      if (pipeline::compressStage(benchJob().settings, benchJob().pool, room, block, length) !=
          result::ResultCode::kOk) {
        state.SkipWithError("compressStage failed");
      }
      benchmark::DoNotOptimize(length);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * textData().size()));
}

void BM_ExtractStage(benchmark::State& state) {
  benchJob().settings = settings::RunSettings{};
  std::vector<Bytes> streams;
  Bytes room(benchJob().settings.cryptBufferSize);
  for (const auto& block : engineBlocks()) {
    std::int32_t length = 0;
    if (pipeline::compressStage(benchJob().settings, benchJob().pool, room, block, length) !=
        result::ResultCode::kOk) {
      state.SkipWithError("compressStage failed");
      return;
    }
    // Copies just the compressed length, because the next block overwrites room.
    streams.emplace_back(room.begin(), room.begin() + length);
  }
  Bytes out(benchJob().settings.blockBufferSize);
  for ([[maybe_unused]] auto _ : state) {
    for (const auto& stream : streams) {
      std::int32_t length = 0;
      if (pipeline::extractStage(benchJob().settings, benchJob().pool, out, stream, length) !=
          result::ResultCode::kOk) {
        state.SkipWithError("extractStage failed");
      }
      benchmark::DoNotOptimize(length);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * textData().size()));
}

BENCHMARK_CAPTURE(BM_EnginePack, ModeC, 'C')->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EnginePack, ModeB, 'B')->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineUnpack, ModeC, 'C')->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineUnpack, ModeB, 'B')->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressStage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractStage)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
