/*
 * Sets up, invalidates and checks the values a block carries between its sub-blocks.
 * BlockScratchStart comes first: it tries to widen the far-end history and marks everything else
 * as not held. TapsChanged then drops only what was derived from the taps, and BlockScratchHolds
 * recomputes each held entry from the filter and level trackers without changing anything.
 */
#include "core/block_scratch.h"

#include <string.h>

#include "core/core_state.h"
#include "dsp/block_stats.h"

void BlockScratchStart(const AdaptiveFilter& filter, BlockScratch& scratch)
{
    // Sub-block s reads entries farDelay + 80 - s - 16 up to farDelay + 80 - s + 511, s = 0..64.
    scratch.wideHistoryHeld = PrepareWideFarHistory(FarHistoryF(filter) + filter.farDelay, scratch.wideHistory);
    scratch.windowSquares = FarWindowSquares{};
    scratch.wideTaps.taps = nullptr;
    scratch.tapEnergyHeld = false;
    scratch.minima = WindowMinima{};
}

void TapsChanged(BlockScratch& scratch)
{
    // The null pointer and the false flag alone mark these as not held; the old numbers stay
    // behind and must not be read.
    scratch.wideTaps.taps = nullptr;
    scratch.tapEnergyHeld = false;
}

// Compares representations, so 0.0 and -0.0 differ while a NaN matches its identical copy, the
// reverse of ==.
static bool SameBits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

static bool WidenedFrom(const double* wide, const float* values, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        if (!SameBits(wide[i], static_cast<double>(values[i])))
            return false;
    return true;
}

// A smallest entry held (0: none) against a fresh scan of its window.
static bool MinimumHolds(double known, const float* window)
{
    return known == 0.0 || SameBits(known, BlockMinF(window, 200));
}

bool BlockScratchHolds(const AdaptiveFilter& filter, const LevelTrackers& lv, const BlockScratch& scratch)
{
    if (scratch.wideHistoryHeld) {
        const WideFarHistory& wide = scratch.wideHistory;
        // A copy taken at another farHistoryStart or farDelay is stale even if its numbers happen
        // to agree.
        if (wide.first != FarHistoryF(filter) + filter.farDelay ||
            !WidenedFrom(wide.values, wide.first, kWideFarHistoryLength))
            return false;
    }
    const FarWindowSquares& window = scratch.windowSquares;
    if (window.start >= 0) {
        // One square is at most 32768 * 32768 = 2^30, but two of those already overflow int32_t,
        // hence the 64-bit sum.
        int64_t squares = 0;
        for (int32_t i = 0; i < kSubBlockLength + kTaps - 1; ++i)
            squares +=
                static_cast<int32_t>(FarHistory16(filter)[window.start + i]) * FarHistory16(filter)[window.start + i];
        if (squares != window.squares)
            return false;
    }
    const double tapEnergy = BlockEnergyFInterleaved(filter.taps, kTaps);
    const WideTaps& wideTaps = scratch.wideTaps;
    if (wideTaps.taps != nullptr) {
        if (wideTaps.taps != filter.taps || !WidenedFrom(wideTaps.values, filter.taps, kTaps) ||
            !SameBits(wideTaps.energy, tapEnergy))
            return false;
    }
    if (scratch.tapEnergyHeld && !SameBits(scratch.tapEnergy, tapEnergy))
        return false;
    return MinimumHolds(scratch.minima.far, lv.farMinWindow) && MinimumHolds(scratch.minima.near, lv.nearMinWindow) &&
           MinimumHolds(scratch.minima.cancelled, lv.cancelledMinWindow);
}
