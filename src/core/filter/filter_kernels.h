// Dot product and tap update of the adaptive filter. Lanes 0..6 of the dot product accumulate in
// double, lane 7 is rounded to float after every addition, and the lanes are summed 7 down to 0.
#pragma once
#include <stdint.h>

double FilterDot(int32_t n, const float* x, const float* w);

// The end of every form of the dot product: lane 7's sum, then lanes 6 down to 0, added left to right
// in double. Internal linkage: the forms built for other instruction sets use it too.
static inline double SumLanesFromSeven(double lane7, const double* lanes0To6)
{
    const double* l = lanes0To6;
    return ((((((lane7 + l[6]) + l[5]) + l[4]) + l[3]) + l[2]) + l[1]) + l[0];
}
void FilterUpdate(float g, int32_t n, const float* x, float* w);

// FilterUpdate(g, n, x, w) followed by FilterDot(n, xNext, w) in one pass over the taps: the update
// made with one sample and the estimate of the next.
double FilterUpdateDot(float g, int32_t n, const float* x, float* w, const float* xNext);

// The plain reference forms; every kernel gives the same bits.
double FilterDotScalar(int32_t n, const float* x, const float* w);
void FilterUpdateScalar(float g, int32_t n, const float* x, float* w);

// The kernel behind the operations is the one of the processor level in force (dsp/processor_level.h).

// The far-end history as doubles over the stretch that a block's sub-blocks read (512 taps and 80
// samples), widened once for all of them.
constexpr int32_t kWideFarHistoryLength = 512 + 80 - 1;
struct WideFarHistory {
    const float* first;  // the stretch's first entry in the float history
    alignas(64) double values[kWideFarHistoryLength];
};

// Widens the kWideFarHistoryLength entries from first into wide when the active kernel reads such a
// copy; false, having done nothing, when it does not.
bool PrepareWideFarHistory(const float* first, WideFarHistory& wide);

// The taps widened to doubles and their BlockEnergyFInterleaved as a sub-block left them, handed on to
// the next sub-block of the block so that it need not widen them again. It stands for the float taps
// at `taps`; nullptr marks it empty (TapsChanged, core/block_scratch.h).
struct WideTaps {
    const float* taps = nullptr;
    double energy;
    alignas(64) double values[512];
};

// The core's whole sub-block in one call, for a kernel that keeps working copies across its samples:
// 16 samples over 512 taps, sample i reading the history x0 - i. For each sample, in order, the
// estimate as FilterDot, then FilterSampleStep with near[i] into echoEstimate[i] and error[i], then,
// when adapt is set, FilterUpdate with the gain and the sample's history. With tapEnergy, also stores
// there BlockEnergyFInterleaved of the taps as the sub-block leaves them; with history, reads the
// sub-block's history from there where it holds it; with carried, starts from the widened taps there
// when they stand for these taps and leaves the taps it ends with there. Returns false, having done
// nothing but empty carried, when the active kernel has no such form.
bool FilterSubBlockKernel(const int16_t* near, const float* x0, float* taps, float normalisedStep, bool adapt,
                          float* echoEstimate, float* error, double* tapEnergy = nullptr,
                          const WideFarHistory* history = nullptr, WideTaps* carried = nullptr);
