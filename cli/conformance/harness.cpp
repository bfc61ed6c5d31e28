/*
 * Plays a synthetic call through the canceller in 10 ms frames and records what went in at the
 * microphone and what came out. RunCall converts the float signals to 16-bit samples, then for
 * each frame hands over the far end before the near end. Faults act at three points: by replacing
 * the instance, by clearing the learn tag, or by rewriting the output after the library has
 * returned it. Those rewrites leave the canceller's own state untouched, so they do not feed back
 * into later frames.
 */
#include "conformance/harness.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "interface/AECLIB.h"
#include "interface/aec_state_view.h"
#include "synth/speech_synth.h"

namespace conformance {

namespace {

// The instance goes back through its own Release instead of delete, also when an exception ends
// the call.
struct Releaser {
    void operator()(AECLIB* instance) const { instance->Release(); }
};
using Instance = std::unique_ptr<AECLIB, Releaser>;

Instance NewInstance(int rate)
{
    Instance instance(GetAECObject());
    if (!instance)
        throw std::runtime_error("out of memory creating the canceller");
    if (instance->Init(static_cast<int16_t>(rate)) != 0)
        throw std::runtime_error("the canceller refused the rate " + std::to_string(rate) + " Hz");
    return instance;
}

int16_t Saturate(double value)
{
    // The clamp must come before the cast, which would be undefined for a double outside the
    // 16-bit range. The cast drops any fraction towards zero.
    return static_cast<int16_t>(std::clamp(value, -32768.0, 32767.0));
}

// Full scale is not symmetric: -1.0 maps to -32768 exactly, while 1.0 gives 32768 and saturates to
// 32767.
int16_t ToPcm(float value) { return Saturate(std::lround(static_cast<double>(value) * 32768.0)); }

// Far end audible at the microphone in this frame: a far-end frame from one reported delay ago
// back through a 500 ms hold (its echo tail and a plain suppressor's hangover) above -50 dB of full scale.
bool FarTalking(const std::vector<int16_t>& far, size_t frame, size_t length, size_t delayFrames)
{
    // -50 dB as a power ratio is 1e-5, so the mean square must exceed about 10737, an RMS of
    // roughly 104.
    constexpr double kThreshold = 32768.0 * 32768.0 * 1e-5;
    // With a delay of 6 frames, frame 100 looks at far-end frames 94 down to 44; one loud frame
    // among them is enough.
    for (size_t back = delayFrames; back <= delayFrames + 50; ++back) {
        // Near the start of the call there is no frame that far back, and the unsigned subtraction
        // below would wrap round.
        if (frame < back)
            continue;
        const size_t start = (frame - back) * length;
        double sum = 0.0;
        for (size_t i = 0; i < length; ++i)
            sum += static_cast<double>(far[start + i]) * far[start + i];
        if (sum / length > kThreshold)
            return true;
    }
    return false;
}

}  // namespace

std::string_view FaultName(Fault fault)
{
    switch (fault) {
    case Fault::None: return "none";
    case Fault::FrozenAdaptation: return "adaptation frozen";
    case Fault::FrozenAtMark: return "adaptation frozen at the mark";
    case Fault::ResetAtMark: return "filter reset at the mark";
    case Fault::SuppressionOff: return "suppression off";
    case Fault::HalfDuplex: return "half duplex";
    case Fault::WhiteComfortNoise: return "white comfort noise";
    case Fault::EchoAdded: return "echo estimate added";
    }
    return "?";
}

bool FaultApplies(Fault fault, int rate)
{
    // The state shows the last block's cancelled signal only, the whole frame at 8000 Hz alone.
    return fault != Fault::SuppressionOff || rate == 8000;
}

CallOutput RunCall(const Call& call, Fault fault)
{
    if (!FaultApplies(fault, call.rate))
        throw std::runtime_error("the fault '" + std::string(FaultName(fault)) + "' needs 8000 Hz");
    // 10 ms of samples: 80 at 8000 Hz, 160 at 16000 Hz.
    const size_t length = static_cast<size_t>(call.rate / 100);
    const size_t frames = call.far.size() / length;
    const size_t total = frames * length;
    CallOutput result;
    result.near.resize(total);
    result.out.resize(total);
    std::vector<int16_t> far(total);
    for (size_t i = 0; i < total; ++i) {
        far[i] = ToPcm(call.far[i]);
        // The three parts are summed before conversion, so rounding and clipping happen once, on
        // the mixture. Each vector must hold at least total samples, as no length is checked here.
        result.near[i] = ToPcm(call.echo[i] + call.talker[i] + call.noise[i]);
    }

    Instance instance = NewInstance(call.rate);
    // Without a mark this is the frame count, which f does not reach, so the faults tied to the
    // mark stay idle. A mark at 2.5 s is frame 250.
    const size_t markFrame = call.markSeconds < 0 ? frames : static_cast<size_t>(call.markSeconds * 100.0);
    const size_t delayFrames = static_cast<size_t>(call.reportedDelayMs / 10);
    // The fixed seed makes the substituted noise the same on each run.
    Rng whiteNoise(91);
    bool started = false;
    for (size_t f = 0; f < frames; ++f) {
        // The assignment releases the old instance. Since started stays set, processingStart keeps
        // the time of the first start-up.
        if (fault == Fault::ResetAtMark && f == markFrame)
            instance = NewInstance(call.rate);
        const bool learn = !(fault == Fault::FrozenAdaptation || (fault == Fault::FrozenAtMark && f >= markFrame));
        const std::span<const int16_t> farFrame(far.data() + f * length, length);
        const std::span<const int16_t> nearFrame(result.near.data() + f * length, length);
        const std::span<int16_t> outFrame(result.out.data() + f * length, length);
        // Read before this frame's two calls, so it describes the state in which the canceller
        // meets the frame.
        const bool passThrough = ViewFrontEnd(instance.get()).startupMode != 0;
        if (!passThrough && !started) {
            result.processingStart = static_cast<double>(f) / 100.0;
            started = true;
        }

        if (instance->PutFarEnd(farFrame.data(), static_cast<int16_t>(length), learn ? 1 : 0) != 0)
            throw std::runtime_error("the canceller refused a far-end frame");
        if (instance->ProcessNearEnd(nearFrame.data(), outFrame.data(), static_cast<int16_t>(length),
                                     static_cast<int16_t>(call.reportedDelayMs)) != 0)
            throw std::runtime_error("the canceller refused a near-end frame");

        switch (fault) {
        case Fault::SuppressionOff:
            // During start-up the library's own output is kept.
            if (!passThrough) {
                const CoreState& core = ViewCore(instance.get());
                for (size_t i = 0; i < length; ++i)
                    outFrame[i] = Saturate(core.cancelledBlock[i]);
            }
            break;
        case Fault::HalfDuplex:
            if (FarTalking(far, f, length, delayFrames))
                for (int16_t& s : outFrame)
                    s = static_cast<int16_t>(s / 10);
            break;
        case Fault::WhiteComfortNoise:
            if (FarTalking(far, f, length, delayFrames)) {
                double sum = 0.0;
                for (const int16_t s : outFrame)
                    sum += static_cast<double>(s) * s;
                const double rms = std::sqrt(sum / length);
                for (int16_t& s : outFrame)
                    s = Saturate(rms * whiteNoise.Gaussian());
            }
            break;
        case Fault::EchoAdded:
            // Taking the output as microphone minus echo estimate, 2 * near - out is microphone
            // plus estimate: 1000 in and 900 out become 1100.
            for (size_t i = 0; i < length; ++i)
                outFrame[i] = Saturate(2.0 * nearFrame[i] - outFrame[i]);
            break;
        default:
            break;
        }
    }
    return result;
}

}  // namespace conformance
