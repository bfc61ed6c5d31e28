#include "core/filter_safeguard.h"
#include "core/core_state.h"

void SafeguardSubBlock(CoreState&) {}
void CheckDivergence(CoreState&) {}
void RestoreFilter(CoreState&) {}
