// The forms of the filter's kernels beside the plain ones (filter_kernels.h), which the level maps
// (x86/, arm/) name for the levels that have them; each gives the plain form's bits.
#pragma once
#include <stdint.h>

// The single-sample kernels: the plain update and estimate in one call, and the vector forms.
double FilterUpdateDotScalar(float g, int32_t n, const float* x, float* w, const float* xNext);
double FilterDotSse2(int32_t n, const float* x, const float* w);
void FilterUpdateSse2(float g, int32_t n, const float* x, float* w);
double FilterUpdateDotSse2(float g, int32_t n, const float* x, float* w, const float* xNext);
double FilterDotAvx2(int32_t n, const float* x, const float* w);
void FilterUpdateAvx2(float g, int32_t n, const float* x, float* w);
double FilterUpdateDotAvx2(float g, int32_t n, const float* x, float* w, const float* xNext);
void WidenAvx2(const float* x, int32_t n, double* wide);
double FilterDotNeon(int32_t n, const float* x, const float* w);
void FilterUpdateNeon(float g, int32_t n, const float* x, float* w);
double FilterUpdateDotNeon(float g, int32_t n, const float* x, float* w, const float* xNext);
void WidenNeon(const float* x, int32_t n, double* wide);

// The sub-block forms. window holds the sub-block's 527 history entries widened to doubles, sample i
// reading from entry 15 - i; wide holds 512 doubles for the widened taps. Every form returns
// BlockEnergyFInterleaved of the taps as the sub-block leaves them.
// The fixed-tap forms make the sixteen estimates over taps that stay: with carriedEnergy, wide already
// holds the widened taps and that is their energy; otherwise the taps are widened into wide.
// The adapting forms make the sixteen estimates and updates: with wideHoldsTaps, wide already holds the
// widened taps, otherwise they are widened into it; with keepWide, wide follows the taps to the end.

// AVX2 and FMA (filter_fixed_taps_avx2.cpp, filter_adapting_avx2.cpp).
double FixedTapSubBlockAvx2(const int16_t* near, const double* window, const float* taps, double* wide,
                            const double* carriedEnergy, float* echoEstimate, float* error);
double AdaptingSubBlockAvx2(const int16_t* near, const double* window, const float* x0, float* taps, double* wide,
                            bool wideHoldsTaps, bool keepWide, float normalisedStep, float* echoEstimate, float* error);

// AVX-512 (filter_fixed_taps_avx512.cpp, filter_adapting_avx512.cpp), the arguments and results of the
// AVX2 twins.
double FixedTapSubBlockAvx512(const int16_t* near, const double* window, const float* taps, double* wide,
                              const double* carriedEnergy, float* echoEstimate, float* error);
double AdaptingSubBlockAvx512(const int16_t* near, const double* window, const float* x0, float* taps, double* wide,
                              bool wideHoldsTaps, bool keepWide, float normalisedStep, float* echoEstimate,
                              float* error);

// NEON (filter_fixed_taps_neon.cpp, filter_adapting_neon.cpp), the same arguments and results.
double FixedTapSubBlockNeon(const int16_t* near, const double* window, const float* taps, double* wide,
                            const double* carriedEnergy, float* echoEstimate, float* error);
double AdaptingSubBlockNeon(const int16_t* near, const double* window, const float* x0, float* taps, double* wide,
                            bool wideHoldsTaps, bool keepWide, float normalisedStep, float* echoEstimate, float* error);
