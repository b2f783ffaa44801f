// The own bzip2 decoder against libbzip2 on the blocks krvc makes: consecutive 1,023,999-byte
// chunks of a file, each compressed alone at block size 9. Checks that both give every chunk
// back exactly, then times each chunk in alternation (library, own, library, own, ...) and
// prints the sums of the per-chunk medians, their ratio and the range of the per-round ratios.
//   bzip2_decode_bench <file> [max bytes, default all] [rounds, default 7]
// Pin it to one CPU for stable figures: taskset -c 6 build-bench/bzip2_decode_bench <file>
#include <bzlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "bzip2/decoder.h"
#include "job/job.h"
#include "platform/platform.h"
#include "pool/pool.h"

namespace {

// The one job whose records the measured calls use.
job::Job& benchJob() {
  static job::Job job;
  return job;
}

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kChunk = 1023999;

// On the huge pages that the compression stage gives it.
bool ownExtract(std::span<std::uint8_t> out, std::span<const std::uint8_t> stream,
                std::size_t& length) {
  const bzip2::HugePages hugePages{platform::current().adviseHugePages, platform::kHugePageSize};
  return bzip2::fastExtract(out, stream, length, hugePages) == bzip2::DecodeResult::kDone;
}

void* poolAllocate(void* /*opaque*/, int items, int size) {
  return pool::poolAlloc(benchJob().pool,
                         static_cast<std::int32_t>(static_cast<std::int64_t>(items) * size));
}
void poolRelease(void* /*opaque*/, void* address) { pool::poolFree(benchJob().pool, address); }

// The library as the stage calls it: one BZ2_bzDecompress over the whole stream, pool memory.
bool libraryExtract(Bytes& out, const Bytes& stream, std::size_t& length) {
  bz_stream s{};
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(stream.data()));
  s.avail_in = static_cast<unsigned int>(stream.size());
  s.next_out = reinterpret_cast<char*>(out.data());
  s.avail_out = static_cast<unsigned int>(out.size());
  s.bzalloc = poolAllocate;
  s.bzfree = poolRelease;
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return false;
  const int rc = BZ2_bzDecompress(&s);
  length = out.size() - s.avail_out;
  static_cast<void>(BZ2_bzDecompressEnd(&s));
  return rc == BZ_STREAM_END;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file> [max bytes] [rounds]\n", argv[0]);
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  Bytes data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (argc > 2) data.resize(std::min<std::size_t>(data.size(), std::stoull(argv[2])));
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 7;

  std::vector<Bytes> streams;
  for (std::size_t at = 0; at < data.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, data.size() - at);
    Bytes stream(n + n / 100 + 601);
    auto length = static_cast<unsigned int>(stream.size());
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(stream.data()), &length,
                                 reinterpret_cast<char*>(data.data() + at),
                                 static_cast<unsigned int>(n), 9, 0, 0) != BZ_OK) {
      std::fprintf(stderr, "compression failed\n");
      return 1;
    }
    stream.resize(length);
    streams.push_back(std::move(stream));
  }

  Bytes out(kChunk);
  std::size_t compressed = 0;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    compressed += streams[i].size();
    const std::size_t n = std::min(kChunk, data.size() - i * kChunk);
    const std::span<const std::uint8_t> original(data.data() + i * kChunk, n);
    std::size_t length = 0;
    if (!libraryExtract(out, streams[i], length) || length != n ||
        !std::equal(original.begin(), original.end(), out.begin())) {
      std::fprintf(stderr, "chunk %zu: the library does not give it back\n", i);
      return 1;
    }
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    length = 0;
    if (!ownExtract(out, streams[i], length) || length != n ||
        !std::equal(original.begin(), original.end(), out.begin())) {
      std::fprintf(stderr, "chunk %zu: the own decoder does not give it back\n", i);
      return 1;
    }
  }
  std::printf("%zu chunks, %zu bytes, %zu compressed: identical output from both\n", streams.size(),
              data.size(), compressed);

  // Alternates per chunk (library, own, library, own, ...) so that both see the same state of
  // a shared machine; a round is one pass over all chunks.
  std::vector<double> library(static_cast<std::size_t>(rounds), 0.0);
  std::vector<double> own(static_cast<std::size_t>(rounds), 0.0);
  double libraryMedians = 0;
  double ownMedians = 0;
  for (const Bytes& stream : streams) {
    std::vector<double> times[2];
    for (int r = 0; r < rounds; ++r) {
      for (int which = 0; which < 2; ++which) {
        std::size_t length = 0;
        const auto start = std::chrono::steady_clock::now();
        const bool ok =
            which == 0 ? libraryExtract(out, stream, length) : ownExtract(out, stream, length);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!ok) return 1;
        times[which].push_back(took.count());
        (which == 0 ? library : own)[static_cast<std::size_t>(r)] += took.count();
      }
    }
    libraryMedians += median(times[0]);
    ownMedians += median(times[1]);
  }
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    const auto i = static_cast<std::size_t>(r);
    ratios.push_back(library[i] / own[i]);
    std::printf("round %d: library %.3f s, own %.3f s, ratio %.3f\n", r + 1, library[i], own[i],
                ratios.back());
  }
  const double mb = static_cast<double>(data.size()) / 1e6;
  std::printf("sum of per-chunk medians: library %.3f s (%.1f MB/s), own %.3f s (%.1f MB/s)\n",
              libraryMedians, mb / libraryMedians, ownMedians, mb / ownMedians);
  std::printf("ratio %.3f; per-round ratios %.3f .. %.3f, median %.3f\n",
              libraryMedians / ownMedians, *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()), median(ratios));
  return 0;
}
