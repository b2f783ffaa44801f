// The compression stage: one block compressed into one complete bzip2 stream and back,
// with the library's working memory taken from the allocation pool.
#pragma once

#include <cstdint>
#include <span>

#include "pool/pool.h"
#include "result/result_code.h"
#include "settings/run_settings.h"

namespace pipeline {

using result::ResultCode;

// Compresses `input` into `output` (its size is the capacity) with the bzip2 parameters of
// the run settings. On success stores the stream's length in `outputLength` and returns kOk;
// otherwise returns the library's code unchanged (-8 when the stream does not fit) and
// leaves `outputLength` untouched.
ResultCode compressStage(const settings::RunSettings& settings, pool::Pool& pool,
                         std::span<std::uint8_t> output, std::span<const std::uint8_t> input,
                         std::int32_t& outputLength);

// Decompresses one complete bzip2 stream; codes as compressStage (-4 damaged data, -5 no
// stream header, -7 stream cut short, -8 output too small).
ResultCode extractStage(const settings::RunSettings& settings, pool::Pool& pool,
                        std::span<std::uint8_t> output, std::span<const std::uint8_t> input,
                        std::int32_t& outputLength);

}  // namespace pipeline
