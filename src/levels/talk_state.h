// Four talk states and the per-sub-block suppression flag.
#pragma once
#include <stdint.h>

struct LevelTrackers;

enum TalkState : int16_t { NoNearSpeech = 1, NearOnset = 2, NearSpeech = 3, NearHangover = 4 };

struct TalkStateParams {
    // Sub-blocks in a row toward the pending transition, which fires once the run exceeds its
    // hold: a hold of 10 takes 11.
    int32_t transitionRun;
    int16_t talkStateBySubBlock[5];
    int16_t talkState;
    int16_t suppressBySubBlock[5];
    int16_t suppressHold;
    int16_t suppressHoldLength;
    float onsetFactor;
    float confirmFactor;
    float speechFactor;
    float hangoverFactor;
    int16_t onsetHold;
    int16_t confirmHold;
    int16_t releaseHold;
    int16_t hangoverHold;
    float floorFactor;
    float echoLevelLong;
    float nearLevelLong;
};

int32_t TalkStateInit(TalkStateParams& ts, int32_t rateFactor);
// Sub-block subBlockIndex of a block; farDelay is the core's bulk delay in samples.
void UpdateTalkState(int32_t subBlockIndex, int32_t farDelay, int32_t rateFactor, LevelTrackers& lv,
                     TalkStateParams& ts);
