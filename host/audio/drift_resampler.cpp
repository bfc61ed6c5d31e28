#include "audio/drift_resampler.h"

#include <algorithm>
#include <string>

#include "audio/frame_source.h"
#include "policy/sample_conversion.h"
#include "files/errors.h"

DriftResampler::DriftResampler(double ratio)
{
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // One thread, as the rate converter: the result does not depend on the machine's cores.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    state_.reset(soxr_create(1.0, ratio, 1, &error, &io, &quality, &runtime));
    if (!state_ || error != nullptr)
        Fail(ExitCode::Failure, std::string("clock-drift resampler: ") + (error != nullptr ? error : "cannot start"));
    scratch_.resize(8192);
}

void DriftResampler::Process(std::span<const float> in, bool endOfInput, std::vector<float>& out)
{
    size_t offset = 0;
    while (offset < in.size()) {
        size_t used = 0, made = 0;
        const soxr_error_t error = soxr_process(state_.get(), in.data() + offset, in.size() - offset, &used,
                                                scratch_.data(), scratch_.size(), &made);
        if (error != nullptr)
            Fail(ExitCode::Failure, std::string("clock-drift resampler: ") + error);
        offset += used;
        out.insert(out.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(made));
    }
    if (!endOfInput)
        return;
    for (;;) {
        size_t made = 0;
        const soxr_error_t error =
            soxr_process(state_.get(), nullptr, 0, nullptr, scratch_.data(), scratch_.size(), &made);
        if (error != nullptr)
            Fail(ExitCode::Failure, std::string("clock-drift resampler: ") + error);
        if (made == 0)
            break;
        out.insert(out.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(made));
    }
}

std::vector<float> ResampleByRatio(std::span<const float> x, double ratio)
{
    DriftResampler resampler(ratio);
    std::vector<float> out;
    out.reserve(static_cast<size_t>(static_cast<double>(x.size()) * ratio) + 64);
    resampler.Process(x, true, out);
    return out;
}

std::vector<int16_t> ResampleByRatio(std::span<const int16_t> x, double ratio)
{
    std::vector<float> in(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        in[i] = FromSample(x[i]);
    const std::vector<float> out = ResampleByRatio(in, ratio);
    std::vector<int16_t> samples(out.size());
    for (size_t i = 0; i < out.size(); ++i)
        samples[i] = ToSample(out[i]);
    return samples;
}

DriftCorrectedSource::DriftCorrectedSource(FrameSource& source, double ratio)
    : source_(source), resampler_(ratio), piece_(4096)
{
}

void DriftCorrectedSource::Fill(size_t wanted)
{
    while (!ended_ && pending_.size() - pendingStart_ < wanted) {
        const size_t real = source_.Next(piece_);
        ended_ = real < piece_.size();
        in_.resize(real);
        for (size_t i = 0; i < real; ++i)
            in_[i] = FromSample(piece_[i]);
        out_.clear();
        resampler_.Process(in_, ended_, out_);
        if (pendingStart_ > 0 && pendingStart_ >= pending_.size() / 2) {
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingStart_));
            pendingStart_ = 0;
        }
        for (const float v : out_)
            pending_.push_back(ToSample(v));
    }
}

size_t DriftCorrectedSource::Next(std::span<int16_t> out)
{
    Fill(out.size());
    const size_t real = std::min(out.size(), pending_.size() - pendingStart_);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pendingStart_), real, out.begin());
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(real), out.end(), int16_t{0});
    pendingStart_ += real;
    return real;
}

std::span<const int16_t> DriftCorrectedSource::Peek(size_t samples)
{
    Fill(samples);
    return std::span<const int16_t>(pending_).subspan(pendingStart_,
                                                     std::min(samples, pending_.size() - pendingStart_));
}
