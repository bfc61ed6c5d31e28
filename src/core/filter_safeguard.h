#pragma once

struct CoreState;

void SafeguardSubBlock(CoreState& core);
void CheckDivergence(CoreState& core);
void RestoreFilter(CoreState& core);
