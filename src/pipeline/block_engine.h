// The block engine: collects offered bytes into blocks, runs each block through the stages
// its Mode selects and hands the packed block out piece by piece; when unpacking it joins
// the pieces, runs the block backwards and hands the unpacked block out whole. It owns the
// run's five buffers.
#pragma once

#include <cstdint>

#include "cli/result_code.h"
#include "crypto/encryption_layer.h"

namespace pipeline {

using cli::ResultCode;

inline constexpr std::int32_t kTakenMarker = -1;     // input length: the offer was taken
inline constexpr std::int32_t kOutputRequest = -1;   // output length passed in: output wanted
inline constexpr std::int32_t kNoOutput = -1;        // output length returned: nothing this time
inline constexpr std::int32_t kEndOfInput = -2;      // input length: no more input will come
inline constexpr std::int32_t kEndOfData = -2;       // output length returned: stream finished

struct EngineBuffers {
  std::uint8_t* puff1 = nullptr;         // blockBufferSize: block collected / block unpacked
  std::uint8_t* puff2 = nullptr;         // packedBufferSize: bzip2 stream next to encryption
  std::uint8_t* puff3 = nullptr;         // cryptBufferSize: packed payload / received pieces
  std::uint8_t* recordBuffer = nullptr;  // recordBufferSize + 16: used by bb_data
  std::uint8_t* headerBuffer = nullptr;  // exactly the header's length, packing only
  std::int32_t headerLength = 0;
};

// The buffer set of the run (all null while it does not exist).
const EngineBuffers& engineBuffers();

// One step of the engine; see the module comment. `direction` '1' packs, '2' unpacks;
// `mode` 'C' compresses only, 'E' encrypts only, anything else does both. inputLength: n > 0
// offers n bytes, -2 ends the input, -1 offers nothing; on return -1 when taken, unchanged
// when not. outputLength: -1 requests output; on return the bytes at `output` (valid until
// the next call), -1 for none yet, -2 at the end of the data. On a non-zero code both lengths
// are left as given, the buffers are released and the key is wiped.
ResultCode blockEngine(char direction, char mode, const std::uint8_t* input,
                       std::int32_t& inputLength, std::uint8_t*& output,
                       std::int32_t& outputLength, const crypto::NormalisedKey& key);

// Creates the buffer set (once per run) and clears the fills and bb_data's pending block.
// headerLength >= 1 also creates the header buffer. Returns 0, or 1 when an allocation failed.
int setupBuffers(std::int32_t headerLength);

// Gives the buffer set back, wipes the key in the container state and clears the engine
// state. Safe to call at any time, any number of times. Returns 0.
int releaseBuffers();

// Pauses `seconds` seconds by the system clock (between seconds - 1 and seconds).
void waitSeconds(std::int32_t seconds);

// For tests and in-process harnesses: releases the buffers and clears every engine field,
// the end-of-input flag included.
void resetEngineForTests();

}  // namespace pipeline
