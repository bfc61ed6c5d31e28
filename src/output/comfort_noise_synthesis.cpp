// A block of comfort noise: the model perturbed by a smoothed seeded random walk, the shared Gaussian
// excitation scaled to the noise level, through the all-pole filter of the model.
#include "output/comfort_noise_synthesis.h"

#include <cmath>

#include "dsp/block_stats.h"

static constexpr int32_t kModelOrder = 8;
static constexpr int32_t kNoiseBlockLength = 80;

void ReflectionToPredictor(const float* k, float* a, int32_t order)
{
    if (order < 1 || order > kModelOrder) {
        if (order == 0)
            a[0] = 1.0f;
        return;
    }
    float t[kModelOrder + 1] = {};  // entries above the current stage stay 0
    a[0] = 1.0f;
    a[1] = k[0];
    for (int32_t i = 1; i <= order - 1; ++i) {
        t[0] = 1.0f;
        for (int32_t j = 1; j <= i; ++j)
            t[j] = static_cast<float>(a[j] + static_cast<double>(k[i]) * a[i + 1 - j]);
        t[i + 1] = k[i];
        for (int32_t j = 0; j <= order; ++j)
            a[j] = t[j];
    }
}

static float LimitCoefficient(double c)
{
    const float bound = 0.99f;
    if (c > bound)
        return bound;
    if (c < -bound)
        return -bound;
    return static_cast<float>(c);
}

void ComfortNoiseSynthesise(ComfortNoiseState& cn, float* out)
{
    // One smoothed random walk through the eight coefficients, carried on from block to block.
    double draws[kModelOrder];
    SeededGaussians(0.0f, 0.02f, &cn.noiseSeed, draws, kModelOrder);
    float c[kModelOrder];
    for (int32_t i = 0; i < kModelOrder; ++i) {
        const double g = draws[i];
        const double rho = cn.jitterSmoothing;
        cn.jitterState = static_cast<float>((1.0 - rho) * g + rho * cn.jitterState);
        c[i] = LimitCoefficient(static_cast<double>(cn.reflectionModel[i]) + cn.jitterState);
    }
    ReflectionToPredictor(c, cn.predictor, kModelOrder);

    alignas(64) float x[kNoiseBlockLength];  // the energy reads it eight at a time
    FillSharedGaussian(x, kNoiseBlockLength);

    // Above zero the gain is monotonic in the energy, and a zero sum is zero in any order.
    const float gain = EnergyThrough(x, kNoiseBlockLength, [&](double energy) {
        const double rms = std::sqrt(energy * 0.0125f);
        return rms > 0.0 ? static_cast<float>(cn.noiseLevel / rms) : 0.0f;
    });

    double h = SeededGaussian(0.0f, 0.01f, &cn.noiseSeed);
    if (h > 0.2)
        h = 0.2;
    else if (h < -0.2)
        h = -0.2;
    for (int32_t n = 0; n < kNoiseBlockLength; ++n)
        x[n] = static_cast<float>((1.0 + h) * gain * x[n]);

    AllPoleSynthesis(cn.predictor, kModelOrder, x, kNoiseBlockLength, cn.synthMemory, out);
}
