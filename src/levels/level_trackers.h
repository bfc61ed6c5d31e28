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

int32_t LevelTrackersInit(int32_t rateFactor, LevelTrackers& lv);
void UpdateInputLevels(const int16_t* farSubBlock, const int16_t* nearSubBlock, int32_t subBlockIndex,
                       int32_t blockCount, int16_t farTag, int32_t rateFactor, LevelTrackers& lv);
void UpdateErrorLevels(const float* error, const float* echoEstimate, LevelTrackers& lv);
void UpdateCancelledLevel(const float* cancelled, int32_t subBlockIndex, int32_t blockCount,
                          int16_t peakDoubleTalk, int32_t rateFactor, LevelTrackers& lv);
