// The two forms of the filter's sub-block with AVX-512 (filter_fixed_taps_avx512.cpp,
// filter_adapting_avx512.cpp), called by the dispatch only at the Avx512 level, with the arguments and
// results of their AVX2 twins.
#pragma once
#include <stdint.h>

double AdaptingSubBlockAvx512(const int16_t* near, const double* window, const float* x0, float* taps,
                              double* wide, bool wideHoldsTaps, bool keepWide, float normalisedStep,
                              float* echoEstimate, float* error);

double FixedTapSubBlockAvx512(const int16_t* near, const double* window, const float* taps, double* wide,
                              const double* carriedEnergy, float* echoEstimate, float* error);
