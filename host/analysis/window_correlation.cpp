#include "analysis/window_correlation.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {


// Below this the loudspeaker carries little and the room's rumble and mains hum dominate.
constexpr double kLowCutHz = 100.0;
// No loudspeaker echo arrives sooner; noise that both recordings share (mains hum, the hiss of
// one converter capturing both) correlates there, and would otherwise win where the far end is
// band-limited and the shared hiss fills the rest of the band.
constexpr double kMinLagSeconds = 0.002;
// A bin where the far end is this many times its floor counts half.
constexpr double kFloorMargin = 10.0;

// Raised-cosine fades of a few milliseconds at both ends of a block. Without them the steps at
// the block edges, whitened by the phase transform where the far end has little energy (above a
// band limit), correlate with each other at the smallest and the largest lag.
constexpr double kTaperSeconds = 0.005;

// The first bin at or above the low cut.
size_t LowBin(int rate, size_t size)
{
    return static_cast<size_t>(std::ceil(kLowCutHz * static_cast<double>(size) / rate));
}

}  // namespace

size_t NextPowerOfTwo(size_t n)
{
    size_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

std::mutex& FftwPlanMutex()
{
    static std::mutex mutex;
    return mutex;
}

void CrossSpectrum::Taper(double* samples, size_t length) const
{
    const size_t taper = std::min(length / 2, static_cast<size_t>(kTaperSeconds * rate_));
    for (size_t i = 0; i < taper; ++i) {
        const double gain = 0.5 - 0.5 * std::cos(3.141592653589793 * (static_cast<double>(i) + 0.5) / taper);
        samples[i] *= gain;
        samples[length - 1 - i] *= gain;
    }
}

struct CrossSpectrum::Buffers {
    double* x = nullptr;
    double* y = nullptr;
    fftw_complex* xSpectrum = nullptr;
    fftw_complex* ySpectrum = nullptr;
    fftw_plan farPlan = nullptr, nearPlan = nullptr, inversePlan = nullptr;
    std::vector<double> magnitude;  // of the correlation, per lag
    std::vector<double> binMagnitude;  // of the accumulated cross spectrum, per bin

    ~Buffers()
    {
        std::lock_guard lock(FftwPlanMutex());
        for (fftw_plan plan : {farPlan, nearPlan, inversePlan})
            if (plan != nullptr)
                fftw_destroy_plan(plan);
        fftw_free(x);
        fftw_free(y);
        fftw_free(xSpectrum);
        fftw_free(ySpectrum);
    }
};

CrossSpectrum::CrossSpectrum(int rate, size_t blockLength, size_t maxLag)
    : rate_(rate), block_(blockLength), maxLag_(maxLag),
      margin_(static_cast<size_t>(std::ceil((kTaperSeconds + 0.001) * rate))),
      size_(NextPowerOfTwo(blockLength + maxLag + 2 * margin_)),
      buffers_(std::make_unique<Buffers>())
{
    Buffers& b = *buffers_;
    const size_t bins = Bins();
    b.x = static_cast<double*>(fftw_malloc(sizeof(double) * size_));
    b.y = static_cast<double*>(fftw_malloc(sizeof(double) * size_));
    b.xSpectrum = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * bins));
    b.ySpectrum = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * bins));
    if (b.x == nullptr || b.y == nullptr || b.xSpectrum == nullptr || b.ySpectrum == nullptr)
        throw std::bad_alloc();
    std::fill(b.x, b.x + size_, 0.0);
    std::fill(b.y, b.y + size_, 0.0);
    b.magnitude.assign(maxLag_ + 1, 0.0);
    b.binMagnitude.assign(bins, 0.0);
    std::lock_guard lock(FftwPlanMutex());
    const int n = static_cast<int>(size_);
    // Forward transforms keep their input (FFTW's default for them, stated): TransformFar relies on it.
    b.farPlan = fftw_plan_dft_r2c_1d(n, b.x, b.xSpectrum, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    b.nearPlan = fftw_plan_dft_r2c_1d(n, b.y, b.ySpectrum, FFTW_ESTIMATE);
    // The inverse reads the weighted spectrum from ySpectrum and writes the correlation into y.
    b.inversePlan = fftw_plan_dft_c2r_1d(n, b.ySpectrum, b.y, FFTW_ESTIMATE);
    if (b.farPlan == nullptr || b.nearPlan == nullptr || b.inversePlan == nullptr)
        throw std::bad_alloc();
}

CrossSpectrum::~CrossSpectrum() = default;

// The far end at x[0, FarLength()), the block at y[maxLag + margin, ...+ block): the circular
// correlation at lags 0..maxLag then equals the linear one, sum of near(n) far(n - lag).
void CrossSpectrum::TransformFar(std::span<const int16_t> far, size_t offset)
{
    Buffers& b = *buffers_;
    offset = std::min(offset, FarLength());
    const size_t length = std::min(far.size(), FarLength() - offset);
    // Past FarLength() nothing ever writes x (the forward transform keeps its input).
    std::fill(b.x, b.x + offset, 0.0);
    std::fill(b.x + offset + length, b.x + FarLength(), 0.0);
    for (size_t i = 0; i < length; ++i)
        b.x[offset + i] = far[i];
    Taper(b.x + offset, length);
    fftw_execute(b.farPlan);
}

void CrossSpectrum::TransformNear(std::span<const int16_t> near)
{
    Buffers& b = *buffers_;
    // The inverse transform leaves the correlation in y: all of it is written again.
    const size_t length = std::min(near.size(), block_);
    std::fill(b.y, b.y + maxLag_ + margin_, 0.0);
    std::fill(b.y + maxLag_ + margin_ + length, b.y + size_, 0.0);
    for (size_t i = 0; i < length; ++i)
        b.y[maxLag_ + margin_ + i] = near[i];
    Taper(b.y + maxLag_ + margin_, length);
    fftw_execute(b.nearPlan);
}

void CrossSpectrum::AddTo(std::span<std::complex<double>> cross, std::span<double> farPower) const
{
    const Buffers& b = *buffers_;
    for (size_t k = 0; k < Bins(); ++k) {
        const std::complex<double> X(b.xSpectrum[k][0], b.xSpectrum[k][1]);
        const std::complex<double> Y(b.ySpectrum[k][0], b.ySpectrum[k][1]);
        cross[k] += Y * std::conj(X);
        farPower[k] += std::norm(X);
    }
}

// 0.0 + v is v for every v but -0.0, which it turns into +0.0: kept, so that a zero's sign is
// what AddTo leaves.
void CrossSpectrum::SetTo(std::span<std::complex<double>> cross, std::span<double> farPower) const
{
    const Buffers& b = *buffers_;
    for (size_t k = 0; k < Bins(); ++k) {
        const std::complex<double> X(b.xSpectrum[k][0], b.xSpectrum[k][1]);
        const std::complex<double> Y(b.ySpectrum[k][0], b.ySpectrum[k][1]);
        const std::complex<double> product = Y * std::conj(X);
        cross[k] = {0.0 + product.real(), 0.0 + product.imag()};
        farPower[k] = 0.0 + std::norm(X);
    }
}

void CrossSpectrum::FarPower(std::span<double> farPower) const
{
    const Buffers& b = *buffers_;
    for (size_t k = 0; k < Bins(); ++k) {
        const std::complex<double> X(b.xSpectrum[k][0], b.xSpectrum[k][1]);
        farPower[k] = 0.0 + std::norm(X);
    }
}

WindowPeak CrossSpectrum::Peak(std::span<const std::complex<double>> cross, std::span<const double> farPower,
                               std::span<const double> farFloor)
{
    Buffers& b = *buffers_;
    const size_t bins = Bins();
    const size_t lowBin = LowBin(rate_, size_);
    // The magnitudes first, taken only where the weight uses them (below the low cut it is 0):
    // the loop of divisions that follows then has no call in it and overlaps them.
    std::vector<double>& magnitudes = b.binMagnitude;
    for (size_t k = 0; k < bins; ++k)
        magnitudes[k] = k >= lowBin ? std::abs(cross[k]) : 0.0;
    return WeightedPeak(cross, farPower, farFloor);
}

WindowPeak CrossSpectrum::PeakAgain(std::span<const std::complex<double>> cross, std::span<const double> farPower,
                                    std::span<const double> farFloor)
{
    return WeightedPeak(cross, farPower, farFloor);
}

WindowPeak CrossSpectrum::WeightedPeak(std::span<const std::complex<double>> cross, std::span<const double> farPower,
                                       std::span<const double> farFloor)
{
    Buffers& b = *buffers_;
    const size_t bins = Bins();
    const std::vector<double>& magnitudes = b.binMagnitude;
    for (size_t k = 0; k < bins; ++k) {
        const double magnitude = magnitudes[k];
        double weight = magnitude > 1e-12 ? 1.0 / magnitude : 0.0;
        if (!farFloor.empty() && weight > 0.0) {
            const double power = farPower[k];
            const double floor = kFloorMargin * farFloor[k];
            weight *= power + floor > 0.0 ? power / (power + floor) : 0.0;
        }
        b.ySpectrum[k][0] = cross[k].real() * weight;
        b.ySpectrum[k][1] = cross[k].imag() * weight;
    }
    fftw_execute(b.inversePlan);

    WindowPeak peak;
    std::vector<double>& m = b.magnitude;
    const size_t minLag = std::min(maxLag_, static_cast<size_t>(std::ceil(kMinLagSeconds * rate_)));
    size_t best = minLag;
    for (size_t k = 0; k <= maxLag_; ++k)
        m[k] = k >= minLag ? std::abs(b.y[k]) : 0.0;
    for (size_t k = minLag; k <= maxLag_; ++k)
        if (m[k] > m[best])
            best = k;
    if (m[best] <= 0.0)
        return peak;
    // The RMS away from the peak and its immediate shoulders (a millisecond each side).
    const size_t guard = static_cast<size_t>(rate_ / 1000);
    double sum = 0.0;
    size_t count = 0;
    for (size_t k = minLag; k <= maxLag_; ++k)
        if (k + guard < best || k > best + guard) {
            sum += m[k] * m[k];
            ++count;
        }
    const double rms = count > 0 ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
    peak.salience = rms > 0.0 ? m[best] / rms : 0.0;
    const auto width = static_cast<size_t>(kPeakWidthSeconds * rate_);
    double rival = 0.0;
    for (size_t k = minLag; k <= maxLag_; ++k)
        if (k + width < best || k > best + width)
            rival = std::max(rival, m[k]);
    peak.rival = rival / m[best];
    double lag = static_cast<double>(best);
    if (best > minLag && best < maxLag_) {
        const double a = m[best - 1], c = m[best + 1];
        const double denominator = a - 2.0 * m[best] + c;
        if (denominator < 0.0)
            lag += std::clamp(0.5 * (a - c) / denominator, -0.5, 0.5);
    }
    peak.lagSamples = lag;
    return peak;
}
