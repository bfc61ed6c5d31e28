// The output mix: the cancelled signal faded into comfort noise by the talk state, at one of two speeds.
#pragma once
#include <stdint.h>

struct LevelTrackers;
struct TalkStateParams;

struct OutputMix {
    float weight;  // the noise's share, on the scale below
    float scale;  // 32 for a fast fade, 1600 for a slow one
    float prevScale;  // the scale of the sub-block before
    int16_t prevTalkState;
    int32_t talkStateRun;  // sub-blocks in the same talk state
};

void OutputMixInit(OutputMix& mix);
// Blends the block's cancelled signal with its comfort noise and writes 80 saturated samples to out.
void MixOutputBlock(const float* cancelled, const float* noise, const TalkStateParams& ts, const LevelTrackers& lv,
                    int32_t rateFactor, OutputMix& mix, int16_t* out);
