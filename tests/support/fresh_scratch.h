// For stages called one at a time outside a block: the block's scratch record, or the noise-floor
// windows' smallest entries, holding nothing, so that everything is formed afresh as on a block's
// first use.
#pragma once
#include "core/block_scratch.h"

inline BlockScratch& NothingHeld()
{
    static thread_local BlockScratch scratch;
    scratch = BlockScratch{};
    return scratch;
}

inline WindowMinima& NoMinimaKnown()
{
    static thread_local WindowMinima minima;
    minima = WindowMinima{};
    return minima;
}
