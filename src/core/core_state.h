// All per-instance signal-processing state of the canceller, and the block pipeline.
#pragma once
#include "core/adaptation_control.h"
#include "core/filter_safeguard.h"
#include "dsp/block_lengths.h"
#include "levels/level_trackers.h"
#include "levels/peak_detector.h"
#include "levels/talk_state.h"
#include "output/comfort_noise_state.h"
#include "output/output_stage.h"
#include <stdint.h>

constexpr int32_t kTaps = 512;
constexpr int32_t kFarHistoryLength = 3120;
// Room below the far-end history for this many blocks to enter before it moves up again: a block
// steps the history's start down instead of moving 3120 entries of each copy.
constexpr int32_t kFarHistoryBlocks = 16;
constexpr int32_t kFarHistoryStore = kFarHistoryLength + kFarHistoryBlocks * kBlockLength;

struct AdaptiveFilter {
    float taps[kTaps];
    float backupTaps[kTaps];
    // The far-end history, newest first, from farHistoryStart on: kFarHistoryLength entries as 16-bit
    // and as float samples (FarHistory16, FarHistoryF). What lies outside them is never read.
    int16_t farHistory16Store[kFarHistoryStore];
    float farHistoryFStore[kFarHistoryStore];
    int32_t farHistoryStart;
    float normalisedStep;
    float windowEnergy;
    // Offset into both histories. The block's widened copy is tied to the address farHistoryF +
    // farDelay, so it stops matching once this moves.
    int32_t farDelay;
    float stepSize;
    float stepRegularisation;
};

inline int16_t* FarHistory16(AdaptiveFilter& f) { return f.farHistory16Store + f.farHistoryStart; }
inline const int16_t* FarHistory16(const AdaptiveFilter& f) { return f.farHistory16Store + f.farHistoryStart; }
inline float* FarHistoryF(AdaptiveFilter& f) { return f.farHistoryFStore + f.farHistoryStart; }
inline const float* FarHistoryF(const AdaptiveFilter& f) { return f.farHistoryFStore + f.farHistoryStart; }

// The pipeline's own fields and every stage's record. A stage takes the records it works on; only the
// pipeline, CoreInit and the safeguard's restore, which act on the whole core, take the whole.
struct CoreState {
    // The block's signals as the stages hand them on.
    int16_t farSubBlock[kSubBlockLength];
    int16_t nearSubBlock[kSubBlockLength];
    float echoEstimate[kSubBlockLength];
    float errorBlock[kBlockLength];
    float cancelledBlock[kBlockLength];
    float comfortNoiseBlock[kBlockLength];
    float noiseAnalysisBuffer[2 * kBlockLength];
    uint8_t noiseAnalysisHalf;  // 16000 Hz: the first of two quiet blocks is held in the buffer
    // Where the pipeline stands.
    int32_t blockCount;
    int32_t subBlockIndex;
    int32_t subBlockStart;
    int32_t subBlockEnd;
    int32_t rateFactor;

    LevelTrackers levelTrackers;
    PeakDetector peak;
    AdaptationControl control;
    Safeguard safeguard;
    AdaptiveFilter filter;
    TalkStateParams talkStateParams;
    OutputMix mix;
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
