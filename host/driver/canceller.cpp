/*
 * Runs far-end and near-end frames through a canceller instance and records what it did with each.
 * Process has two halves, Before and After, around the near-end call. Without a seat that call is
 * made directly; with one, the frame joins the group's pending_ list, and the last thread to
 * arrive, or one that leaves, runs the whole round while the others sleep. The group's mutex_
 * guards the list, the member count and the round number.
 */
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
    // Zero-filled and offered one byte short, so the text stays terminated even when the version
    // fills it.
    char text[64] = {};
    const int32_t result = instance->GetVersion(text, sizeof text - 1);
    instance->Release();
    return result == 0 ? std::string(text) : std::string("unknown");
}

Canceller::Canceller(int rate, int delayMs, int tag, CancellerSeat* seat)
    : instance_(GetAECObject()), rate_(rate), delayMs_(delayMs), tag_(tag), seat_(seat)
{
    if (instance_ == nullptr)
        Fail(ExitCode::Failure, "out of memory creating the canceller");
    if (instance_->Init(static_cast<int16_t>(rate)) != 0) {
        // A constructor that throws never reaches the destructor, so the instance is released here
        // first.
        instance_->Release();
        Fail(ExitCode::Failure, "the canceller refused the rate " + std::to_string(rate) + " Hz");
    }
}

Canceller::~Canceller()
{
    Finished();
    instance_->Release();
}

// Clearing seat_ makes a second call do nothing, such as the destructor's after an explicit one; a
// frame processed after this goes to the instance directly.
void Canceller::Finished()
{
    if (seat_)
        seat_->Leave();
    seat_ = nullptr;
}

// Finished and the seat's own destructor both come here, so the flag counts the seat out once
// only; a second decrement of members_ would start rounds before every run had arrived.
void CancellerSeat::Leave()
{
    if (seated_)
        group_.Leave();
    seated_ = false;
}

FrameObservation Canceller::Process(std::span<const int16_t> far, std::span<const int16_t> near,
                                    std::span<int16_t> out)
{
    if (seat_)
        return seat_->group_.Process(*this, far, near, out);
    FrameObservation obs = Before(far, near, out);
    const int32_t result = instance_->ProcessNearEnd(near.data(), out.data(), static_cast<int16_t>(FrameLength()),
                                                     static_cast<int16_t>(delayMs_));
    After(result, out, obs);
    return obs;
}

FrameObservation Canceller::Before(std::span<const int16_t> far, std::span<const int16_t> near, std::span<int16_t> out)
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
    return obs;
}

void Canceller::After(int32_t result, std::span<const int16_t> out, FrameObservation& obs) const
{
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
        // State 1 counts in talkStates[0], state 4 in talkStates[3]; a value outside 1..4 is
        // counted nowhere, so the four may add up to less than subBlocks.
        if (state >= 1 && state <= 4)
            obs.talkStates[state - 1] += 1;
        obs.suppressed += core.talkStateParams.suppressBySubBlock[k] != 0 ? 1 : 0;
    }
    obs.peakDoubleTalk = core.peak.doubleTalk != 0;
    obs.adaptEnabled = core.control.adaptEnabled != 0;
}

std::span<const float> Canceller::Taps() const { return ViewCore(instance_).filter.taps; }

int32_t Canceller::FarDelay() const { return ViewCore(instance_).filter.farDelay; }

void CancellerGroup::Leave()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // With three members and two frames waiting, the third's leaving makes it two of two, and the
    // leaving thread must run the round itself, since both others are asleep.
    members_ -= 1;
    // The frames already handed over no longer wait for this member.
    if (!pending_.empty() && static_cast<int>(pending_.size()) >= members_)
        RunPending();
}

FrameObservation CancellerGroup::Process(Canceller& c, std::span<const int16_t> far, std::span<const int16_t> near,
                                         std::span<int16_t> out)
{
    // Done outside the lock, as it works on this run's instance alone; a frame refused here throws
    // before anything is queued.
    FrameObservation obs = c.Before(far, near, out);
    int32_t result = 0;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Taken under the lock, so that a spurious wake-up is told apart from this frame's round
        // being done, even if the next round is already gathering. The request points at result
        // and the caller's buffers, which stay alive because this thread waits.
        const uint64_t round = round_;
        pending_.push_back(Request{&c, near, out, &result});
        if (static_cast<int>(pending_.size()) >= members_)
            RunPending();
        else
            done_.wait(lock, [&] { return round_ != round; });
    }
    c.After(result, out, obs);
    return obs;
}

void CancellerGroup::RunPending()
{
    const size_t n = pending_.size();
    instances_.resize(n);
    nears_.resize(n);
    outs_.resize(n);
    lengths_.resize(n);
    delays_.resize(n);
    last_.assign(n, 0);
    for (size_t k = 0; k < n; ++k) {
        const Request& r = pending_[k];
        instances_[k] = r.canceller->instance_;
        nears_[k] = r.near.data();
        outs_[k] = r.out.data();
        lengths_[k] = static_cast<int16_t>(r.canceller->FrameLength());
        delays_[k] = static_cast<int16_t>(r.canceller->DelayMs());
    }
    AECProcessNearEndGroup(instances_.data(), nears_.data(), outs_.data(), lengths_.data(), delays_.data(),
                           last_.data(), static_cast<int32_t>(n));
    // Results are stored before the round number moves, since a woken thread goes on to use its
    // own as soon as it has the lock.
    for (size_t k = 0; k < n; ++k)
        *pending_[k].result = last_[k];
    pending_.clear();
    round_ += 1;
    done_.notify_all();
}
