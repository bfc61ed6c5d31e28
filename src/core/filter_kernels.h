// Dot product and tap update of the adaptive filter. Lanes 0..6 of the dot product accumulate in
// double, lane 7 is rounded to float after every addition, and the lanes are summed 7 down to 0.
#pragma once
#include <stdint.h>

double FilterDot(int32_t n, const float* x, const float* w);
void FilterUpdate(float g, int32_t n, const float* x, float* w);

// The plain reference forms; FilterDot and FilterUpdate give the same bits.
double FilterDotScalar(int32_t n, const float* x, const float* w);
void FilterUpdateScalar(float g, int32_t n, const float* x, float* w);
