// 512-tap NLMS echo-path model on the delayed far-end history.
#pragma once
#include <stdint.h>

struct CoreState;
struct AdaptiveFilter;

void FilterSubBlock(const int16_t* near, CoreState& core);
void UpdateNormalisedStep(AdaptiveFilter& filter);
