#include "analysis/delay_tracker.h"

#include <algorithm>
#include <cmath>

#include "analysis/window_correlation.h"

namespace {

// A window is this many hops: a second of microphone at every rate.
constexpr size_t kWindowHops = 4;
// Share of the block's stretch of far end that must be active at a lag for its echo to show:
// speech is active in about 40 % of its 10 ms frames.
constexpr double kVoteActiveShare = 0.2;
// The floor per bin follows drops at once and rises by this factor a hop (about 0.3 dB a second).
constexpr double kFloorRise = 1.02;

}  // namespace

DelayTracker::DelayTracker(int rate, double maxDelayMs)
    : rate_(rate), maxLag_(static_cast<size_t>(std::lround(rate * maxDelayMs / 1000.0))),
      hop_(NextPowerOfTwo(static_cast<size_t>(rate / 4))), frameLength_(static_cast<size_t>(rate / 100))
{
    spectrum_ = std::make_unique<CrossSpectrum>(rate, hop_ * kWindowHops, maxLag_);
    const size_t range = spectrum_->FarLength();
    farRing_.assign(range, 0);
    nearRing_.assign(range, 0);
    farStage_.assign(range, 0);
    nearStage_.assign(hop_ * kWindowHops, 0);
    activeRing_.assign(range / frameLength_ + 1, 0);
    activeStage_.assign(activeRing_.size(), 0);
    const size_t bins = spectrum_->Bins();
    cross_.assign(bins, 0.0);
    power_.assign(bins, 0.0);
    floor_.assign(bins, 0.0);
}

DelayTracker::~DelayTracker() = default;

void DelayTracker::Push(std::span<const int16_t> far, std::span<const int16_t> near)
{
    const size_t length = std::min(far.size(), near.size());
    for (size_t i = 0; i < length; ++i) {
        farRing_[ringPos_] = far[i];
        nearRing_[ringPos_] = near[i];
        ringPos_ = ringPos_ + 1 == farRing_.size() ? 0 : ringPos_ + 1;
        ++samples_;
        framePower_ += static_cast<double>(far[i]) * far[i];
        if (++frameFill_ == frameLength_) {
            const bool active = activity_.Add(framePower_ / static_cast<double>(frameLength_));
            activeFrames_ += (active ? 1 : 0) - activeRing_[activePos_];
            activeRing_[activePos_] = active ? 1 : 0;
            activePos_ = activePos_ + 1 == activeRing_.size() ? 0 : activePos_ + 1;
            framePower_ = 0.0;
            frameFill_ = 0;
        }
        if (++hopFill_ == hop_) {
            hopFill_ = 0;
            // Pieces longer than a hop: the window before is finished at once.
            while (stage_ != 0)
                Step();
            StartWindow();
        }
    }
    if (stage_ != 0)
        Step();
}

// Copies the window's audio out of the rings, so that the transforms can follow over the next
// few pushes while the rings move on.
void DelayTracker::StartWindow()
{
    const size_t range = farRing_.size();
    for (size_t i = 0; i < range; ++i)
        farStage_[i] = farRing_[(ringPos_ + i) % range];
    // The block ends the far end's margin before the newest sample.
    const size_t block = nearStage_.size();
    const size_t margin = spectrum_->Margin();
    for (size_t i = 0; i < block; ++i)
        nearStage_[i] = nearRing_[(ringPos_ + range - margin - block + i) % range];
    for (size_t i = 0; i < activeRing_.size(); ++i)
        activeStage_[i] = activeRing_[(activePos_ + i) % activeRing_.size()];
    pendingActive_ = static_cast<double>(activeFrames_) * 0.01 >= 0.25;
    pendingEnd_ = Seconds() - static_cast<double>(margin) / rate_;
    stage_ = 1;
}

void DelayTracker::Step()
{
    if (stage_ == 1) {
        spectrum_->TransformFar(farStage_);
        stage_ = 2;
        return;
    }
    if (stage_ == 2) {
        spectrum_->TransformNear(nearStage_);
        std::fill(cross_.begin(), cross_.end(), 0.0);
        std::fill(power_.begin(), power_.end(), 0.0);
        spectrum_->AddTo(cross_, power_);
        stage_ = 3;
        return;
    }
    // The floor starts once the range holds a full window's far end of the stream.
    if (floorSet_) {
        for (size_t k = 0; k < power_.size(); ++k)
            floor_[k] = std::min(power_[k], floor_[k] * kFloorRise);
    } else if (samples_ >= static_cast<int64_t>(farRing_.size())) {
        std::copy(power_.begin(), power_.end(), floor_.begin());
        floorSet_ = true;
    }
    TrackWindow window;
    window.endSeconds = pendingEnd_;
    window.farActive = pendingActive_;
    if (pendingActive_) {
        const WindowPeak peak =
            spectrum_->Peak(cross_, power_, floorSet_ ? std::span<const double>(floor_) : std::span<const double>());
        window.salience = peak.salience;
        window.rival = peak.rival;
        window.lagMs = peak.lagSamples * 1000.0 / rate_;
        window.voted = peak.salience >= kMinSalience && peak.rival < kMaxRival && ActiveShareAt(window.lagMs) >= kVoteActiveShare &&
                       (!current_.established || ActiveShareAt(current_.delayMs) >= kVoteActiveShare);
    }
    stage_ = 0;
    ++windows_;
    latest_ = window;
    if (window.farActive)
        Decide(window);
}

// Share of active far-end frames over the block's stretch of the far end at the lag: the frames
// of the snapshot are oldest first and the newest ends with the block.
double DelayTracker::ActiveShareAt(double lagMs) const
{
    const size_t frames = activeStage_.size();
    const size_t blockFrames = nearStage_.size() / frameLength_;
    const auto lagFrames = static_cast<size_t>(std::lround(lagMs / 10.0 + static_cast<double>(spectrum_->Margin()) / frameLength_));
    const size_t end = frames > lagFrames ? frames - lagFrames : 0;
    const size_t begin = end > blockFrames ? end - blockFrames : 0;
    if (end <= begin)
        return 0.0;
    const auto count = std::count(activeStage_.begin() + static_cast<std::ptrdiff_t>(begin),
                                  activeStage_.begin() + static_cast<std::ptrdiff_t>(end), uint8_t{1});
    return static_cast<double>(count) / static_cast<double>(end - begin);
}

void DelayTracker::Decide(const TrackWindow& window)
{
    if (historyCount_ == kTrackHistory) {
        std::copy(history_.begin() + 1, history_.end(), history_.begin());
        --historyCount_;
    }
    history_[historyCount_++] = window.voted ? window.lagMs : -1.0;

    // The newest kTrackAgreeing windows all voted, within a path's width of each other.
    if (historyCount_ >= kTrackAgreeing) {
        std::array<double, kTrackAgreeing> recent{};
        std::copy(history_.begin() + historyCount_ - kTrackAgreeing, history_.begin() + historyCount_, recent.begin());
        std::sort(recent.begin(), recent.end());
        if (recent.front() >= 0.0 && recent.back() - recent.front() <= 2.0 * kPathWidthMs) {
            const double candidate = recent[kTrackAgreeing / 2];
            if (!current_.established || std::abs(candidate - current_.delayMs) > kPathWidthMs) {
                current_.changes += current_.established ? 1 : 0;
                current_.established = true;
                current_.delayMs = candidate;
                current_.sinceSeconds = window.endSeconds;
            }
        }
    }
    if (current_.established) {
        int on = 0;
        for (int i = 0; i < historyCount_; ++i)
            on += history_[i] >= 0.0 && std::abs(history_[i] - current_.delayMs) <= kPathWidthMs ? 1 : 0;
        current_.confidence = static_cast<double>(on) / historyCount_;
    }
}
