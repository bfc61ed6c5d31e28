#include "frontend/front_end_state.h"
#include "core/core_state.h"

int32_t FarEndIntake(const int16_t*, int16_t length, int16_t tag, FrontEndState& fe, CoreState&)
{
    if (length != fe.sampleRate / 100)
        return -1;
    // Placeholder until the intake lands: queue while the delay calls for it.
    fe.delayMs = static_cast<int16_t>(fe.delayMs + 10);
    (void)tag;
    return 0;
}
