// The batched logarithm and sine: four arguments at a time by the four-wide forms at the AVX2 level,
// the rest one by one.
#include "dsp/portable_log_four.h"
#include "dsp/portable_math.h"
#include "dsp/portable_sine_four.h"
#include "dsp/processor_level.h"

// One function of n arguments: four at a time by its four-wide form at the AVX2 level, the rest one by
// one. The four-wide form gives each lane the bits of the one-argument form.
using FourWide = void (*)(const double*, double*);
static void Batched([[maybe_unused]] FourWide four, double (*one)(double), const double* x, double* result, int32_t n)
{
    int32_t i = 0;
#if defined(ECHOCANCEL_X86_FORMS)
    if (ProcessorLevelAtLeast(ProcessorLevel::Avx2Fma)) {
        for (; i + 4 <= n; i += 4)
            four(x + i, result + i);
    }
#endif
    for (; i < n; ++i)
        result[i] = one(x[i]);
}

#if defined(ECHOCANCEL_X86_FORMS)
static constexpr FourWide kLogFour = PortableLogFourAvx2;
static constexpr FourWide kSineFour = PortableSineFourAvx2;
#else
static constexpr FourWide kLogFour = nullptr;
static constexpr FourWide kSineFour = nullptr;
#endif

void PortableLogMany(const double* x, double* result, int32_t n)
{
    Batched(kLogFour, PortableLog, x, result, n);
}

void PortableSineMany(const double* x, double* result, int32_t n)
{
    Batched(kSineFour, PortableSine, x, result, n);
}
