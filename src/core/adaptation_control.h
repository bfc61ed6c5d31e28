#pragma once
#include <stdint.h>

struct CoreState;

void UpdateFarWindowEnergy(CoreState& core);
void UpdateAdaptation(CoreState& core, int16_t farTag);
void UpdateFilterEnergy(CoreState& core);
// The same with the taps' BlockEnergyF already formed, as the filter may hand it over.
void UpdateFilterEnergy(CoreState& core, double tapEnergy);
