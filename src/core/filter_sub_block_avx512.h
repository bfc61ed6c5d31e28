// The adapting sub-block with AVX-512 (filter_adapting_avx512.cpp), called by the dispatch only at the
// Avx512 level, with the arguments and result of AdaptingSubBlockAvx2.
#pragma once
#include <stdint.h>

double AdaptingSubBlockAvx512(const int16_t* near, const double* window, const float* x0, float* taps,
                              double* wide, bool wideHoldsTaps, bool keepWide, float normalisedStep,
                              float* echoEstimate, float* error);
