#include "output/comfort_noise_analysis.h"

#include <cmath>

#include "dsp/block_stats.h"

static constexpr int32_t kModelOrder = 8;

int32_t ComfortNoiseInit(ComfortNoiseState& cn)
{
    static const float kInitialModel[kModelOrder] = {-0.9f, 0.4f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};

    cn.jitterState = 0.0f;
    cn.jitterSmoothing = 0.9f;
    cn.noiseSeed = 777;
    Fill32(cn.synthMemory, FloatBits(0.0f), kModelOrder);
    cn.noiseLevel = static_cast<float>(std::sqrt(260.54));
    cn.levelBlockCount = 0;
    cn.levelSum = 0.0f;
    Fill32(cn.predictor, FloatBits(0.0f), kModelOrder + 1);
    for (int32_t i = 0; i < kModelOrder; ++i)
        cn.reflectionModel[i] = kInitialModel[i];
    cn.modelSmoothing = 0.9f;
    cn.levelSmoothing = 0.9f;
    return 0;
}

// Each lag is one sum of its products in order of i. The lags run side by side, sample by sample, so
// that their chains of additions overlap instead of following one another.
void Autocorrelation(const float* x, int32_t n, int32_t order, float* r)
{
    if (order > kModelOrder) {
        for (int32_t l = 0; l <= order; ++l) {
            double sum = 0.0;
            for (int32_t i = 0; i < n - l; ++i)
                sum += static_cast<double>(x[i]) * x[i + l];
            r[l] = static_cast<float>(sum);
        }
        return;
    }
    double sum[kModelOrder + 1] = {};
    int32_t i = 0;
    if (order == kModelOrder) {
        for (; i + kModelOrder < n; ++i) {
            const double xi = x[i];
            for (int32_t l = 0; l <= kModelOrder; ++l)
                sum[l] += xi * x[i + l];
        }
    }
    for (; i < n; ++i)
        for (int32_t l = 0; l <= order && i + l < n; ++l)
            sum[l] += static_cast<double>(x[i]) * x[i + l];
    for (int32_t l = 0; l <= order; ++l)
        r[l] = static_cast<float>(sum[l]);
}

void LevinsonDurbin(const float* r, int32_t order, float* a, float* k)
{
    if (order < 0 || order > kModelOrder)
        return;
    double w[kModelOrder + 1] = {};
    a[0] = 1.0f;
    double e = r[0];
    for (int32_t i = 1; i <= order; ++i) {
        // Rounding on a near-singular stretch can leave lags that are not positive definite; once the
        // error is no longer positive the later stages would divide by it, so they stay 0.
        if (!(e > 0.0)) {
            for (int32_t j = i; j <= order; ++j) {
                a[j] = 0.0f;
                k[j - 1] = 0.0f;
            }
            return;
        }
        double c = 0.0;
        for (int32_t j = 1; j < i; ++j)
            c += static_cast<double>(a[j]) * r[i - j];
        c += r[i];
        const double kappa = -c / e;
        for (int32_t j = 1; j < i; ++j)
            w[j] = a[j] + kappa * a[i - j];  // from the old coefficients only
        for (int32_t j = 1; j < i; ++j)
            a[j] = static_cast<float>(w[j]);
        a[i] = static_cast<float>(kappa);
        k[i - 1] = static_cast<float>(kappa);
        e = e * (1.0 - kappa * kappa);
    }
}

// Start-up: ten stretches are collected, the eleventh sets the level from their mean; then the level
// tracks with smoothing and may at most double per stretch.
static void UpdateNoiseLevel(ComfortNoiseState& cn, float v)
{
    if (cn.levelBlockCount < 10) {
        cn.levelSum = static_cast<float>(static_cast<double>(cn.levelSum) + v);
        cn.levelBlockCount += 1;
    } else if (cn.levelBlockCount == 10) {
        cn.noiseLevel = static_cast<float>(static_cast<double>(0.07f) * cn.levelSum);
        cn.levelBlockCount = 11;
    } else if (v > 2.0 * cn.noiseLevel) {
        cn.noiseLevel = static_cast<float>(2.0 * cn.noiseLevel);
    } else {
        const double s = cn.levelSmoothing;
        cn.noiseLevel = static_cast<float>((1.0 - s) * v + s * cn.noiseLevel);
    }
}

void ComfortNoiseAnalyse(ComfortNoiseState& cn, const float* samples, int32_t n)
{
    float R[kModelOrder + 1];
    Autocorrelation(samples, n, kModelOrder, R);
    if (R[0] < 1.0f)
        R[0] = 1.0f;  // silence must not give a zero starting error

    float predictor[kModelOrder + 1];
    float k[kModelOrder];
    LevinsonDurbin(R, kModelOrder, predictor, k);

    const double m = cn.modelSmoothing;
    for (int32_t i = 0; i < kModelOrder; ++i)
        cn.reflectionModel[i] = static_cast<float>((1.0 - m) * k[i] + m * cn.reflectionModel[i]);

    // Residual energy of the smoothed model, not the recursion's own error.
    double e = R[0];
    for (int32_t i = 0; i < kModelOrder; ++i)
        e = e * (1.0 - static_cast<double>(cn.reflectionModel[i]) * cn.reflectionModel[i]);
    if (e < 0.0)
        e = 0.0;  // a smoothed coefficient of magnitude 1 or more: no residual, not a square root of < 0

    const float v = static_cast<float>(static_cast<double>(0.7f) * std::sqrt(e / n));
    UpdateNoiseLevel(cn, v);
}
