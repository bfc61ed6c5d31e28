/*
 * Pushes mono float samples through one soxr stream and appends whatever comes out to the caller's
 * vector. The stream keeps its filter state between calls of Process, so pieces must come in
 * order, with the end flagged once, on the last.
 */
#include "audio/resampler.h"

#include <string>

#include "files/errors.h"

Resampler::Resampler(double fromRate, double toRate)
{
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // One thread: the tool's workers already fill the cores, and the result does not depend on them.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    state_.reset(soxr_create(fromRate, toRate, 1, &error, &io, &quality, &runtime));
    if (!state_ || error != nullptr)
        Fail(ExitCode::Failure, std::string("sample-rate converter: ") + (error != nullptr ? error : "cannot start"));
    scratch_.resize(8192);
}

void Resampler::Process(std::span<const float> in, bool endOfInput, std::vector<float>& out)
{
    size_t offset = 0;
    // soxr may stop short of the whole piece when scratch_ is full, so the loop goes on from what
    // it used; a call may also yield nothing while the filter fills.
    while (offset < in.size()) {
        size_t used = 0, made = 0;
        const soxr_error_t error = soxr_process(state_.get(), in.data() + offset, in.size() - offset, &used,
                                                scratch_.data(), scratch_.size(), &made);
        if (error != nullptr)
            Fail(ExitCode::Failure, std::string("sample-rate converter: ") + error);
        offset += used;
        out.insert(out.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(made));
    }
    if (!endOfInput)
        return;
    // No more input: the filter's tail comes out until the converter has nothing left.
    for (;;) {
        // Null input marks the end to soxr. A call gives at most 8192 samples: a tail of 10000
        // could come out as 8192, then 1808, and the next, empty result ends the loop.
        size_t made = 0;
        const soxr_error_t error =
            soxr_process(state_.get(), nullptr, 0, nullptr, scratch_.data(), scratch_.size(), &made);
        if (error != nullptr)
            Fail(ExitCode::Failure, std::string("sample-rate converter: ") + error);
        if (made == 0)
            break;
        out.insert(out.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(made));
    }
}
