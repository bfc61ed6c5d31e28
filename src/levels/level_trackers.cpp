#include "levels/level_trackers.h"

int32_t LevelTrackersInit(int32_t, LevelTrackers&) { return 0; }
void UpdateInputLevels(const int16_t*, const int16_t*, int32_t, int32_t, int16_t, int32_t, LevelTrackers&) {}
void UpdateErrorLevels(const float*, const float*, LevelTrackers&) {}
void UpdateCancelledLevel(const float*, int32_t, int32_t, int16_t, int32_t, LevelTrackers&) {}
