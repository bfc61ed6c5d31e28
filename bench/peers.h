// The cancellers compared frame by frame on the same input: ours through its exported interface, and
// two installed peers driven the way a host would drive them.
#pragma once
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <speex/speex_echo.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include "AECLIB.h"

namespace bench {

// Thrown when a library object cannot be created or set up, so a failure stops the run before that
// canceller is given a frame.
struct CancellerError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The three wrappers share one shape: a constructor taking rate and delay, kName, Restart, and a
// Process that handles one 10 ms mono frame. A template such as FramesPerSecond can therefore take
// one in place of another.
class OurCanceller {
public:
    OurCanceller(int rate, int delayMs) : aec_(GetAECObject()), frame_(rate / 100), delayMs_(delayMs), rate_(rate)
    {
        if (aec_ == nullptr)
            throw CancellerError("GetAECObject failed");
        Restart();
    }
    // The object comes from GetAECObject and goes back through Release, not delete. Copying is
    // disabled because two owners would release it twice.
    ~OurCanceller() { aec_->Release(); }
    OurCanceller(const OurCanceller&) = delete;
    OurCanceller& operator=(const OurCanceller&) = delete;

    static constexpr const char* kName = "echocancel";
    void Restart()
    {
        // Init takes a 16-bit rate, so rate_ has to stay at or below 32767 to survive the cast.
        if (aec_->Init(static_cast<int16_t>(rate_)) != 0)
            throw CancellerError("Init failed");
    }
    void Process(const int16_t* far, const int16_t* near, int16_t* out)
    {
        // The far end goes in first, so this frame's reference is already there when the
        // microphone frame is processed.
        aec_->PutFarEnd(far, static_cast<int16_t>(frame_), 1);
        aec_->ProcessNearEnd(near, out, static_cast<int16_t>(frame_), static_cast<int16_t>(delayMs_));
    }
    AECLIB* Instance() const { return aec_; }

private:
    AECLIB* aec_;
    int frame_, delayMs_, rate_;
};

// Its filter spans at least our 512 taps; the far end reaches it pre-delayed by the reported delay.
class SpeexCanceller {
public:
    SpeexCanceller(int rate, int delayMs)
        : frame_(rate / 100), state_(speex_echo_state_init(frame_, 512)),
          delayLine_(static_cast<size_t>(delayMs) * rate / 1000, 0), delayed_(frame_)
    {
        if (state_ == nullptr)
            throw CancellerError("speex_echo_state_init failed");
        int r = rate;
        speex_echo_ctl(state_, SPEEX_ECHO_SET_SAMPLING_RATE, &r);
    }
    ~SpeexCanceller() { speex_echo_state_destroy(state_); }
    SpeexCanceller(const SpeexCanceller&) = delete;
    SpeexCanceller& operator=(const SpeexCanceller&) = delete;

    static constexpr const char* kName = "speexdsp";
    void Restart()
    {
        // The delay line is cleared along with the filter; otherwise the first frames after a
        // restart would carry far-end audio from the previous run.
        speex_echo_state_reset(state_);
        std::fill(delayLine_.begin(), delayLine_.end(), 0);
        position_ = 0;
    }
    void Process(const int16_t* far, const int16_t* near, int16_t* out)
    {
        for (int i = 0; i < frame_; ++i) {
            // A delay of zero samples leaves nothing to index, so the far end passes straight
            // through.
            if (delayLine_.empty()) {
                delayed_[i] = far[i];
                continue;
            }
            // Reading the slot before overwriting it makes the delay exactly the length of the
            // line. With three slots, input a b c d comes out as 0 0 0 a, and the position carries
            // over between frames.
            delayed_[i] = delayLine_[position_];
            delayLine_[position_] = far[i];
            position_ = position_ + 1 == delayLine_.size() ? 0 : position_ + 1;
        }
        // Speex takes the microphone signal before the loudspeaker signal, the reverse of this
        // method's own parameters.
        speex_echo_cancellation(state_, near, delayed_.data(), out);
    }

private:
    int frame_;
    SpeexEchoState* state_;
    std::vector<int16_t> delayLine_;
    std::vector<int16_t> delayed_;
    size_t position_ = 0;
};

// The legacy full-band canceller alone, every other component of the processing module off.
class WebRtcCanceller {
public:
    WebRtcCanceller(int rate, int delayMs) : apm_(webrtc::AudioProcessing::Create()), rate_(rate), delayMs_(delayMs)
    {
        if (!apm_)
            throw CancellerError("AudioProcessing::Create failed");
        apm_->high_pass_filter()->Enable(false);
        apm_->noise_suppression()->Enable(false);
        apm_->gain_control()->Enable(false);
        apm_->voice_detection()->Enable(false);
        apm_->level_estimator()->Enable(false);
        if (apm_->echo_cancellation()->Enable(true) != 0)
            throw CancellerError("echo_cancellation()->Enable failed");
        for (webrtc::AudioFrame* f : {&far_, &near_}) {
            f->sample_rate_hz_ = rate;
            f->num_channels_ = 1;
            f->samples_per_channel_ = static_cast<size_t>(rate / 100);
        }
    }
    WebRtcCanceller(const WebRtcCanceller&) = delete;
    WebRtcCanceller& operator=(const WebRtcCanceller&) = delete;

    static constexpr const char* kName = "webrtc-legacy";
    void Restart()
    {
        // Initialize clears the signal state but keeps the component settings, so the
        // constructor's Enable calls need not be repeated.
        if (apm_->Initialize() != 0)
            throw CancellerError("AudioProcessing::Initialize failed");
    }
    void Process(const int16_t* far, const int16_t* near, int16_t* out)
    {
        const size_t n = far_.samples_per_channel_;
        std::copy(far, far + n, far_.data_);
        apm_->AnalyzeReverseStream(&far_);
        std::copy(near, near + n, near_.data_);
        // The module wants the delay set anew before each ProcessStream while echo cancellation is
        // on. ProcessStream works in place, hence the copies into and out of near_.
        apm_->set_stream_delay_ms(delayMs_);
        apm_->ProcessStream(&near_);
        std::copy(near_.data_, near_.data_ + n, out);
    }

private:
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    webrtc::AudioFrame far_, near_;
    int rate_, delayMs_;
};

}  // namespace bench
