/*
 * Jitters the reflection model, converts it to a predictor and filters scaled Gaussian noise
 * through it.
 */
#pragma once
#include <stdint.h>

#include "output/all_pole_synthesis.h"
#include "output/comfort_noise_state.h"
#include "output/noise_sources.h"

void ComfortNoiseSynthesise(ComfortNoiseState& cn, float* out);
void ReflectionToPredictor(const float* k, float* a, int32_t order);
