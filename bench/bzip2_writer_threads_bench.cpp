// How much slower the own bzip2 writer (with the library beside it for comparison) packs when
// THREADS of it run together, as krvc's block workers do, than when one runs alone: the cost of
// the shared cache, memory and the machine's other load under the block sort.
//
//   bzip2_writer_threads_bench FILE [ROUNDS] [THREADS] [CHUNK]
//     Cuts FILE into chunks of CHUNK bytes (default 1,023,999, krvc's block). A pass packs every
//     chunk on each of its threads, each with a pool of its own that lives for the whole run,
//     as a worker's does. Each of ROUNDS rounds (default 5) runs four passes, A B A B by kind:
//     the writer on one thread, the writer on THREADS threads (default 4), then the same two
//     with the library (BZ2_bzBuffToBuffCompress, work factor 30). It prints each round's wall
//     seconds and, per kind, the median, least and greatest slowdown: the wall time of THREADS
//     threads over that of one (1.000 when running together costs nothing). Pin it with taskset
//     to THREADS CPUs. Exits 1 when a thread packs other bytes than the first.
//
// A tool, not a Google Benchmark suite, so that the passes alternate within one run.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bzip2/encoder.h"
#include "pool/pool.h"
#include "writer_bench_support.h"

namespace {

using writerbench::Bytes;
using writerbench::median;

struct Worker {
  pool::Pool pool;
  Bytes out;
  std::uint64_t checksum = 0;  // of the packed bytes, so that the threads can be compared
};

// Packs every chunk once with the writer (the library where it declines) or the library alone.
void packAll(Worker& worker, const std::vector<Bytes>& chunks, bool library) {
  std::uint64_t sum = 0;
  for (const Bytes& chunk : chunks) {
    std::size_t length = 0;
    worker.out.resize(writerbench::streamRoom(chunk.size()));
    if (!library && bzip2::fastCompress(worker.pool, worker.out, chunk, 9, length) ==
                        bzip2::FastResult::kDone) {
      worker.out.resize(length);
    } else {
      writerbench::libraryCompress(chunk, 9, worker.out);
      length = worker.out.size();
    }
    for (std::size_t i = 0; i < length; i += 64) sum = sum * 31 + worker.out[i];
    sum = sum * 31 + length;
  }
  worker.checksum = sum;
}

// Wall seconds of one pass on the first `threads` workers; false in `same` when they differ.
double runPass(std::vector<Worker>& workers, std::size_t threads, const std::vector<Bytes>& chunks,
               bool library, bool& same) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> running;
  running.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    Worker& worker = workers[t];
    running.emplace_back([&worker, &chunks, library] { packAll(worker, chunks, library); });
  }
  for (std::thread& thread : running) thread.join();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (std::size_t t = 1; t < threads; ++t) {
    same = same && workers[t].checksum == workers[0].checksum;
  }
  return wall;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [ROUNDS] [THREADS] [CHUNK]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int threadCount = argc > 3 ? std::atoi(argv[3]) : 4;
  const std::size_t chunkSize =
      argc > 4 ? std::strtoul(argv[4], nullptr, 10) : writerbench::kKrvcBlock;
  std::size_t size = 0;
  const std::vector<Bytes> chunks = writerbench::readChunks(argv[1], chunkSize, size);
  if (chunks.empty() || threadCount < 1 || threadCount > 64) {
    std::fprintf(stderr, "cannot read %s, or bad arguments\n", argv[1]);
    return 2;
  }
  const auto threads = static_cast<std::size_t>(threadCount);
  std::vector<Worker> workers(threads);
  bool same = true;
  // One untimed pass of each kind, so that every pool holds its arrays.
  for (const bool library : {false, true}) (void)runPass(workers, threads, chunks, library, same);
  std::printf("%s: %zu bytes, %zu chunks, %d threads, %s\n", argv[1], size, chunks.size(),
              threadCount, same ? "same bytes on every thread" : "THREADS DIFFER");

  std::vector<double> slowdown[2];
  for (int round = 0; round < rounds; ++round) {
    double wall[2][2] = {};
    for (const bool library : {false, true}) {
      wall[library][0] = runPass(workers, 1, chunks, library, same);
      wall[library][1] = runPass(workers, threads, chunks, library, same);
      slowdown[library].push_back(wall[library][1] / wall[library][0]);
    }
    std::printf(
        "round %d: writer %.3f s alone, %.3f s together (%.3f); library %.3f s alone, "
        "%.3f s together (%.3f)\n",
        round + 1, wall[0][0], wall[0][1], slowdown[0].back(), wall[1][0], wall[1][1],
        slowdown[1].back());
  }
  if (rounds > 0) {
    for (const bool library : {false, true}) {
      const std::vector<double>& s = slowdown[library];
      std::printf("%s: %d together over one alone, median %.3f (least %.3f, greatest %.3f)\n",
                  library ? "library" : "writer ", threadCount, median(s),
                  *std::min_element(s.begin(), s.end()), *std::max_element(s.begin(), s.end()));
    }
  }
  return same ? 0 : 1;
}
