// All per-instance signal-processing state of the canceller, and the block pipeline.
#pragma once
#include <stdint.h>
#include "levels/level_trackers.h"
#include "levels/peak_history.h"
#include "levels/talk_state.h"
#include "output/comfort_noise_state.h"

constexpr int32_t kBlockLength = 80;
constexpr int32_t kSubBlockLength = 16;
constexpr int32_t kSubBlocksPerBlock = 5;
constexpr int32_t kTaps = 512;
constexpr int32_t kFarHistoryLength = 3120;

struct AdaptiveFilter {
    float taps[kTaps];
    float backupTaps[kTaps];
    int16_t farHistory16[kFarHistoryLength];  // newest first
    float farHistoryF[kFarHistoryLength];     // the same history as floats
    float normalisedStep;
    float windowEnergy;
    int32_t farDelay;
    float stepSize;
    float stepRegularisation;
};

struct CoreState {
    int16_t farSubBlock[kSubBlockLength];
    int16_t nearSubBlock[kSubBlockLength];
    float echoEstimate[kSubBlockLength];
    float errorBlock[kBlockLength];
    float cancelledBlock[kBlockLength];
    float comfortNoiseBlock[kBlockLength];
    float noiseAnalysisBuffer[2 * kBlockLength];
    int16_t* blockOutput;
    int32_t blockCount;
    int32_t subBlockIndex;
    int32_t subBlockStart;
    int32_t subBlockEnd;
    int32_t rateFactor;
    float noiseMixWeight;
    uint8_t noiseAnalysisHalf;
    float noiseMixScale;
    int16_t prevTalkState;
    float prevNoiseMixScale;
    int32_t talkStateRun;
    LevelTrackers levelTrackers;
    PeakHistory peakHistory;

    // Adaptation control and safeguard; ControlReset sets all of these.
    uint8_t adaptEnabled;
    int32_t adaptCount;
    uint8_t errorBelowNear;
    int32_t convergedRun;
    int16_t crossfadePos;
    int16_t peakDoubleTalk;
    int16_t peakDoubleTalkHold;
    int16_t stepHoldFactor;
    float peakThresholdFactor;
    uint8_t thresholdMatured;
    int32_t thresholdCycle;
    int32_t divergeRunStrong;
    int32_t divergeRunWeak;
    int16_t resetRequest;
    int32_t lowErrorRun;
    int32_t midErrorRun;
    int32_t highErrorRun;
    uint8_t realignRequest;
    int32_t backupDelay;
    int32_t closeTriggerCount;  // restores that came soon after the previous safeguard action
    int32_t safeguardMark;      // adaptCount at the last safeguard action

    AdaptiveFilter filter;
    TalkStateParams talkStateParams;
    ComfortNoiseState comfortNoise;
};

int32_t CoreInit(CoreState& core, int16_t sampleRate);
int32_t CoreProcessBlock(const int16_t* far, const int16_t* near, int16_t* out, int16_t farTag, CoreState& core);

struct NoiseSource;

// One block of one instance in a group processed together (CoreProcessBlocks).
struct CoreBlockJob {
    const int16_t* far;
    const int16_t* near;
    int16_t* out;
    int16_t farTag;
    CoreState* core;
    NoiseSource* noise;  // the comfort noise's source for this instance; null: the thread's selection
};

// The most instances whose blocks run interleaved in one call.
constexpr int32_t kMaxInterleavedCores = 4;

// CoreProcessBlock for each of count (1..kMaxInterleavedCores) distinct instances, their stages
// interleaved; every instance gets the bits it gets alone.
void CoreProcessBlocks(const CoreBlockJob* jobs, int32_t count);
