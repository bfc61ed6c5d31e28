// The two forms of the filter's sub-block with AVX2 and FMA (filter_fixed_taps_avx2.cpp,
// filter_adapting_avx2.cpp), called by the dispatch only at the Avx2Fma level. window holds the
// sub-block's 527 history entries widened to doubles, sample i reading from entry 15 - i; wide holds 512
// doubles for the widened taps. Both return BlockEnergyFInterleaved of the taps as the sub-block leaves
// them.
#pragma once
#include <stdint.h>

// The sixteen estimates over taps that stay. With carriedEnergy, wide already holds the widened taps and
// that is their energy; otherwise the taps are widened into wide.
double FixedTapSubBlockAvx2(const int16_t* near, const double* window, const float* taps, double* wide,
                            const double* carriedEnergy, float* echoEstimate, float* error);

// The sixteen estimates and updates. With wideHoldsTaps, wide already holds the widened taps; otherwise
// they are widened into it. With keepWide, wide follows the taps to the end.
double AdaptingSubBlockAvx2(const int16_t* near, const double* window, const float* x0, float* taps, double* wide,
                            bool wideHoldsTaps, bool keepWide, float normalisedStep, float* echoEstimate, float* error);
