// The forms of the peak detector's count that the level maps (x86/, arm/) name; each gives the bits of
// the plain form: the near-end samples of a block whose power exceeds the running far-end peak power
// times the ratio, delayedFar being the far-end history at the delay (sample i meets entry 79 - i).
#pragma once
#include <stdint.h>

int32_t CountLoudPlain(const int16_t* near, const int16_t* delayedFar, int32_t peak, double ratio);
int32_t CountLoudSse2(const int16_t* near, const int16_t* delayedFar, int32_t peak, double ratio);
int32_t CountLoudNeon(const int16_t* near, const int16_t* delayedFar, int32_t peak, double ratio);
