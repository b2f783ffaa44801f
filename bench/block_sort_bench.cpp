// The writer's block sort (bzip2::sortedColumn) against libdivsufsort's divbwt on saved blocks.
//
//   block_sort_bench [--rounds R] [--generated] DIR...
//     --generated first times the repetitive worst cases of 1,000,000 bytes (one byte, periods,
//     a Fibonacci word, 100 KB repeated, random bytes), 3 rounds each, medians, checked equal.
//     Reads every *.blk file of each DIR (blocks as the writer hands them to the sort) and
//     first checks that both give the same last column and row for every block, and the same
//     suffix array (suffixOrder against divsufsort); exits 1 on any difference. Then times R
//     rounds (default 7, at least 7), each one pass of the library and one of ours over all
//     blocks of the DIR, A B A B, and prints the medians of the thread CPU seconds, the ratio
//     ours / library, and our time by phase.
//
// A tool, not a Google Benchmark suite, so that the two passes alternate within one run.
#include <divsufsort.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bzip2/block_sort.h"
#include "writer_bench_support.h"

namespace {

using writerbench::Bytes;
using writerbench::cpuSeconds;
using writerbench::median;

std::vector<Bytes> readBlocks(const std::string& dir) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".blk") paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<Bytes> blocks;
  for (const auto& path : paths) {
    std::ifstream file(path, std::ios::binary);
    blocks.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  return blocks;
}

// Both sorts on every block; false (after saying where) on the first difference.
bool sameOutputs(const std::vector<Bytes>& blocks, std::vector<std::int32_t>& work,
                 const bzip2::SortRoom& room) {
  std::vector<std::int32_t> theirs;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const Bytes& block = blocks[b];
    const auto n = static_cast<std::int32_t>(block.size());
    Bytes a = block;
    Bytes o = block;
    theirs.resize(block.size() + 1);
    const std::int32_t rowA = divbwt(a.data(), a.data(), theirs.data(), n);
    const std::int32_t rowO = bzip2::sortedColumn(o.data(), work.data(), n, room);
    if (rowA != rowO || a != o) {
      std::fprintf(stderr, "DIFFERENT last column on block %zu (rows %d, %d)\n", b, rowA, rowO);
      return false;
    }
    divsufsort(block.data(), theirs.data(), n);
    bzip2::suffixOrder(block.data(), work.data(), n, room);
    if (!std::equal(theirs.begin(), theirs.begin() + n, work.begin())) {
      std::fprintf(stderr, "DIFFERENT suffix array on block %zu\n", b);
      return false;
    }
  }
  return true;
}

// One pass over all blocks; returns its thread CPU seconds.
double pass(bool ours, const std::vector<Bytes>& blocks, Bytes& copy,
            std::vector<std::int32_t>& work, const bzip2::SortRoom& room,
            bzip2::SortPhases* phases) {
  double total = 0;
  for (const Bytes& block : blocks) {
    std::memcpy(copy.data(), block.data(), block.size());
    const auto n = static_cast<std::int32_t>(block.size());
    const double start = cpuSeconds();
    if (ours) {
      bzip2::sortedColumn(copy.data(), work.data(), n, room, phases);
    } else {
      divbwt(copy.data(), copy.data(), work.data(), n);
    }
    total += cpuSeconds() - start;
  }
  return total;
}

Bytes repeated(const Bytes& unit, std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = unit[i % unit.size()];
  return out;
}

Bytes randomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

// The inputs where a suffix sort may go quadratic, timed against the library.
bool timeGenerated() {
  constexpr std::size_t kSize = 1000000;
  std::vector<std::pair<std::string, Bytes>> cases;
  cases.emplace_back("one byte", Bytes(kSize, 'a'));
  for (const std::size_t period : {2, 3, 10, 100, 1000}) {
    cases.emplace_back("period " + std::to_string(period),
                       repeated(randomBytes(period, static_cast<std::uint32_t>(period)), kSize));
  }
  std::string a = "b";
  std::string b = "a";
  while (b.size() < kSize) {
    std::string next = b + a;
    a = std::move(b);
    b = std::move(next);
  }
  cases.emplace_back("fibonacci", Bytes(b.begin(), b.begin() + kSize));
  cases.emplace_back("100 KB repeated", repeated(randomBytes(100000, 5), kSize));
  Bytes nearPeriodic = repeated({0, 2}, kSize);
  ++nearPeriodic[kSize / 8];
  cases.emplace_back("period 2, one byte off", nearPeriodic);
  cases.emplace_back("random bytes", randomBytes(kSize, 1));
  std::vector<std::int32_t> work(kSize);
  std::vector<std::int32_t> scratch(bzip2::sortScratchEntries(static_cast<std::int32_t>(kSize)));
  for (const auto& [name, text] : cases) {
    std::vector<double> library;
    std::vector<double> ours;
    for (int r = 0; r < 3; ++r) {
      Bytes theirs = text;
      double start = cpuSeconds();
      divbwt(theirs.data(), theirs.data(), work.data(), static_cast<std::int32_t>(kSize));
      library.push_back(cpuSeconds() - start);
      Bytes mine = text;
      start = cpuSeconds();
      bzip2::sortedColumn(
          mine.data(), work.data(), static_cast<std::int32_t>(kSize),
          bzip2::SortRoom::within(scratch.data(), static_cast<std::int32_t>(kSize)));
      ours.push_back(cpuSeconds() - start);
      if (mine != theirs) {
        std::fprintf(stderr, "DIFFERENT last column on %s\n", name.c_str());
        return false;
      }
    }
    std::printf("%-24s divbwt %.4f s  ours %.4f s  ours/library %.2f\n", name.c_str(),
                median(library), median(ours), median(ours) / median(library));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  std::vector<std::string> dirs;
  bool generated = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--generated") == 0) {
      generated = true;
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(7, std::atoi(argv[++i]));
    } else {
      dirs.emplace_back(argv[i]);
    }
  }
  if (dirs.empty() && !generated) {
    std::fprintf(stderr, "usage: block_sort_bench [--rounds R] [--generated] DIR...\n");
    return 2;
  }
  if (generated && !timeGenerated()) return 1;
  for (const std::string& dir : dirs) {
    const std::vector<Bytes> blocks = readBlocks(dir);
    std::size_t largest = 1;
    std::size_t bytes = 0;
    for (const Bytes& block : blocks) {
      largest = std::max(largest, block.size());
      bytes += block.size();
    }
    std::vector<std::int32_t> work(largest);
    std::vector<std::int32_t> scratch(
        bzip2::sortScratchEntries(static_cast<std::int32_t>(largest)));
    // Sized for the largest block, as the writer sizes it for its greatest block.
    const bzip2::SortRoom room =
        bzip2::SortRoom::within(scratch.data(), static_cast<std::int32_t>(largest));
    Bytes copy(largest);
    if (!sameOutputs(blocks, work, room)) return 1;
    std::vector<double> library;
    std::vector<double> ours;
    std::vector<double> ratio;
    std::vector<bzip2::SortPhases> phases(static_cast<std::size_t>(rounds));
    for (int r = 0; r < rounds; ++r) {
      library.push_back(pass(false, blocks, copy, work, room, nullptr));
      ours.push_back(pass(true, blocks, copy, work, room, &phases[static_cast<std::size_t>(r)]));
      ratio.push_back(ours.back() / library.back());
    }
    std::vector<double> classify;
    std::vector<double> sort;
    std::vector<double> induce;
    for (const auto& p : phases) {
      classify.push_back(p.classify);
      sort.push_back(p.sort);
      induce.push_back(p.induce);
    }
    std::printf("%s: %zu blocks, %zu bytes, %d rounds\n", dir.c_str(), blocks.size(), bytes,
                rounds);
    std::printf("  divbwt %.4f s  ours %.4f s  ours/library median %.3f (least %.3f, most %.3f)\n",
                median(library), median(ours), median(ratio),
                *std::min_element(ratio.begin(), ratio.end()),
                *std::max_element(ratio.begin(), ratio.end()));
    std::printf("  ours by phase: classify %.4f s  S* sort %.4f s  induce %.4f s\n",
                median(classify), median(sort), median(induce));
  }
  return 0;
}
