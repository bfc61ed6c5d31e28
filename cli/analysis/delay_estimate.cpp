/*
 * Estimates how late the near recording carries the far one, from a single correlation over the
 * whole of both. FarActivity first marks the far-end frames worth using; too few of them end the
 * estimate early. EstimateDelay then sums the cross spectra of far segments and near windows,
 * whitens the sum, transforms it back to lags and takes the strongest one. Its margin over the
 * best lag elsewhere becomes the confidence, and a failed or doubtful estimate carries its reason
 * in the result.
 */
#include "analysis/delay_estimate.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <vector>

namespace {

// Memory from fftw_malloc must go back through fftw_free, so the arrays carry this deleter instead
// of delete[].
struct FftwFree {
    void operator()(void* p) const { fftw_free(p); }
};
struct PlanDestroy {
    void operator()(fftw_plan_s* plan) const { fftw_destroy_plan(plan); }
};
using Plan = std::unique_ptr<fftw_plan_s, PlanDestroy>;

// The elements are uninitialised; fftw_malloc gives the alignment that FFTW's vector code wants.
template <typename T>
std::unique_ptr<T[], FftwFree> FftwArray(size_t n)
{
    return std::unique_ptr<T[], FftwFree>(static_cast<T*>(fftw_malloc(sizeof(T) * n)));
}

// Rounds up and keeps exact powers: 8000 gives 8192, 8192 stays, and 0 gives 1.
size_t NextPowerOfTwo(size_t n)
{
    size_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

// Far-end frames (10 ms) that carry signal: well above digital silence and within 30 dB of the
// loud frames, so pauses and background hiss do not dilute the correlation.
std::vector<bool> FarActivity(std::span<const int16_t> far, size_t frameLength)
{
    // A tail shorter than one frame gets no flag of its own.
    const size_t frames = far.size() / frameLength;
    std::vector<double> power(frames);
    for (size_t f = 0; f < frames; ++f) {
        double sum = 0.0;
        for (size_t i = 0; i < frameLength; ++i) {
            const double s = far[f * frameLength + i];
            sum += s * s;
        }
        power[f] = sum / static_cast<double>(frameLength);
    }
    std::vector<bool> active(frames, false);
    if (frames == 0)
        return active;
    std::vector<double> sorted = power;
    // The 95th percentile stands for the loud level, so a few clicks do not raise it; of 200
    // frames it is index 190 in ascending order.
    const size_t at = std::min(frames - 1, frames * 95 / 100);
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at), sorted.end());
    const double loud = sorted[at];
    // Powers are in squared sample units. With loud frames at RMS 3000 the power is 9,000,000 and
    // the threshold 9000, an RMS of about 95; the floor of 1000 is an RMS of about 32.
    const double threshold = std::max(1000.0, loud * 1e-3);
    for (size_t f = 0; f < frames; ++f)
        active[f] = power[f] > threshold;
    return active;
}

}  // namespace

DelayEstimate EstimateDelay(std::span<const int16_t> far, std::span<const int16_t> near, int rate, double maxDelayMs)
{
    DelayEstimate estimate;
    const size_t frameLength = static_cast<size_t>(rate / 100);
    const std::vector<bool> active = FarActivity(far, frameLength);
    const size_t activeFrames = static_cast<size_t>(std::count(active.begin(), active.end(), true));
    estimate.activeSeconds = static_cast<double>(activeFrames) * 0.01;
    // Fewer than 50 active frames stop here, which also means that active is not empty when it is
    // indexed below.
    if (estimate.activeSeconds < 0.5) {
        estimate.reason = "the far end is nearly silent";
        return estimate;
    }

    // At 16000 Hz and 1100 ms, maxLag is 17600, segment 8192 (from 8000) and fftSize 32768 (from
    // 25793), which gives 16385 bins.
    const size_t maxLag = static_cast<size_t>(std::lround(rate * maxDelayMs / 1000.0));
    const size_t segment = NextPowerOfTwo(static_cast<size_t>(rate / 2));
    const size_t fftSize = NextPowerOfTwo(segment + maxLag + 1);
    const size_t bins = fftSize / 2 + 1;

    auto x = FftwArray<double>(fftSize);
    auto y = FftwArray<double>(fftSize);
    auto xSpectrum = FftwArray<fftw_complex>(bins);
    auto ySpectrum = FftwArray<fftw_complex>(bins);
    // FFTW_ESTIMATE plans without running trial transforms. A plan is tied to its buffers, so the
    // loop below refills x and y in place.
    const Plan farPlan(fftw_plan_dft_r2c_1d(static_cast<int>(fftSize), x.get(), xSpectrum.get(), FFTW_ESTIMATE));
    const Plan nearPlan(fftw_plan_dft_r2c_1d(static_cast<int>(fftSize), y.get(), ySpectrum.get(), FFTW_ESTIMATE));
    std::vector<std::complex<double>> cross(bins);

    // Each far-end segment against the near end from the same instant on, long enough to hold
    // every lag up to maxLag: the circular correlation is then the linear one for those lags.
    for (size_t start = 0; start < far.size(); start += segment) {
        bool any = false;
        for (size_t i = 0; i < fftSize; ++i) {
            double value = 0.0;
            // Inactive samples become zeros instead of being cut out, which keeps the timing. The
            // clamp gives a tail beyond the last whole frame that frame's flag.
            if (i < segment && start + i < far.size() && active[std::min((start + i) / frameLength, active.size() - 1)]) {
                value = far[start + i];
                any = any || value != 0.0;
            }
            x[i] = value;
        }
        if (!any)
            continue;
        for (size_t i = 0; i < fftSize; ++i)
            y[i] = start + i < near.size() ? near[start + i] : 0.0;
        fftw_execute(farPlan.get());
        fftw_execute(nearPlan.get());
        for (size_t k = 0; k < bins; ++k) {
            const std::complex<double> X(xSpectrum[k][0], xSpectrum[k][1]);
            const std::complex<double> Y(ySpectrum[k][0], ySpectrum[k][1]);
            // With the conjugate on the far side, a near end that lags the far end peaks at a
            // positive lag.
            cross[k] += Y * std::conj(X);
        }
    }

    // Phase transform: keep only the phase of the cross spectrum, over the speech band.
    const size_t lowBin = static_cast<size_t>(std::ceil(100.0 * fftSize / rate));
    for (size_t k = 0; k < bins; ++k) {
        const double magnitude = std::abs(cross[k]);
        // Dividing by a vanishing magnitude would turn rounding noise into full-weight phase, so
        // such bins are zeroed, as are those below 100 Hz.
        const std::complex<double> weighted = k >= lowBin && magnitude > 1e-12 ? cross[k] / magnitude : 0.0;
        xSpectrum[k][0] = weighted.real();
        xSpectrum[k][1] = weighted.imag();
    }
    // The far buffers are reused for the inverse. FFTW leaves it unscaled, which is harmless
    // because only positions and ratios of x are used.
    const Plan inversePlan(fftw_plan_dft_c2r_1d(static_cast<int>(fftSize), xSpectrum.get(), x.get(), FFTW_ESTIMATE));
    fftw_execute(inversePlan.get());

    const size_t lags = std::min(maxLag, fftSize - 2);
    size_t peak = 0;
    // Magnitudes are compared, so an echo with inverted polarity is found as well.
    for (size_t k = 0; k <= lags; ++k)
        if (std::abs(x[k]) > std::abs(x[peak]))
            peak = k;
    const double peakValue = std::abs(x[peak]);
    // An all-zero near end, for instance, leaves every bin and so every lag at zero.
    if (peakValue <= 0.0) {
        estimate.reason = "the recordings do not correlate";
        return estimate;
    }

    // Best competing lag away from the peak: a second echo path or chance correlation.
    const size_t guard = static_cast<size_t>(rate / 1000);
    double second = 0.0;
    // Lags within 1 ms of the peak (16 samples at 16000 Hz) belong to it. Adding the guard to k
    // avoids an unsigned underflow when the peak is near zero.
    for (size_t k = 0; k <= lags; ++k)
        if (k + guard < peak || k > peak + guard)
            second = std::max(second, std::abs(x[k]));

    double lag = static_cast<double>(peak);
    if (peak > 0 && peak < lags) {
        // A parabola through the three points moves the lag toward the higher neighbour: a = 0.6,
        // b = 1.0, c = 0.8 give 0.5 * -0.2 / -0.6, about +0.17 samples.
        const double a = std::abs(x[peak - 1]), b = peakValue, c = std::abs(x[peak + 1]);
        const double denominator = a - 2.0 * b + c;
        if (denominator < 0.0)
            lag += std::clamp(0.5 * (a - c) / denominator, -0.5, 0.5);
    }
    estimate.delayMs = lag * 1000.0 / rate;
    // A runner-up at 60% of the peak gives 0.4 and passes kMinConfidence; one at 70% gives 0.3 and
    // does not. The delay is filled in either way.
    estimate.confidence = std::clamp(1.0 - second / peakValue, 0.0, 1.0);
    estimate.reliable = estimate.confidence >= kMinConfidence;
    if (!estimate.reliable)
        estimate.reason = "no clear correlation peak";
    return estimate;
}
