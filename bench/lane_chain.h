/*
 * Dependent float chains for timing, each returning the value the next call starts from.
 */
#pragma once

namespace bench {
float LaneSevenFusedChain(float q, const float* x, const float* w, int groups);
float LaneSevenReferenceChain(float q, const float* x, const float* w, int groups);
float LaneSevenChainAndTail(float g, const float* x, const float* w, const double* lanes, int groups);
}  // namespace bench
