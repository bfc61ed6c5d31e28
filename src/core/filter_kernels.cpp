#include "core/filter_kernels.h"

double FilterDot(int32_t n, const float* x, const float* w) { return FilterDotScalar(n, x, w); }

void FilterUpdate(float g, int32_t n, const float* x, float* w) { FilterUpdateScalar(g, n, x, w); }
