#include "core/adaptive_filter.h"
#include "core/core_state.h"

void FilterSubBlock(const int16_t*, CoreState&) {}
void UpdateNormalisedStep(AdaptiveFilter&) {}
