#pragma once
#include <stdint.h>

struct CoreState;

void UpdateFarWindowEnergy(CoreState& core);
void UpdateAdaptation(CoreState& core, int16_t farTag);
void UpdateFilterEnergy(CoreState& core);
// The same with BlockEnergyFInterleaved of the taps already formed.
void UpdateFilterEnergy(CoreState& core, double interleavedTapEnergy);
