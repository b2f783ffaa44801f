// bb_data, the data interface between the job driver and the block engine: frames records
// with big-endian length prefixes when packing and hands them out one by one when unpacking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/byte_order.h"
#include "pipeline/block_engine.h"
#include "result/result_code.h"

namespace container {

using result::ResultCode;

// Offers `inputLength` bytes at `input` (or -2 at the end of the input) and asks for output
// (`outputLength` = -1 on entry). See the block engine for the meaning of the lengths.
// Unpacking hands out one record item per call at `output`, valid until the next call.
ResultCode bb_data(pipeline::BlockEngine& engine, const std::uint8_t* input,
                   std::int32_t& inputLength, std::uint8_t*& output, std::int32_t& outputLength);

// A decompressed block is a gapless chain of framed records that ends exactly at the block's
// end. Checked whole before the first record is handed out, so that nothing of a broken
// block reaches the output and every later prefix read stays inside the block.
bool recordChainIsWhole(std::span<const std::uint8_t> block);

// Length prefix of a framed record: its length plus these 4 bytes, big-endian.
inline constexpr std::uint32_t kRecordPrefixSize = 4;

// Reads the prefix of the record at `offset` into `prefix`; false unless the record, prefix
// and all, lies inside the block. Inline: unpacking calls it once per record.
inline bool recordFitsAt(std::span<const std::uint8_t> block, std::size_t offset,
                         std::uint32_t& prefix) {
  const std::size_t left = block.size() - offset;
  if (left < kRecordPrefixSize) return false;
  prefix = common::loadBe32(block.data() + offset);
  return prefix >= kRecordPrefixSize && prefix <= left;
}

}  // namespace container
