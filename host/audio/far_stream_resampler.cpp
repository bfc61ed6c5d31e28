#include "audio/far_stream_resampler.h"

#include <cmath>
#include <numbers>

namespace {

// The Kaiser window's zeroth-order Bessel function.
double BesselI0(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 30; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

// Stop band some 80 dB down; flat to within a thousandth up to 0.3 of the rate at 32 taps.
constexpr double kKaiserBeta = 8.0;

}  // namespace

FarStreamResampler::FarStreamResampler()
{
    // Row p holds the taps for a point p / kPhases past a sample: tap j weighs the sample
    // j - kHalf + 1 places from it. Each row sums to one, so a steady level passes unchanged; row 0
    // is the sample itself.
    for (int p = 0; p <= kPhases; ++p) {
        const double fraction = static_cast<double>(p) / kPhases;
        double taps[kTaps];
        double sum = 0.0;
        for (int j = 0; j < kTaps; ++j) {
            const double x = static_cast<double>(j - kHalf + 1) - fraction;
            const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            const double r = x / kHalf;
            const double window =
                std::abs(r) >= 1.0 ? 0.0 : BesselI0(kKaiserBeta * std::sqrt(1.0 - r * r)) / BesselI0(kKaiserBeta);
            taps[j] = sinc * window;
            sum += taps[j];
        }
        for (int j = 0; j < kTaps; ++j)
            table_[p][j] = static_cast<float>(taps[j] / sum);
    }
}

void FarStreamResampler::Reset()
{
    std::fill(std::begin(buffer_), std::end(buffer_), 0.0f);
    count_ = kHistory;
    index_ = kHistory;
    fraction_ = 0.0;
    engaged_ = false;
    deferred_ = 0;
}

size_t FarStreamResampler::Plan(size_t n, double ppm)
{
    const double step = 1.0 / (1.0 + ppm * 1e-6);
    for (size_t i = 0; i < n; ++i) {
        pointIndex_[i] = index_;
        pointFraction_[i] = fraction_;
        fraction_ += step;
        while (fraction_ >= 1.0) {
            fraction_ -= 1.0;
            ++index_;
        }
    }
    return pointIndex_[n - 1] + kHalf + 1;
}

size_t FarStreamResampler::Compact(size_t needed)
{
    if (needed <= kBuffer)
        return needed;
    // The oldest sample a point of this frame reaches.
    const size_t keep = pointIndex_[0] + 1 - kHalf;
    std::copy(buffer_ + keep, buffer_ + count_, buffer_);
    count_ -= keep;
    index_ -= keep;
    for (size_t& index : pointIndex_)
        index = index >= keep ? index - keep : 0;
    return needed - keep;
}

void FarStreamResampler::Interpolate(std::span<int16_t> out) const
{
    for (size_t i = 0; i < out.size(); ++i) {
        const double phase = pointFraction_[i] * kPhases;
        const int row = std::min(static_cast<int>(phase), kPhases - 1);
        const double t = phase - row;
        const float* a = table_[row];
        const float* b = table_[row + 1];
        const float* x = buffer_ + pointIndex_[i] + 1 - kHalf;
        // Eight running sums side by side (the far end for the canceller has no fixed order of
        // additions to keep), so that the taps go as fast as the products.
        const float u = static_cast<float>(t);
        float lanes[8] = {};
        for (int j = 0; j < kTaps; j += 8)
            for (int k = 0; k < 8; ++k)
                lanes[k] += x[j + k] * (a[j + k] + u * (b[j + k] - a[j + k]));
        const double sum = ((static_cast<double>(lanes[0]) + lanes[1]) + (static_cast<double>(lanes[2]) + lanes[3])) +
                           ((static_cast<double>(lanes[4]) + lanes[5]) + (static_cast<double>(lanes[6]) + lanes[7]));
        out[i] = static_cast<int16_t>(std::clamp(std::nearbyint(sum), -32768.0, 32767.0));
    }
}
