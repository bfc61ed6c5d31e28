// Near-end samples louder than the delayed far-end peaks: double talk, held for 8 x rateFactor blocks.
#pragma once
#include <stdint.h>

struct LevelTrackers;

constexpr int16_t kPeakHistoryLength = 1097;

struct PeakDetector {
    int16_t peaks[kPeakHistoryLength];  // largest far-end magnitude of each past block; 0 the previous
    int16_t doubleTalk;
    int16_t doubleTalkHold;
    // The near end's power must exceed the far-end peak's times this; it follows the filter's energy
    // once the filter has adapted long enough, in cycles whose last part raises the bar.
    float thresholdFactor;
    uint8_t thresholdMatured;
    int32_t thresholdCycle;
};

int32_t PeakDetectorInit(PeakDetector& peak);
void UpdatePeakDetector(const int16_t* far, const int16_t* near, const int16_t* farHistory16, int16_t farDelay,
                        int32_t rateFactor, PeakDetector& peak);
// The threshold factor, set every sub-block: from the filter's energy once adaptCount passes 1600, from
// the noise floors before.
void UpdatePeakThreshold(int32_t adaptCount, int32_t rateFactor, const LevelTrackers& lv, PeakDetector& peak);
