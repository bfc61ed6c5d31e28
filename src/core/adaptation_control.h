#pragma once
#include <stdint.h>

struct CoreState;

void UpdateFarWindowEnergy(CoreState& core);

// The far-end window's sum of squares, carried from one sub-block to the next of a block: start is
// the window's first history entry, or -1 before the first.
struct FarWindowSquares {
    int32_t start = -1;
    int64_t squares = 0;
};
// The same, taking the sum from the window of the sub-block before when this one is it moved on.
void UpdateFarWindowEnergy(CoreState& core, FarWindowSquares& carried);
void UpdateAdaptation(CoreState& core, int16_t farTag);
void UpdateFilterEnergy(CoreState& core);
// The same with BlockEnergyFInterleaved of the taps already formed.
void UpdateFilterEnergy(CoreState& core, double interleavedTapEnergy);
