#pragma once
#include <stdint.h>

struct CoreState;
struct BlockScratch;

// Adaptation allowed, full step, no runs counted; the safeguard's and the peak detector's flags cleared.
void ControlReset(CoreState& core);
// Takes the window's sum of squares from the window before, held in scratch, when this one is that
// window moved on, and leaves its own there.
void UpdateFarWindowEnergy(CoreState& core, BlockScratch& scratch);
void UpdateAdaptation(CoreState& core, int16_t farTag);
// Takes the taps' interleaved energy from scratch when the filter left it there.
void UpdateFilterEnergy(CoreState& core, BlockScratch& scratch);
