#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "analysis/delay_estimate.h"
#include "analysis/diagnostics.h"
#include "analysis/echo_path_fit.h"
#include "analysis/far_activity.h"
#include "analysis/summary.h"
#include "driver/canceller.h"
#include "ground_truth_calls.h"

namespace {

// The run's figures beside the same formulas over the frames the call's makers know to be
// far-only: the far end active at the true path (its frames within 30 dB of its loud ones, as
// the tool counts them), the local talker silent.
struct Figures {
    EchoFigures fit;
    std::optional<double> previous;  // the energy-threshold figure this one replaces
    std::optional<double> truth, linearTruth;
    double truthSeconds = 0;
    std::vector<Diagnostic> diagnostics;
};

Figures Measure(const GroundTruthCall& call)
{
    // The delays as the tool takes them: the given one or the estimate's, and for the fit the
    // estimate whenever it is reliable.
    const DelayEstimate estimate = EstimateDelay(call.far, call.near, call.rate);
    int delayMs = 100;
    if (call.givenDelayMs)
        delayMs = static_cast<int>(*call.givenDelayMs);
    else if (estimate.reliable)
        delayMs = std::clamp(static_cast<int>(std::floor(estimate.delayMs)) - 2, 10, 1100);
    Canceller canceller(call.rate, delayMs);
    RunStats stats(call.rate, delayMs, 100);
    EchoPathFit fit(call.rate, estimate.reliable ? estimate.delayMs : delayMs, estimate.reliable);
    const size_t frame = static_cast<size_t>(call.rate / 100);
    const std::vector<bool> farActive = FarActivity(call.far, frame);
    auto farActiveAt = [&](size_t f) {
        const auto delayFrames = static_cast<size_t>(call.DelayAt(f * 0.01) / 10.0);
        for (size_t back = 0; back <= 3; ++back)
            if (f >= delayFrames + back && farActive[f - delayFrames - back])
                return true;
        return false;
    };

    double nearSum = 0.0, outSum = 0.0, blockNearSum = 0.0, linearSum = 0.0;
    int truthFrames = 0;
    std::vector<int16_t> out(frame);
    for (size_t at = 0, f = 0; at + frame <= call.near.size(); at += frame, ++f) {
        const std::span<const int16_t> farFrame = std::span(call.far).subspan(at, frame);
        const std::span<const int16_t> nearFrame = std::span(call.near).subspan(at, frame);
        const FrameObservation obs = canceller.Process(farFrame, nearFrame, out);
        stats.Add(obs);
        fit.Push(farFrame, nearFrame,
                 {obs.nearPower, obs.outPower, obs.blockNearPower, obs.linearPower, obs.passThrough});
        double talker = 0.0, echo = 0.0;
        for (size_t i = 0; i < frame; ++i) {
            talker += std::pow(call.talker[at + i] * 32768.0, 2);
            echo += std::pow(call.echo[at + i] * 32768.0, 2);
        }
        if (!obs.passThrough && farActiveAt(f) && talker <= std::max(1.0, echo * 1e-3) * frame) {
            nearSum += obs.nearPower;
            outSum += obs.outPower;
            blockNearSum += obs.blockNearPower;
            linearSum += obs.linearPower;
            ++truthFrames;
        }
    }
    fit.Finish();
    Figures figures;
    figures.fit = fit.Figures();
    CallFacts facts;
    facts.far = call.far;
    facts.near = call.near;
    facts.rate = call.rate;
    facts.estimate = &estimate;
    if (call.givenDelayMs)
        facts.givenDelayMs = delayMs;
    figures.diagnostics = DiagnoseCall(facts);
    if (!figures.fit.echoFound)
        AddNoEcho(figures.diagnostics);
    const StatsBin& t = stats.Totals();
    if (t.farOnlyFrames > 0)
        figures.previous = AttenuationDb(t.farOnlyNear, t.farOnlyOut);
    if (truthFrames > 0) {
        figures.truth = AttenuationDb(nearSum, outSum);
        figures.linearTruth = AttenuationDb(blockNearSum, linearSum);
    }
    figures.truthSeconds = truthFrames * 0.01;
    return figures;
}

std::string Db(const std::optional<double>& v)
{
    char text[16];
    if (!v)
        return "    -";
    std::snprintf(text, sizeof text, "%5.1f", *v);
    return text;
}

}  // namespace

// The combined figure is within 1.5 dB of the same formula over the true far-only frames on
// at least 9 calls in 10 of each half, the half its constants were chosen on and the half
// nobody looked at while choosing them; calls without echo get no figure. The energy-threshold
// figure it replaced, printed beside it, counted the local talker of a call without echo as
// far end alone and was 6 dB off on a wrong delay.
TEST(EchoAttenuation, AgreesWithTheFigureOverTheTrueFarOnlyFrames)
{
    struct Half {
        int calls = 0, within = 0, linearWithin = 0;
        std::vector<double> errors;
    };
    Half halves[2];
    for (const GroundTruthCall& call : MakeGroundTruthCalls()) {
        SCOPED_TRACE(call.name);
        const Figures f = Measure(call);
        Half& half = halves[call.heldOut ? 1 : 0];
        // No diagnostic on a sound call; a wrong given delay and a call without echo named.
        std::string codes;
        for (const Diagnostic& d : f.diagnostics)
            codes += (codes.empty() ? "" : " ") + d.code;
        EXPECT_EQ(codes, !call.hasEcho ? "no-echo" : call.givenDelayMs ? "delay-disagrees" : "");
        std::printf("  %-8s %-34s fit %s (linear %s, suppression %s) over %5.1f s +-%s, echo %+6.1f dB; "
                    "true %s (linear %s) over %5.1f s; before %s\n",
                    call.heldOut ? "held-out" : "tuning", call.name.c_str(), Db(f.fit.attenuationDb).c_str(),
                    Db(f.fit.linearDb).c_str(), Db(f.fit.suppressionDb).c_str(), f.fit.farOnlySeconds,
                    Db(f.fit.uncertaintyDb).c_str(), f.fit.echoOverRestDb, Db(f.truth).c_str(),
                    Db(f.linearTruth).c_str(), f.truthSeconds, Db(f.previous).c_str());
        if (!call.hasEcho) {
            EXPECT_FALSE(f.fit.echoFound) << f.fit.echoOverRestDb;
            EXPECT_FALSE(f.fit.attenuationDb.has_value());
            continue;
        }
        ASSERT_TRUE(f.truth.has_value());
        EXPECT_TRUE(f.fit.echoFound) << f.fit.echoOverRestDb;
        if (!f.fit.attenuationDb)
            continue;
        const double error = *f.fit.attenuationDb - *f.truth;
        half.calls += 1;
        half.errors.push_back(std::abs(error));
        half.within += std::abs(error) <= 1.5 ? 1 : 0;
        half.linearWithin += f.fit.linearDb && std::abs(*f.fit.linearDb - *f.linearTruth) <= 1.5 ? 1 : 0;
        EXPECT_LE(std::abs(error), 4.0);
    }
    for (int h = 0; h < 2; ++h) {
        Half& half = halves[h];
        SCOPED_TRACE(h == 0 ? "tuning half" : "held-out half");
        ASSERT_GT(half.calls, 0);
        std::sort(half.errors.begin(), half.errors.end());
        std::printf(
            "  %s: within 1.5 dB on %d of %d calls with echo (linear part: %d); median error %.2f dB, worst %.2f dB\n",
            h == 0 ? "tuning half" : "held-out half", half.within, half.calls, half.linearWithin,
            half.errors[half.errors.size() / 2], half.errors.back());
        EXPECT_GE(half.within * 10, half.calls * 9);
        EXPECT_GE(half.linearWithin * 10, half.calls * 9);
    }
}
// The same call with its echo at 10.8 ms and at 1000.8 ms, each with the delay just below
// it: the canceller removes as much at either delay, and the figure says so.
TEST(EchoAttenuation, IsTheSameAtTheLongestDelayAsAtTheShortest)
{
    const GroundTruthCall base = MakeGroundTruthCalls({"speech 16k 1000ms"}).at(0);
    auto shifted = [&](long samples, double trueMs, double given) {
        GroundTruthCall c = base;
        c.delayMs = trueMs;
        c.givenDelayMs = given;
        for (size_t i = 0; i < base.near.size(); ++i) {
            const long j = static_cast<long>(i) - samples;
            const bool in = j >= 0 && j < static_cast<long>(base.near.size());
            c.near[i] = in ? base.near[static_cast<size_t>(j)] : 0;
            c.echo[i] = in ? base.echo[static_cast<size_t>(j)] : 0.0f;
            c.talker[i] = in ? base.talker[static_cast<size_t>(j)] : 0.0f;
        }
        return Measure(c);
    };
    const Figures longest = shifted(13, 1000.8, 1000);
    const Figures shortest = shifted(13 - 15840, 10.8, 10);
    ASSERT_TRUE(longest.truth && shortest.truth && longest.fit.attenuationDb && shortest.fit.attenuationDb);
    std::printf("  echo at 1000.8 ms, delay 1000: %.1f dB (true %.1f); at 10.8 ms, delay 10: %.1f dB (true %.1f)\n",
                *longest.fit.attenuationDb, *longest.truth, *shortest.fit.attenuationDb, *shortest.truth);
    EXPECT_NEAR(*longest.truth, *shortest.truth, 1.0);
    EXPECT_NEAR(*longest.fit.attenuationDb, *longest.truth, 0.5);
    EXPECT_NEAR(*shortest.fit.attenuationDb, *shortest.truth, 0.5);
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
