// What the bzip2 writer's benchmark tools share: a file cut into chunks, medians of timings,
// and the library's one-call packing as the reference.
#pragma once

#include <bzlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <vector>

namespace writerbench {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kKrvcBlock = 1023999;  // the default block of krvc's engine

// CPU time of this thread: unlike wall time it does not grow when other processes take the
// core.
inline double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The file at `path` in consecutive chunks of `chunkSize` bytes (the last one shorter); none
// when it cannot be read, is empty or `chunkSize` is 0. `size` gets the file's size.
inline std::vector<Bytes> readChunks(const char* path, std::size_t chunkSize, std::size_t& size) {
  std::ifstream file(path, std::ios::binary);
  const Bytes data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  size = data.size();
  std::vector<Bytes> chunks;
  if (chunkSize == 0) return chunks;
  for (std::size_t at = 0; at < data.size(); at += chunkSize) {
    const std::size_t end = std::min(data.size(), at + chunkSize);
    chunks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                        data.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return chunks;
}

// Room for the bzip2 stream of `size` bytes, as the library's documentation asks.
inline std::size_t streamRoom(std::size_t size) { return size + size / 100 + 601; }

// The library's stream of `chunk` (work factor 30) in `out`; ends the tool when it fails.
inline void libraryCompress(const Bytes& chunk, int blockSize, Bytes& out) {
  out.resize(streamRoom(chunk.size()));
  auto length = static_cast<unsigned int>(out.size());
  // The library never writes through its source pointer.
  char* const source = const_cast<char*>(reinterpret_cast<const char*>(chunk.data()));
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length, source,
                               static_cast<unsigned int>(chunk.size()), blockSize, 0,
                               30) != BZ_OK) {
    std::fprintf(stderr, "the library failed\n");
    std::exit(2);
  }
  out.resize(length);
}

}  // namespace writerbench
