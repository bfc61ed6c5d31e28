// The vector forms of the filter's sub-block, which the level maps (x86/, arm/) name for the levels
// that have them. window holds the sub-block's 527 history entries widened to doubles, sample i reading
// from entry 15 - i; wide holds 512 doubles for the widened taps. Every form returns
// BlockEnergyFInterleaved of the taps as the sub-block leaves them.
#pragma once
#include <stdint.h>

// The sixteen estimates over taps that stay. With carriedEnergy, wide already holds the widened taps and
// that is their energy; otherwise the taps are widened into wide.
using FixedTapSubBlockForm = double (*)(const int16_t* near, const double* window, const float* taps, double* wide,
                                        const double* carriedEnergy, float* echoEstimate, float* error);

// The sixteen estimates and updates. With wideHoldsTaps, wide already holds the widened taps; otherwise
// they are widened into it. With keepWide, wide follows the taps to the end.
using AdaptingSubBlockForm = double (*)(const int16_t* near, const double* window, const float* x0, float* taps,
                                        double* wide, bool wideHoldsTaps, bool keepWide, float normalisedStep,
                                        float* echoEstimate, float* error);

// AVX2 and FMA (filter_fixed_taps_avx2.cpp, filter_adapting_avx2.cpp).
double FixedTapSubBlockAvx2(const int16_t* near, const double* window, const float* taps, double* wide,
                            const double* carriedEnergy, float* echoEstimate, float* error);
double AdaptingSubBlockAvx2(const int16_t* near, const double* window, const float* x0, float* taps, double* wide,
                            bool wideHoldsTaps, bool keepWide, float normalisedStep, float* echoEstimate, float* error);

// AVX-512 (filter_fixed_taps_avx512.cpp, filter_adapting_avx512.cpp), the arguments and results of the
// AVX2 twins.
double FixedTapSubBlockAvx512(const int16_t* near, const double* window, const float* taps, double* wide,
                              const double* carriedEnergy, float* echoEstimate, float* error);
double AdaptingSubBlockAvx512(const int16_t* near, const double* window, const float* x0, float* taps,
                              double* wide, bool wideHoldsTaps, bool keepWide, float normalisedStep,
                              float* echoEstimate, float* error);
