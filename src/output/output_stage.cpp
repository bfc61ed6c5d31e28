#include "output/output_stage.h"
#include "core/core_state.h"

void MixOutputBlock(CoreState&) {}
