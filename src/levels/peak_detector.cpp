#include "levels/peak_detector.h"
#include "core/core_state.h"

int32_t PeakDetectorInit(CoreState& core) { ControlReset(core); return 0; }
void UpdatePeakDetector(const int16_t*, const int16_t*, const int16_t*, int16_t, int32_t, CoreState&) {}
