// One window of the far-end-to-microphone correlation: the microphone block against the far end
// that could have reached it (the same block and up to maxLag before it), as a cross spectrum,
// and the weighted phase transform that turns accumulated spectra into a lag and its salience.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

// The smallest power of two at least n: the transform sizes of the correlation.
size_t NextPowerOfTwo(size_t n);
// Planning is not thread-safe in FFTW, executing a plan is: every plan of the tool is made and
// destroyed under this lock.
std::mutex& FftwPlanMutex();

struct WindowPeak {
    double lagSamples = 0;  // sub-sample interpolated
    double salience = 0;    // peak over the RMS of the correlation at every other lag
    double rival = 0;       // the strongest lag a path's width or more away, over the peak
};

// Salience a window's peak needs to count as a vote: the largest of some ten thousand lags of
// uncorrelated noise stands about 4.5 RMS high.
constexpr double kMinSalience = 7.0;
// A rival peak this close to the peak's height leaves the lag in doubt: a periodic far end (a
// tone, a held note) correlates equally at every period.
constexpr double kMaxRival = 0.8;
// Lags closer than this to the peak are its own shoulders and the first reflections.
constexpr double kPeakWidthSeconds = 0.0025;

class CrossSpectrum {
public:
    CrossSpectrum(int rate, size_t blockLength, size_t maxLag);
    ~CrossSpectrum();
    CrossSpectrum(const CrossSpectrum&) = delete;
    CrossSpectrum& operator=(const CrossSpectrum&) = delete;

    size_t BlockLength() const { return block_; }
    size_t MaxLag() const { return maxLag_; }
    // The far end reaches a margin beyond both ends of the lags searched, so that the fades at
    // the ends of the far range and of the block never meet at a searched lag.
    size_t Margin() const { return margin_; }
    size_t FarLength() const { return block_ + maxLag_ + 2 * margin_; }
    size_t Bins() const { return size_ / 2 + 1; }

    // The three transforms of a window, so that a caller can spread them over several calls.
    // The far-end range is FarLength() samples ending Margin() after the block's last sample;
    // `far` is placed at `offset` in it (zeros elsewhere, for a range reaching before or past the
    // recording). near: up to BlockLength() samples.
    void TransformFar(std::span<const int16_t> far, size_t offset = 0);
    void TransformNear(std::span<const int16_t> near);
    // cross += Y X*, farPower += |X|^2 of the last two transforms.
    void AddTo(std::span<std::complex<double>> cross, std::span<double> farPower) const;
    // The same into zeroed spectra, without zeroing them: what AddTo leaves there, bit for bit.
    void SetTo(std::span<std::complex<double>> cross, std::span<double> farPower) const;
    // |X|^2 of the last far-end transform alone, as AddTo leaves it in a zeroed farPower.
    void FarPower(std::span<double> farPower) const;

    // The lag of the strongest correlation of accumulated spectra: phase transform, each bin
    // weighted by how far the far end stands above its floor there, so that bins the far end
    // does not reach (band limits, noise both recordings share) do not vote.
    WindowPeak Peak(std::span<const std::complex<double>> cross, std::span<const double> farPower,
                    std::span<const double> farFloor);
    // The peak of the spectra the last Peak took, under another floor: the magnitudes of the
    // cross spectrum are those Peak took, not taken again.
    WindowPeak PeakAgain(std::span<const std::complex<double>> cross, std::span<const double> farPower,
                         std::span<const double> farFloor);

private:
    void Taper(double* samples, size_t length) const;
    WindowPeak WeightedPeak(std::span<const std::complex<double>> cross, std::span<const double> farPower,
                            std::span<const double> farFloor);
    struct Buffers;
    int rate_;
    size_t block_, maxLag_, margin_, size_;
    std::unique_ptr<Buffers> buffers_;
};
