#pragma once

struct CoreState;
struct BlockScratch;

void SafeguardSubBlock(CoreState& core);
// True when it restored the taps from their backup.
bool CheckDivergence(CoreState& core, BlockScratch& scratch);
void RestoreFilter(CoreState& core, BlockScratch& scratch);
