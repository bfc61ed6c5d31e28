#include "driver/canceller.h"

#include "files/errors.h"
#include "interface/AECLIB.h"
#include "instance/aec_state_view.h"

double MeanSquare(std::span<const int16_t> samples)
{
    double sum = 0.0;
    for (const int16_t s : samples)
        sum += static_cast<double>(s) * s;
    return samples.empty() ? 0.0 : sum / static_cast<double>(samples.size());
}

std::string LibraryVersion()
{
    AECLIB* instance = GetAECObject();
    if (instance == nullptr)
        return "unknown";
    char text[64] = {};
    const int32_t result = instance->GetVersion(text, sizeof text - 1);
    instance->Release();
    return result == 0 ? std::string(text) : std::string("unknown");
}

Canceller::Canceller(int rate, int delayMs, int tag)
    : instance_(GetAECObject()), rate_(rate), delayMs_(delayMs), tag_(tag)
{
    if (instance_ == nullptr)
        Fail(ExitCode::Failure, "out of memory creating the canceller");
    if (instance_->Init(static_cast<int16_t>(rate)) != 0) {
        instance_->Release();
        Fail(ExitCode::Failure, "the canceller refused the rate " + std::to_string(rate) + " Hz");
    }
}

Canceller::~Canceller() { instance_->Release(); }

FrameObservation Canceller::Process(std::span<const int16_t> far, std::span<const int16_t> near,
                                    std::span<int16_t> out)
{
    const int16_t length = static_cast<int16_t>(FrameLength());
    if (far.size() != near.size() || near.size() != static_cast<size_t>(length) || out.size() != near.size())
        Fail(ExitCode::Failure, "internal error: frame of the wrong length");

    FrameObservation obs;
    obs.farPower = MeanSquare(far);
    obs.nearPower = MeanSquare(near);
    obs.blockNearPower = MeanSquare(near.last(kBlockLength));  // before out, which may alias near, is written
    obs.passThrough = ViewFrontEnd(instance_).startupMode != 0;

    if (instance_->PutFarEnd(far.data(), length, static_cast<int16_t>(tag_)) != 0)
        Fail(ExitCode::Failure, "the canceller refused a far-end frame");
    const int32_t result = instance_->ProcessNearEnd(near.data(), out.data(), length, static_cast<int16_t>(delayMs_));
    if (result == -1)
        Fail(ExitCode::Failure, "the canceller refused a near-end frame");

    const CoreState& core = ViewCore(instance_);
    obs.outPower = MeanSquare(out);
    double linear = 0.0;
    for (const float v : core.cancelledBlock)
        linear += static_cast<double>(v) * v;
    obs.linearPower = linear / kBlockLength;
    obs.farDelay = core.filter.farDelay;
    obs.reportedDelayMs = delayMs_;
    obs.queueCount = ViewFrontEnd(instance_).queueCount;
    obs.filterEnergy = core.levelTrackers.filterEnergy;
    obs.subBlocks = kSubBlocksPerBlock;
    for (int k = 0; k < kSubBlocksPerBlock; ++k) {
        const int state = core.talkStateParams.talkStateBySubBlock[k];
        if (state >= 1 && state <= 4)
            obs.talkStates[state - 1] += 1;
        obs.suppressed += core.talkStateParams.suppressBySubBlock[k] != 0 ? 1 : 0;
    }
    obs.peakDoubleTalk = core.peak.doubleTalk != 0;
    obs.adaptEnabled = core.control.adaptEnabled != 0;
    return obs;
}

std::span<const float> Canceller::Taps() const { return ViewCore(instance_).filter.taps; }

int32_t Canceller::FarDelay() const { return ViewCore(instance_).filter.farDelay; }
