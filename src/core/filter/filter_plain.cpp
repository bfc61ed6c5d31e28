// The plain forms of the filter kernels: the definition that every other form gives bit for bit.
#include "core/filter/filter_forms.h"
#include "core/filter/filter_kernels.h"

double FilterDotScalar(int32_t n, const float* x, const float* w)
{
    if (n <= 0)
        return 0.0;
    double p[7] = {0, 0, 0, 0, 0, 0, 0};
    float p7 = 0.0f;
    for (int32_t g = 0; g < n; g += 8) {
        for (int32_t l = 0; l < 7; ++l)
            p[l] += static_cast<double>(x[g + l]) * w[g + l];  // a product of two floats is exact in double
        // Lane 7 is single precision: one rounding per step, the product itself is never rounded.
        p7 = static_cast<float>(static_cast<double>(p7) + static_cast<double>(x[g + 7]) * w[g + 7]);
    }
    return SumLanesFromSeven(p7, p);
}

void FilterUpdateScalar(float g, int32_t n, const float* x, float* w)
{
    for (int32_t j = 0; j < n; ++j)
        w[j] = static_cast<float>(w[j] + static_cast<double>(g) * x[j]);
}

double FilterUpdateDotScalar(float g, int32_t n, const float* x, float* w, const float* xNext)
{
    FilterUpdateScalar(g, n, x, w);
    return FilterDotScalar(n, xNext, w);
}
