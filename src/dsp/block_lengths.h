// The lengths every stage of the core works in: a block of 80 samples (10 ms at 8000 Hz, half a
// frame at 16000 Hz) in five sub-blocks of 16.
#pragma once
#include <stdint.h>

constexpr int32_t kBlockLength = 80;
constexpr int32_t kSubBlockLength = 16;
constexpr int32_t kSubBlocksPerBlock = 5;
