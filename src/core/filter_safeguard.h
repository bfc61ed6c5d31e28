#pragma once

struct CoreState;

void SafeguardSubBlock(CoreState& core);
// True when it restored the taps from their backup.
bool CheckDivergence(CoreState& core);
void RestoreFilter(CoreState& core);
