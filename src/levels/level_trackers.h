// Smoothed powers, minimum-statistics noise floors and the far-end power history.
#pragma once
#include <stdint.h>

struct LevelTrackers {
    float farPower;
    float nearPower;
    float errorPower;
    float cancelledPower;
    float echoEstimatePower;
    float farEnergySmoothed;
    float farEnergySmoothing;
    float farPowerHistory[200];  // entry 0 the newest
    float farPeakLevel;
    float filterEnergy;
    float powerSmoothing;
    float farNoiseFloor;
    float farFloorSmoothing;
    float farMinWindow[200];
    int16_t farMinIndex;
    float cancelledNoiseFloor;
    float cancelledFloorSmoothing;
    float cancelledMinWindow[200];
    int16_t cancelledMinIndex;
    float nearNoiseFloor;
    float nearFloorSmoothing;
    float nearMinWindow[200];
    int16_t nearMinIndex;
};

// The smallest entries of the three noise-floor windows as the sub-block before left them, carried
// through a block's sub-blocks; 0 where not known.
struct WindowMinima {
    double far = 0.0, near = 0.0, cancelled = 0.0;
};

int32_t LevelTrackersInit(int32_t rateFactor, LevelTrackers& lv);
// The windows' smallest entries come from minima where they are known there and go back there.
void UpdateInputLevels(const int16_t* farSubBlock, const int16_t* nearSubBlock, int32_t subBlockIndex,
                       int32_t blockCount, int16_t farTag, int32_t rateFactor, LevelTrackers& lv,
                       WindowMinima& minima);
void UpdateErrorLevels(const float* error, const float* echoEstimate, LevelTrackers& lv);
void UpdateCancelledLevel(const float* cancelled, int32_t subBlockIndex, int32_t blockCount,
                          int16_t peakDoubleTalk, int32_t rateFactor, LevelTrackers& lv, WindowMinima& minima);
