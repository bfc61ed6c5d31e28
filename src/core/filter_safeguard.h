// Known-good copy of the taps, kept aligned with the bulk delay; divergence watch and restore; and the
// per-sample choice between the cancelled and the unprocessed near-end signal.
#pragma once
#include <stdint.h>

struct AdaptationControl;
struct AdaptiveFilter;
struct BlockScratch;
struct CoreState;
struct LevelTrackers;

struct Safeguard {
    uint8_t errorBelowNear;
    int32_t convergedRun;
    int16_t crossfadePos;  // 0: the cancelled signal, 32: the unprocessed near end
    int32_t divergeRunStrong;
    int32_t divergeRunWeak;
    int16_t resetRequest;
    uint8_t realignRequest;  // the bulk delay moved: shift the copy with it
    int32_t backupDelay;  // the bulk delay the copy was taken at
    int32_t closeTriggerCount;  // restores that came soon after the previous safeguard action
    int32_t safeguardMark;  // adaptCount at the last safeguard action
};

void SafeguardReset(Safeguard& guard);
// Keeps the copy and writes the sub-block's 16 output samples to cancelled from the filter's error and
// the unprocessed near end.
void SafeguardSubBlock(const LevelTrackers& lv, const AdaptationControl& control, int32_t rateFactor,
                       const float* error, const int16_t* near, float* cancelled, AdaptiveFilter& filter,
                       Safeguard& guard);
// True when the filter has diverged and the taps are to be restored from the copy; restores that come
// too close together ask for a re-initialisation (resetRequest) instead.
bool CheckDivergence(const LevelTrackers& lv, const AdaptationControl& control, int32_t rateFactor, Safeguard& guard);
// The restore puts the taps back and restarts what depends on them throughout the core: the control's
// counts, the safeguard's, the peak detector's double talk and the output's noise share.
void RestoreFilter(CoreState& core, BlockScratch& scratch);
