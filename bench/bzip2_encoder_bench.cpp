// The own bzip2 writer (bzip2::fastCompress) against the library (BZ2_bzBuffToBuffCompress,
// work factor 30) on consecutive chunks of a file.
//
//   bzip2_encoder_bench FILE [ROUNDS] [CHUNK] [BLOCKSIZE]
//     Cuts FILE into chunks of CHUNK bytes (default 1,023,999, krvc's block) and first checks
//     that both give the same bytes for every chunk (a declined chunk counts as the library's).
//     Then times ROUNDS (default 5) rounds, each one pass of the writer and one of the library
//     over all chunks, A B A B, and prints each round's thread CPU seconds, their medians, and
//     the median, least and greatest ratio library / writer. Exits 1 on any difference.
//
// A tool, not a Google Benchmark suite, so that the two passes alternate within one run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bzip2/encoder.h"
#include "writer_bench_support.h"

namespace {

using writerbench::Bytes;
using writerbench::cpuSeconds;
using writerbench::median;

// Compresses one chunk into `out`; returns false when the writer declined it.
bool compressChunk(bool fast, const Bytes& chunk, int blockSize, Bytes& out) {
  if (!fast) {
    writerbench::libraryCompress(chunk, blockSize, out);
    return true;
  }
  out.resize(writerbench::streamRoom(chunk.size()));
  std::size_t length = 0;
  if (bzip2::fastCompress(out, chunk, blockSize, length) != bzip2::FastResult::kDone) {
    return false;
  }
  out.resize(length);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [ROUNDS] [CHUNK] [BLOCKSIZE]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::size_t chunkSize =
      argc > 3 ? std::strtoul(argv[3], nullptr, 10) : writerbench::kKrvcBlock;
  const int blockSize = argc > 4 ? std::atoi(argv[4]) : 9;
  std::size_t size = 0;
  const std::vector<Bytes> chunks = writerbench::readChunks(argv[1], chunkSize, size);
  if (chunks.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }

  Bytes ours;
  Bytes theirs;
  std::size_t declined = 0;
  std::size_t differing = 0;
  std::uint64_t packed = 0;
  for (const Bytes& chunk : chunks) {
    compressChunk(false, chunk, blockSize, theirs);
    packed += theirs.size();
    if (!compressChunk(true, chunk, blockSize, ours)) {
      ++declined;
    } else if (ours != theirs) {
      ++differing;
    }
  }
  std::printf("%s: %zu bytes, %zu chunks, %llu packed bytes, %zu declined, %zu differing\n",
              argv[1], size, chunks.size(), static_cast<unsigned long long>(packed), declined,
              differing);

  std::vector<double> fastTimes;
  std::vector<double> libraryTimes;
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    double seconds[2] = {0, 0};
    for (const bool fast : {true, false}) {
      const double start = cpuSeconds();
      for (const Bytes& chunk : chunks) {
        if (!compressChunk(fast, chunk, blockSize, ours))
          compressChunk(false, chunk, blockSize, ours);
      }
      seconds[fast ? 0 : 1] = cpuSeconds() - start;
    }
    fastTimes.push_back(seconds[0]);
    libraryTimes.push_back(seconds[1]);
    ratios.push_back(seconds[1] / seconds[0]);
    std::printf("round %d: writer %.3f s, library %.3f s, ratio %.3f\n", round + 1, seconds[0],
                seconds[1], ratios.back());
  }
  if (rounds > 0) {
    std::printf("median: writer %.3f s, library %.3f s, ratio %.3f (least %.3f, greatest %.3f)\n",
                median(fastTimes), median(libraryTimes), median(ratios),
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
  }
  return differing == 0 ? 0 : 1;
}
