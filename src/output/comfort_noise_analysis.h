/*
 * Turns samples into lags and lags into reflection coefficients, then smooths these into the noise
 * model and level.
 */
#pragma once
#include <stdint.h>
#include "output/comfort_noise_state.h"

int32_t ComfortNoiseInit(ComfortNoiseState& cn);
void ComfortNoiseAnalyse(ComfortNoiseState& cn, const float* samples, int32_t n);
void Autocorrelation(const float* x, int32_t n, int32_t order, float* r);
void LevinsonDurbin(const float* r, int32_t order, float* a, float* k);
