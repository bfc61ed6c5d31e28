#pragma once

namespace bench {
float LaneSevenFusedChain(float q, const float* x, const float* w, int groups);
float LaneSevenReferenceChain(float q, const float* x, const float* w, int groups);
}  // namespace bench
