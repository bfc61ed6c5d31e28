#include "core/adaptation_control.h"
#include "core/core_state.h"

void UpdateFarWindowEnergy(CoreState&) {}
void UpdateAdaptation(CoreState&, int16_t) {}
void UpdateFilterEnergy(CoreState&) {}
