/*
 * Wraps a canceller behind the AECLIB interface and spoils its behaviour in one chosen way.
 * Far-end frames pass through PutFarEnd, which records their power; ProcessNearEnd lets the inner
 * canceller work and then alters its output, for some faults only while the recorded power says
 * the far end is audible. Init must succeed before either accepts a frame. The wrapper owns the
 * inner canceller and releases it in its own Release.
 */
#include "conformance/faulty_canceller.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

namespace conformance {

namespace {

// The clamp comes before the cast because converting an out-of-range double to int16_t is
// undefined; the fraction is dropped.
int16_t Saturate(double value) { return static_cast<int16_t>(std::clamp(value, -32768.0, 32767.0)); }

class FaultyCanceller final : public AECLIB {
public:
    // inner may be null, for faults that need no canceller; otherwise it is released together with
    // this object.
    FaultyCanceller(Fault fault, AECLIB* inner) : fault_(fault), inner_(inner) {}

    int32_t Init(int16_t sampleRate) override
    {
        if (inner_ != nullptr && inner_->Init(sampleRate) != 0)
            return -1;
        if (sampleRate != 8000 && sampleRate != 16000)
            return -1;
        // A frame is 10 ms: 80 samples at 8000 Hz, 160 at 16000 Hz. Until this is set, length_ is
        // 0 and the frame calls return -1.
        length_ = sampleRate / 100;
        farPowers_.fill(0.0);
        farFrames_ = 0;
        // The generator restarts from the same state, so repeated runs produce the same noise.
        noiseState_ = 91;
        return 0;
    }

    int32_t ProcessNearEnd(const int16_t* nearEnd, int16_t* out, int16_t length, int16_t delayMs) override
    {
        if (length_ == 0 || length != length_ || nearEnd == nullptr || out == nullptr)
            return -1;
        // The near end is copied first because out may be the same buffer, and the faults below
        // still need the original after the inner canceller has written. 160 samples hold the
        // longest frame.
        std::array<int16_t, 160> near{};
        std::memcpy(near.data(), nearEnd, sizeof(int16_t) * length);
        // Without an inner canceller, a delay outside 10 to 1100 ms is answered with -2, yet the
        // frame is still produced.
        int32_t result = delayMs < 10 || delayMs > 1100 ? -2 : 0;
        if (inner_ != nullptr)
            result = inner_->ProcessNearEnd(near.data(), out, length, delayMs);
        switch (fault_) {
        case Fault::Mute:
            std::fill(out, out + length, int16_t{0});
            break;
        case Fault::PassThrough:
            std::memcpy(out, near.data(), sizeof(int16_t) * length);
            break;
        case Fault::HalfDuplex:
            // A tenth of the amplitude is 20 dB down, and near-end speech in the frame is lowered
            // along with the echo.
            if (FarTalking(delayMs))
                for (int i = 0; i < length; ++i)
                    out[i] = static_cast<int16_t>(out[i] / 10);
            break;
        case Fault::WhiteComfortNoise:
            if (FarTalking(delayMs)) {
                double sum = 0.0;
                for (int i = 0; i < length; ++i)
                    sum += static_cast<double>(out[i]) * out[i];
                // The noise gets the level of the frame it replaces, so the loudness stays while
                // the content and its spectrum are lost.
                const double rms = std::sqrt(sum / length);
                for (int i = 0; i < length; ++i)
                    out[i] = Saturate(rms * Gaussian());
            }
            break;
        case Fault::EchoAdded:
            // What the canceller removed is near minus out; adding it instead gives 2 * near -
            // out. With near 1000 and out 300, 700 was removed and 1700 comes out.
            for (int i = 0; i < length; ++i)
                out[i] = Saturate(2.0 * near[i] - out[i]);
            break;
        // FrozenAdaptation takes effect in PutFarEnd, so the output needs no change here.
        default:
            break;
        }
        return result;
    }

    int32_t PutFarEnd(const int16_t* farEnd, int16_t length, int16_t tag) override
    {
        if (length_ == 0 || length != length_ || farEnd == nullptr)
            return -1;
        double sum = 0.0;
        for (int i = 0; i < length; ++i)
            sum += static_cast<double>(farEnd[i]) * farEnd[i];
        // farFrames_ counts all frames since Init, and its remainder picks the slot, so the newest
        // frame overwrites the oldest once 200 are stored.
        farPowers_[farFrames_ % farPowers_.size()] = sum / length;
        ++farFrames_;
        if (inner_ == nullptr)
            return 0;
        // For FrozenAdaptation the inner canceller sees tag 0 on every frame, whatever the caller
        // passed.
        return inner_->PutFarEnd(farEnd, length, fault_ == Fault::FrozenAdaptation ? int16_t{0} : tag);
    }

    int16_t GetFilterEnergy(float* energy) override
    {
        if (inner_ != nullptr)
            return inner_->GetFilterEnergy(energy);
        *energy = 0.0f;
        return 0;
    }

    // length leaves out the terminator, so the buffer needs length + 1 bytes. A text that does not
    // fit is refused, not shortened.
    int32_t GetVersion(char* buffer, int16_t length) override
    {
        char inner[256] = "no canceller";
        if (inner_ != nullptr && inner_->GetVersion(inner, static_cast<int16_t>(sizeof inner - 1)) != 0)
            inner[0] = '\0';
        const std::string text = std::string(inner) + ", made to misbehave: " + std::string(FaultName(fault_));
        if (buffer == nullptr || length < 0 || text.size() > static_cast<size_t>(length))
            return -1;
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        return 0;
    }

    int16_t Release() override
    {
        if (inner_ != nullptr)
            inner_->Release();
        // The object must come from new, and the caller's pointer is dead after this call.
        delete this;
        return 0;
    }

private:
    // Far end audible at the microphone now: a far-end frame from one reported delay ago back
    // through a 500 ms hold (its echo tail and a plain suppressor's hangover) above -50 dB of full scale.
    bool FarTalking(int16_t delayMs) const
    {
        // A mean square of about 10737, or an RMS of about 104.
        constexpr double kThreshold = 32768.0 * 32768.0 * 1e-5;
        const uint64_t delayFrames = static_cast<uint64_t>(std::clamp<int>(delayMs, 0, 1100) / 10);
        // back counts from the newest frame, which is 0. A delay of 120 ms examines frames 12 to
        // 62; the longest delay reaches back 160, still inside the ring of 200. The test against
        // farFrames_ skips frames not yet received.
        for (uint64_t back = delayFrames; back <= delayFrames + 50; ++back)
            if (back < farFrames_ && farPowers_[(farFrames_ - 1 - back) % farPowers_.size()] > kThreshold)
                return true;
        return false;
    }

    // Box-Muller: two uniform numbers give one normal value with mean 0 and variance 1.
    double Gaussian()
    {
        const auto uniform = [this] {
            noiseState_ = noiseState_ * 6364136223846793005ull + 1442695040888963407ull;
            // The top 53 bits fill a double's precision, and the added half keeps the result above
            // 0, where the logarithm would be infinite.
            return (static_cast<double>(noiseState_ >> 11) + 0.5) / 9007199254740992.0;
        };
        const double u = uniform(), v = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
    }

    Fault fault_;
    AECLIB* inner_;
    int length_ = 0;
    std::array<double, 200> farPowers_{};  // the last far-end frames' mean squares, a ring
    uint64_t farFrames_ = 0;
    uint64_t noiseState_ = 91;
};

}  // namespace

std::string_view FaultName(Fault fault)
{
    switch (fault) {
    case Fault::None:
        return "none";
    case Fault::FrozenAdaptation:
        return "adaptation frozen";
    case Fault::FrozenAtMark:
        return "adaptation frozen at the mark";
    case Fault::ResetAtMark:
        return "filter reset at the mark";
    case Fault::SuppressionOff:
        return "suppression off";
    case Fault::HalfDuplex:
        return "half duplex";
    case Fault::WhiteComfortNoise:
        return "white comfort noise";
    case Fault::EchoAdded:
        return "echo estimate added";
    case Fault::Mute:
        return "mute";
    case Fault::PassThrough:
        return "pass-through";
    }
    return "?";
}

// True for the faults FaultyCanceller carries out itself. A fault added to its methods must be
// listed here as well.
bool FaultWraps(Fault fault)
{
    switch (fault) {
    case Fault::FrozenAdaptation:
    case Fault::HalfDuplex:
    case Fault::WhiteComfortNoise:
    case Fault::EchoAdded:
    case Fault::Mute:
    case Fault::PassThrough:
        return true;
    default:
        return false;
    }
}

AECLIB* NewFaultyCanceller(Fault fault, Factory inner)
{
    AECLIB* wrapped = nullptr;
    // Mute and PassThrough overwrite the whole output, so the factory is not called for them.
    if (fault != Fault::Mute && fault != Fault::PassThrough) {
        wrapped = inner();
        if (wrapped == nullptr)
            return nullptr;
    }
    AECLIB* faulty = new (std::nothrow) FaultyCanceller(fault, wrapped);
    // Ownership passes only to a wrapper that was created; otherwise the inner canceller is
    // released here.
    if (faulty == nullptr && wrapped != nullptr)
        wrapped->Release();
    return faulty;
}

}  // namespace conformance
