// A bzip2 stream writer adapted from libbzip2 1.0.8 (see LICENSES/libbzip2.txt) whose output
// is byte for byte the stream that libbzip2 writes for the same input and block size, with a
// faster block sort: a suffix sort of the block's minimal rotation instead of the library's
// rotation sort. It handles the blocks whose rotations are all distinct, whose sorted order is
// unique; a periodic block, where the order of equal rotations is the library's own choice, is
// left to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pool/pool.h"

namespace bzip2 {

enum class FastResult : std::uint8_t {
  kDone,      // output[0..length) holds the complete stream
  kDeclined,  // not handled here; the library must write the stream
};

// Writes the bzip2 stream of `input` with blocks of blockSize100k * 100,000 bytes (1..9) into
// `output` and sets `length`. Declines a periodic block, too little output room, a block size
// outside 1..9 and a failed allocation; then `length` is untouched and `output` may hold any
// bytes. Never writes outside `output`. Working memory comes from the allocation pool and
// goes back to it before the call returns: two blocks of 4 bytes per block byte, of the sizes
// the library takes for its own arrays (so that it reuses them after a decline), plus the
// suffix sort's own 257 KB while it runs; at block size 9 about 7.46 MB, where the library
// takes 7.52 MB.
FastResult fastCompress(pool::Pool& pool, std::span<std::uint8_t> output,
                        std::span<const std::uint8_t> input, int blockSize100k,
                        std::size_t& length);
// The same with a pool of its own for the one call.
FastResult fastCompress(std::span<std::uint8_t> output, std::span<const std::uint8_t> input,
                        int blockSize100k, std::size_t& length);

}  // namespace bzip2
