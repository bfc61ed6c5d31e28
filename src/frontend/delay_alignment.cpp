#include "frontend/front_end_state.h"
#include "core/core_state.h"

void StartupAlign(FrontEndState&) {}
int32_t AlignDelay(FrontEndState&, CoreState&) { return 0; }
