#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "analysis/far_activity.h"
#include "analysis/summary.h"
#include "driver/canceller.h"
#include "ground_truth_calls.h"

namespace {

// The run's attenuation figure beside the same formula over the frames the call's makers know
// to be far-only: the far end active at the true delay (its frames within 30 dB of its loud
// ones, as the tool counts them), the local talker silent.
struct Figures {
    std::optional<double> tool, truth;
    double toolSeconds = 0, truthSeconds = 0;
    std::optional<double> ceiling;
};

Figures Measure(const GroundTruthCall& call, int delayMs)
{
    Canceller canceller(call.rate, delayMs);
    RunStats stats(call.rate, delayMs, 100);
    const size_t frame = static_cast<size_t>(call.rate / 100);
    const std::vector<bool> farActive = FarActivity(call.far, frame);
    const auto trueDelayFrames = static_cast<size_t>(call.delayMs / 10.0);
    auto farActiveAt = [&](size_t f) {
        for (size_t back = 0; back <= 3; ++back)
            if (f >= trueDelayFrames + back && farActive[f - trueDelayFrames - back])
                return true;
        return false;
    };

    double nearSum = 0.0, outSum = 0.0;
    int truthFrames = 0;
    std::vector<int16_t> out(frame);
    for (size_t at = 0, f = 0; at + frame <= call.near.size(); at += frame, ++f) {
        const std::span<const int16_t> farFrame = std::span(call.far).subspan(at, frame);
        const std::span<const int16_t> nearFrame = std::span(call.near).subspan(at, frame);
        const FrameObservation obs = canceller.Process(farFrame, nearFrame, out);
        stats.Add(obs);
        double talker = 0.0, echo = 0.0;
        for (size_t i = 0; i < frame; ++i) {
            talker += std::pow(call.talker[at + i] * 32768.0, 2);
            echo += std::pow(call.echo[at + i] * 32768.0, 2);
        }
        if (!obs.passThrough && farActiveAt(f) && talker <= std::max(1.0, echo * 1e-3) * frame) {
            nearSum += obs.nearPower;
            outSum += obs.outPower;
            ++truthFrames;
        }
    }
    Figures figures;
    const StatsBin& t = stats.Totals();
    if (t.farOnlyFrames > 0)
        figures.tool = AttenuationDb(t.farOnlyNear, t.farOnlyOut);
    figures.toolSeconds = t.farOnlyFrames * 0.01;
    if (truthFrames > 0)
        figures.truth = AttenuationDb(nearSum, outSum);
    figures.truthSeconds = truthFrames * 0.01;
    figures.ceiling = stats.AttenuationCeilingDb();
    return figures;
}

}  // namespace

// On the calls of the set, the summary's echo attenuation is within 1.5 dB of the same figure
// over the true far-only frames (on 9 in 10, and 2.5 dB on all; the figure counting double talk
// as far end alone was off by 3 dB in the median and by 17 at worst): double talk is kept out,
// stationary far ends count.
TEST(EchoAttenuation, AgreesWithTheFigureOverTheTrueFarOnlyFrames)
{
    std::vector<double> errors;
    int within = 0;
    for (const GroundTruthCall& call : MakeGroundTruthCalls()) {
        SCOPED_TRACE(call.name);
        const int delayMs = std::clamp(static_cast<int>(std::floor(call.delayMs)) - 2, 10, 1100);
        const Figures f = Measure(call, delayMs);
        ASSERT_TRUE(f.truth.has_value());
        ASSERT_TRUE(f.tool.has_value());
        const double error = *f.tool - *f.truth;
        errors.push_back(std::abs(error));
        std::printf("  %-32s tool %5.1f dB over %5.1f s, true %5.1f dB over %5.1f s, error %+5.1f, ceiling %5.1f\n",
                    call.name.c_str(), *f.tool, f.toolSeconds, *f.truth, f.truthSeconds, error, f.ceiling.value_or(0.0));
        within += std::abs(error) <= 1.5 ? 1 : 0;
        EXPECT_LE(std::abs(error), 2.5);
    }
    std::sort(errors.begin(), errors.end());
    std::printf("  within 1.5 dB: %d of %zu; median error %.2f dB, worst %.2f dB\n", within, errors.size(),
                errors[errors.size() / 2], errors.back());
    EXPECT_GE(within * 10, static_cast<int>(errors.size()) * 9);
    EXPECT_LE(errors[errors.size() / 2], 0.5);
}

// The per-second series keeps at most kMaxSeriesEntries entries, however long the run: past
// them, neighbours merge and each entry covers twice as long, every frame still counted once;
// a run that shows no series keeps none.
TEST(RunSeries, StaysWithinItsBoundAndLosesNoFrame)
{
    struct Case {
        int seconds;
        bool keep;
        size_t entries;
        int framesPerEntry;
    };
    const Case cases[] = {
        {4096, true, 4096, 100}, {4097, true, 2049, 200}, {3 * 4096 + 5, true, 3074, 400}, {4097, false, 0, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + (c.keep ? " s kept" : " s not kept"));
        RunStats stats(16000, 100, 100, c.keep);
        FrameObservation obs;
        obs.farPower = obs.nearPower = 1e4;
        obs.outPower = 1e2;
        obs.subBlocks = 4;
        for (int f = 0; f < c.seconds * 100; ++f) {
            obs.filterEnergy = static_cast<float>(f);
            stats.Add(obs);
        }
        EXPECT_EQ(stats.Bins().size(), c.entries);
        EXPECT_EQ(stats.FramesPerBin(), c.framesPerEntry);
        int frames = 0, subBlocks = 0;
        double start = -1;
        for (const StatsBin& b : stats.Bins()) {
            EXPECT_GT(b.startSeconds, start);
            start = b.startSeconds;
            frames += b.frames;
            subBlocks += b.subBlocks;
        }
        if (c.keep) {
            EXPECT_EQ(frames, c.seconds * 100);
            EXPECT_EQ(subBlocks, 4 * c.seconds * 100);
            EXPECT_EQ(stats.Bins().back().filterEnergy, static_cast<float>(c.seconds * 100 - 1));
            EXPECT_DOUBLE_EQ(stats.Bins()[1].startSeconds, c.framesPerEntry * 0.01);
        }
        EXPECT_EQ(stats.Totals().frames, c.seconds * 100);
    }
}
