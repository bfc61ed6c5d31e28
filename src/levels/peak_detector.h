// Near-end samples louder than the delayed far-end peaks: double talk, held for 8 x rateFactor blocks.
#pragma once
#include <stdint.h>

struct CoreState;

int32_t PeakDetectorInit(CoreState& core);
void UpdatePeakDetector(const int16_t* far, const int16_t* near, const int16_t* farHistory16, int16_t farDelay,
                        int32_t rateFactor, CoreState& core);
