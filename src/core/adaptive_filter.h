// 512-tap NLMS echo-path model on the delayed far-end history.
#pragma once
#include <stdint.h>

struct CoreState;
struct AdaptiveFilter;

struct WideFarHistory;
struct WideTaps;

// With tapEnergy, also stores there BlockEnergyFInterleaved of the taps as the sub-block leaves them,
// which a kernel may have at hand; with history, a kernel may read the far-end history from there;
// with carried, a kernel may take the widened taps from the sub-block before and leave its own there.
void FilterSubBlock(const int16_t* near, CoreState& core, double* tapEnergy = nullptr,
                    const WideFarHistory* history = nullptr, WideTaps* carried = nullptr);
// The far-end history that this block's sub-blocks read, widened once into wide when the kernel reads
// such a copy: wide, or nullptr.
const WideFarHistory* WidenBlockHistory(const CoreState& core, WideFarHistory& wide);
void UpdateNormalisedStep(AdaptiveFilter& filter);
