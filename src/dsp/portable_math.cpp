// The batched logarithm and sine: four arguments at a time by the four-wide forms that the level map
// names, the rest one by one.
#include "dsp/portable_math.h"
#include "dsp/kernel_map.h"

// One function of n arguments: four at a time by its four-wide form where the level has one, the rest
// one by one. The four-wide form gives each lane the bits of the one-argument form.
using FourWide = void (*)(const double*, double*);
static void Batched(FourWide four, double (*one)(double), const double* x, double* result, int32_t n)
{
    int32_t i = 0;
    if (four) {
        for (; i + 4 <= n; i += 4)
            four(x + i, result + i);
    }
    for (; i < n; ++i)
        result[i] = one(x[i]);
}

void PortableLogMany(const double* x, double* result, int32_t n)
{
    Batched(Kernels().portableLogFour, PortableLog, x, result, n);
}

void PortableSineMany(const double* x, double* result, int32_t n)
{
    Batched(Kernels().portableSineFour, PortableSine, x, result, n);
}
