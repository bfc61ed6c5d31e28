/*
 * Converts one channel of audio from one sample rate to another, piece by piece. Process runs
 * src_process over each piece in blocks the size of scratch_ and appends the results to out. The
 * converter's state carries over between calls, so pieces must come in stream order, the last with
 * endOfInput set.
 */
#include "audio/resampler.h"

#include <string>

#include "common/errors.h"

// The ratio is output over input: 16000 to 48000 gives 3.0.
Resampler::Resampler(int fromRate, int toRate) : ratio_(static_cast<double>(toRate) / fromRate)
{
    int error = 0;
    state_.reset(src_new(SRC_SINC_BEST_QUALITY, 1, &error));
    if (!state_)
        Fail(ExitCode::Failure, std::string("sample-rate converter: ") + src_strerror(error));
    scratch_.resize(8192);
}

void Resampler::Process(std::span<const float> in, bool endOfInput, std::vector<float>& out)
{
    SRC_DATA data{};
    data.src_ratio = ratio_;
    data.end_of_input = endOfInput ? 1 : 0;
    size_t offset = 0;
    for (;;) {
        data.data_in = in.data() + offset;
        data.input_frames = static_cast<long>(in.size() - offset);
        data.data_out = scratch_.data();
        data.output_frames = static_cast<long>(scratch_.size());
        const int error = src_process(state_.get(), &data);
        if (error != 0)
            Fail(ExitCode::Failure, std::string("sample-rate converter: ") + src_strerror(error));
        offset += static_cast<size_t>(data.input_frames_used);
        out.insert(out.end(), scratch_.begin(), scratch_.begin() + data.output_frames_gen);
        const bool inputDone = offset >= in.size();
        // A full block may mean more output is waiting, so the loop goes on even with the input
        // used up.
        const bool outputFull = data.output_frames_gen == static_cast<long>(scratch_.size());
        // Without more input the converter stops producing; at the end it drains to nothing.
        if (inputDone && !outputFull && (!endOfInput || data.output_frames_gen == 0))
            break;
    }
}
