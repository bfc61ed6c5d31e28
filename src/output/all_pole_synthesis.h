#pragma once
#include <stdint.h>

// y[0..n) from x through 1 / A(z), A's coefficients a[0..order] with a[0] = 1; memory holds the last
// order outputs, oldest first, and is left holding this call's last ones.
void AllPoleSynthesis(const float* a, int32_t order, const float* x, int32_t n, float* memory, float* y);
