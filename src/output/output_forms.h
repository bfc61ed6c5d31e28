// The forms of the output stages' kernels that the level maps (x86/, arm/) name; each gives the bits of
// its plain form.
#pragma once
#include <stdint.h>

// The comfort noise's polar factors sqrt(-2 ln s / s) of n pairs (noise_sources.cpp).
void PolarFactorsPlain(const double* s, const double* logS, double* factors, int32_t n);
void PolarFactorsSse2(const double* s, const double* logS, double* factors, int32_t n);
void PolarFactorsNeon(const double* s, const double* logS, double* factors, int32_t n);

// The first m whose output in h is not the model-order filter's output of the outputs before it, or n
// (all_pole_synthesis.cpp).
int32_t FirstDisagreementPlain(const double* a, const float* x, int32_t n, const float* h);
int32_t FirstDisagreementSse2(const double* a, const float* x, int32_t n, const float* h);
int32_t FirstDisagreementNeon(const double* a, const float* x, int32_t n, const float* h);

// The output samples of a sub-block, saturated and truncated (output_stage.cpp).
void MixSamplesPlain(const float* weights, const float* cancelled, const float* noise, double scale, double gain,
                     int16_t* out);
void MixSamplesSse2(const float* weights, const float* cancelled, const float* noise, double scale, double gain,
                    int16_t* out);
void MixSamplesNeon(const float* weights, const float* cancelled, const float* noise, double scale, double gain,
                    int16_t* out);
