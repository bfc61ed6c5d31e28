// What a block derives once and hands from one sub-block to the next, so that it need not be formed
// again: the far-end history widened to doubles, the far-end window's sum of squares, the widened taps
// and their energy, the noise-floor windows' smallest entries. Each entry stands for state of the core
// and equals what it saves recomputing. The record lives on the block's stack, never in the state.
#pragma once
#include <stdint.h>

#include "core/filter/filter_kernels.h"
#include "levels/level_trackers.h"

struct AdaptiveFilter;

// The far-end window's sum of squares as the last window energy left it: start is the window's first
// history entry, or -1 while nothing is held.
struct FarWindowSquares {
    int32_t start = -1;
    int64_t squares = 0;
};

struct BlockScratch {
    // The stretch of the far-end history that the block's sub-blocks read, widened, when the filter
    // kernel of the processor level in force reads such a copy.
    bool wideHistoryHeld = false;
    WideFarHistory wideHistory;
    FarWindowSquares windowSquares;
    // The taps widened, with their BlockEnergyFInterleaved, as the filter left them (taps null: none).
    WideTaps wideTaps;
    // BlockEnergyFInterleaved of the taps as the filter left them.
    bool tapEnergyHeld = false;
    double tapEnergy = 0.0;
    WindowMinima minima;
};

// At the start of a block: nothing held, the far-end history widened for the block where the kernel
// reads it.
void BlockScratchStart(const AdaptiveFilter& filter, BlockScratch& scratch);

// The one place that says the taps changed other than by the filter's own sub-block: whoever writes
// them calls it, and what stands for them is dropped.
void TapsChanged(BlockScratch& scratch);

// True when every entry held equals what it stands for, formed again from the state. The debug build
// checks it after every sub-block, so that a new writer of the taps or the histories that does not say
// so is caught.
bool BlockScratchHolds(const AdaptiveFilter& filter, const LevelTrackers& lv, const BlockScratch& scratch);
