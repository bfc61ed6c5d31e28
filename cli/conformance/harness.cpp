/*
 * Turns a call's float signals into 16-bit frames, feeds them through a canceller and returns both
 * the microphone signal and the output. RunCall settles which factory to use, checks that the
 * fault can be applied, then keeps one instance across the frames so that what it has learnt
 * carries over. Wrapping faults act inside that instance; those tied to the mark or to internal
 * state act in the frame loop.
 */
#include "conformance/harness.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "conformance/faulty_canceller.h"
#include "interface/AECLIB.h"
#include "instance/aec_state_view.h"

namespace conformance {

namespace {

struct Releaser {
    void operator()(AECLIB* instance) const { instance->Release(); }
};
using Instance = std::unique_ptr<AECLIB, Releaser>;

Instance NewInstance(int rate, Fault fault, Factory factory)
{
    Instance instance(FaultWraps(fault) ? NewFaultyCanceller(fault, factory) : factory());
    if (!instance)
        throw std::runtime_error("out of memory creating the canceller");
    if (instance->Init(static_cast<int16_t>(rate)) != 0)
        throw std::runtime_error("the canceller refused the rate " + std::to_string(rate) + " Hz");
    return instance;
}

// The fraction is cut toward zero, so a caller that wants rounding does it first, as ToPcm does.
// Full scale 1.0 arrives from there as 32768 and is held at 32767, while -1.0 fits as -32768.
int16_t Saturate(double value)
{
    return static_cast<int16_t>(std::clamp(value, -32768.0, 32767.0));
}

int16_t ToPcm(float value) { return Saturate(std::lround(static_cast<double>(value) * 32768.0)); }

}  // namespace

bool FaultApplies(Fault fault, int rate, bool linked)
{
    // The state shows the last block's cancelled signal only, the whole frame at 8000 Hz alone,
    // and only of the linked canceller.
    return fault != Fault::SuppressionOff || (rate == 8000 && linked);
}

CallOutput RunCall(const Call& call, Fault fault, Factory factory)
{
    // Must be noted before the null factory is replaced, or the linked canceller would pass for a
    // loaded one.
    const bool linked = factory == nullptr;
    if (linked)
        factory = GetAECObject;
    if (!FaultApplies(fault, call.rate, linked))
        throw std::runtime_error("the fault '" + std::string(FaultName(fault)) +
                                 "' needs the linked canceller at 8000 Hz");
    const size_t length = static_cast<size_t>(call.rate / 100);
    // The far end sets the length, so the other three signals must be at least as long. At 16000
    // Hz, 1650 samples make 10 frames of 160 and the last 50 are dropped.
    const size_t frames = call.far.size() / length;
    const size_t total = frames * length;
    CallOutput result;
    result.near.resize(total);
    result.out.resize(total);
    std::vector<int16_t> far(total);
    for (size_t i = 0; i < total; ++i) {
        far[i] = ToPcm(call.far[i]);
        result.near[i] = ToPcm(call.echo[i] + call.talker[i] + call.noise[i]);
    }

    Instance instance = NewInstance(call.rate, fault, factory);
    // A negative mark becomes the frame count, which the loop never reaches; 2.5 s becomes frame
    // 250.
    const size_t markFrame = call.markSeconds < 0 ? frames : static_cast<size_t>(call.markSeconds * 100.0);
    for (size_t f = 0; f < frames; ++f) {
        if (fault == Fault::ResetAtMark && f == markFrame)
            instance = NewInstance(call.rate, fault, factory);
        const bool learn = !(fault == Fault::FrozenAtMark && f >= markFrame);
        const std::span<const int16_t> farFrame(far.data() + f * length, length);
        const std::span<const int16_t> nearFrame(result.near.data() + f * length, length);
        const std::span<int16_t> outFrame(result.out.data() + f * length, length);
        if (instance->PutFarEnd(farFrame.data(), static_cast<int16_t>(length), learn ? 1 : 0) != 0)
            throw std::runtime_error("the canceller refused a far-end frame");
        // A negative result ends the run only for reported delays of 10 to 1100 ms; outside that
        // range the call goes on.
        if (instance->ProcessNearEnd(nearFrame.data(), outFrame.data(), static_cast<int16_t>(length),
                                     static_cast<int16_t>(call.reportedDelayMs)) < 0 &&
            call.reportedDelayMs >= 10 && call.reportedDelayMs <= 1100)
            throw std::runtime_error("the canceller refused a near-end frame");
        // Overwrites the frame after processing, and only once startupMode is 0; before that the
        // canceller's own output stands.
        if (fault == Fault::SuppressionOff && ViewFrontEnd(instance.get()).startupMode == 0) {
            const CoreState& core = ViewCore(instance.get());
            for (size_t i = 0; i < length; ++i)
                outFrame[i] = Saturate(core.cancelledBlock[i]);
        }
    }
    return result;
}

}  // namespace conformance
