#pragma once
#include <stdint.h>
#include "output/comfort_noise_state.h"

void ComfortNoiseSynthesise(ComfortNoiseState& cn, float* out);
int32_t SeedNext(int32_t* seed);
double SeededGaussian(float mean, float sigma, int32_t* seed);
double SharedGaussian();
void FillSharedGaussian(float* x, int32_t n);
void ReflectionToPredictor(const float* k, float* a, int32_t order);
void AllPoleSynthesis(const float* a, int32_t order, const float* x, int32_t n, float* memory, float* y);
