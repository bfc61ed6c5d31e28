// 512-tap NLMS echo-path model on the delayed far-end history.
#pragma once
#include <stdint.h>

struct CoreState;
struct AdaptiveFilter;

// With tapEnergy, also stores there TapEnergyInterleaved of the taps as the sub-block leaves them,
// which a kernel may have at hand.
void FilterSubBlock(const int16_t* near, CoreState& core, double* tapEnergy = nullptr);
void UpdateNormalisedStep(AdaptiveFilter& filter);
