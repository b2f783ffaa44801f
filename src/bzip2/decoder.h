// A fast decoder of one bzip2 stream, adapted from libbzip2 1.0.8 (see LICENSES/libbzip2.txt),
// tried before the library when unpacking. It accepts only what libbzip2 accepts and then gives
// exactly its output; anything else it declines, and the caller runs the library, whose result
// code is the authoritative one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pool/pool.h"

namespace bzip2 {

enum class DecodeResult : std::uint8_t {
  kDone,      // output[0..length) holds the whole stream's data
  kDeclined,  // damaged, cut short, randomised, too little room or no memory: ask the library
};

// How the decoder may ask the system for huge pages under its working memory, from the caller's
// platform layer: with a `pageSize`, large working memory is aligned to it, and `advise`, if
// set, gets its whole pages. Without a `pageSize` the memory is neither aligned nor advised.
struct HugePages {
  void (*advise)(void* address, std::size_t bytes) = nullptr;
  std::size_t pageSize = 0;
};

// Decodes the stream at the front of `input` (bytes after its end are ignored). On kDone sets
// `length`; on kDeclined leaves it alone, though `output` may have been written.
//
// Working memory, from the allocation pool and given back before returning: 5 bytes per block
// byte of the stream's block size (the backward mapping at 4 bytes, the block's bytes at 1)
// plus about 35 KB of tables, so 4.5 MB for block size 9, and one huge page more to align them.
// Safe to call from several threads at once.
DecodeResult fastExtract(pool::Pool& pool, std::span<std::uint8_t> output,
                         std::span<const std::uint8_t> input, std::size_t& length,
                         HugePages hugePages = {});
// The same with a pool of its own for the one call.
DecodeResult fastExtract(std::span<std::uint8_t> output, std::span<const std::uint8_t> input,
                         std::size_t& length, HugePages hugePages = {});

}  // namespace bzip2
