// 512-tap NLMS echo-path model on the delayed far-end history.
#pragma once
#include <stdint.h>

struct CoreState;
struct AdaptiveFilter;

// With tapEnergy, also stores there BlockEnergyF over the taps as the sub-block leaves them, which a
// kernel may form on the way.
void FilterSubBlock(const int16_t* near, CoreState& core, double* tapEnergy = nullptr);
void UpdateNormalisedStep(AdaptiveFilter& filter);
