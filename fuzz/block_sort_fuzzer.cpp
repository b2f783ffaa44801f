// The writer's block sort against libdivsufsort: for the same text, bzip2::sortedColumn must
// give exactly divbwt's last column and row, and bzip2::suffixOrder exactly divsufsort's
// suffix array.
//
// Parameter byte [0]: bit 7 reads bytes [1] and [2] as a length L = 16 * ([1] * 256 + [2])
// (at most the writer's largest block, 1,000,000) and repeats the rest of the input to L
// bytes: periodic and near-periodic texts (change a byte with bit 6: the byte at [3] * L / 256
// is raised by one), the sort's hard cases, in a few bytes. Else the rest is the text itself.
#include <divsufsort.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bzip2/block_sort.h"
#include "fuzz_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxBlock = 1000000;

Bytes buildText(fuzzsupport::ByteReader& in) {
  const std::uint8_t setup = in.take();
  if ((setup & 0x80U) == 0) return {in.data, in.data + in.size};
  const std::size_t high = in.take();
  const std::size_t length = std::min(kMaxBlock, 16 * (high * 256 + in.take()));
  const std::size_t changed = in.take() * length / 256;
  Bytes text(length, 'a');
  if (in.size != 0) {
    for (std::size_t i = 0; i < length; ++i) text[i] = in.data[i % in.size];
  }
  if ((setup & 0x40U) != 0 && changed < length) ++text[changed];
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxBlock) return 0;
  fuzzsupport::ByteReader in{data, size};
  const Bytes text = buildText(in);
  const auto n = static_cast<std::int32_t>(text.size());

  // One spare byte or entry everywhere: the library takes no null pointer, even for n = 0.
  std::vector<std::int32_t> theirs(text.size() + 1);
  std::vector<std::int32_t> ours(text.size() + 1);
  Bytes theirColumn = text;
  Bytes ourColumn = text;
  theirColumn.reserve(text.size() + 1);
  ourColumn.reserve(text.size() + 1);
  const std::int32_t theirRow = divbwt(theirColumn.data(), theirColumn.data(), theirs.data(), n);
  const std::int32_t ourRow = bzip2::sortedColumn(ourColumn.data(), ours.data(), n);
  fuzzsupport::check(ourRow == theirRow, "the row of suffix 0 differs from divbwt's", ourRow);
  fuzzsupport::check(ourColumn == theirColumn, "the last column differs from divbwt's", n);

  Bytes source = text;
  source.reserve(text.size() + 1);
  const int theirResult = divsufsort(source.data(), theirs.data(), n);
  const int ourResult = bzip2::suffixOrder(source.data(), ours.data(), n);
  fuzzsupport::check(ourResult == theirResult, "the result differs from divsufsort's", ourResult);
  fuzzsupport::check(std::equal(theirs.begin(), theirs.begin() + n, ours.begin()),
                     "the suffix array differs from divsufsort's", n);
  return 0;
}
