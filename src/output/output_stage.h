#pragma once

struct CoreState;

// Blends cancelledBlock with comfortNoiseBlock and writes 80 saturated samples to blockOutput.
void MixOutputBlock(CoreState& core);
