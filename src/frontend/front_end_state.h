// Far-end queue, start-up and delay tracking of the stream front end.
#pragma once
#include <stdint.h>

#include "interface/AECLIB.h"

struct CoreState;

constexpr int32_t kQueueSlots = 110;
// 10 ms at 16000 Hz; at 8000 Hz a frame fills only the first 80 samples of its slot.
constexpr int32_t kMaxFrameLength = 160;
constexpr int32_t kQuietHistoryFrames = 15;

struct FrontEndState {
    int16_t queueFrames[kQueueSlots][kMaxFrameLength];
    int16_t queueLengths[kQueueSlots];  // 0 marks an empty slot
    int16_t queueTags[kQueueSlots];
    int16_t queueHead;
    int16_t queueTail;
    int32_t nearFrameCount;
    int16_t queueCount;
    int16_t reportedDelayMs;  // the host's delay at the last near-end frame, limited to 10..1090
    int16_t farAheadMs;  // 10 ms for each far-end frame since that near-end frame
    int16_t quietHistory[kQuietHistoryFrames][kMaxFrameLength];
    int16_t quietHistoryIndex;
    // Last far-end frame given to the core, repeated when the queue runs dry.
    int16_t prevFarFrame[kMaxFrameLength];
    int16_t sampleRate;
    // 1 from FrontEndInit until the 51st accepted near-end frame; FrontEndReset leaves it alone.
    int16_t startupMode;
    int16_t quietCount;
    float startupSmoothing;
    float startupDelay;
    int16_t stableCount;
    float residualDelay;
    float residualSmoothing;
    int16_t alignCount;
    // 1 until DetectFirstActivity fires once; only FrontEndInit sets it again.
    int16_t awaitingActivity;
};

// near_end_driver.cpp
int32_t FrontEndInit(int16_t sampleRate, FrontEndState& fe, CoreState& core);
int32_t NearEndProcess(const int16_t* near, int16_t* out, int16_t length, int16_t delayMs, FrontEndState& fe,
                       CoreState& core);
// NearEndProcess for each of count (1..kMaxInterleavedCores) distinct instances, their core blocks
// interleaved (CoreProcessBlocks); each job's result is what NearEndProcess returns for it.
struct NoiseSource;
struct NearEndJob {
    const int16_t* near;
    int16_t* out;
    int16_t length;
    int16_t delayMs;
    FrontEndState* fe;
    CoreState* core;
    NoiseSource* noise;  // the comfort noise's source of this instance, or null for the thread's
    int32_t result;
};
void NearEndProcessGroup(NearEndJob* jobs, int32_t count);
int16_t DetectFirstActivity(const int16_t* frame, int16_t length, int16_t tag, FrontEndState& fe);
int32_t FirstActivityRestart(CoreState& core);
int32_t FrontEndReset(FrontEndState& fe, CoreState& core);

// far_end_queue.cpp
int32_t QueuePush(const int16_t* samples, int16_t n, int16_t tag, FrontEndState& fe);
// Leaves *tag untouched when the head slot is empty, so the caller must preset it.
int32_t QueuePop(int16_t* dest, int16_t* tag, FrontEndState& fe);

// far_end_intake.cpp
int32_t FarEndIntake(const int16_t* samples, int16_t length, int16_t tag, FrontEndState& fe, CoreState& core);

// delay_alignment.cpp
void StartupAlign(FrontEndState& fe);
int32_t AlignDelay(FrontEndState& fe, CoreState& core);
