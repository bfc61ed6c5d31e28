/*
 * Checks which diagnostic codes a call's facts produce. One synthetic call is the baseline; each
 * table entry alters a copy of its samples or some of its facts, the delay is estimated on the
 * altered samples, and the codes returned are compared with the expected ones. A second test feeds
 * hand-made lists to AddNoEcho to see when it adds its own code.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "analysis/delay_estimate.h"
#include "analysis/diagnostics.h"
#include "ground_truth_calls.h"

namespace {

// The microphone moved by `ms` against the far end (later when positive), zeros filling in.
std::vector<int16_t> Moved(const std::vector<int16_t>& x, double ms, int rate)
{
    // A negative shift moves the sound earlier: at 16000 Hz, -35 ms gives -560, so y[0] takes
    // x[560] and the last 560 samples stay zero.
    const long shift = std::lround(ms * rate / 1000.0);
    std::vector<int16_t> y(x.size(), 0);
    for (size_t i = 0; i < y.size(); ++i) {
        // Signed, so that an index before the start comes out negative and fails the range check
        // instead of wrapping round.
        const long j = static_cast<long>(i) - shift;
        if (j >= 0 && j < static_cast<long>(x.size()))
            y[i] = x[static_cast<size_t>(j)];
    }
    return y;
}

}  // namespace

// Each mistake in handing a call over is named by its own code, and only by it; a sound call
// gets none (the ground-truth set checks that on every call).
TEST(Diagnostics, NameEachMistake)
{
    const GroundTruthCall call = MakeGroundTruthCalls({"speech 16k 40ms"}).at(0);
    const int rate = call.rate;
    struct Case {
        const char* name;
        std::function<void(CallFacts&, std::vector<int16_t>& far, std::vector<int16_t>& near)> make;
        const char* codes;
    };
    // The baseline echo lies at 40 ms. Delaying the far end by 1500 ms puts the echo 1460 ms ahead
    // of its source.
    const Case cases[] = {
        {"sound call", [](CallFacts&, auto&, auto&) {}, ""},
        {"files swapped", [](CallFacts&, auto& far, auto& near) { std::swap(far, near); }, "far-lags-near"},
        {"far end starts 1.5 s late", [&](CallFacts&, auto& far, auto&) { far = Moved(far, 1500, rate); },
         "far-lags-near"},
        {"echo at 1540 ms", [&](CallFacts&, auto&, auto& near) { near = Moved(near, 1500, rate); },
         "echo-beyond-reach"},
        {"echo at 5 ms", [&](CallFacts&, auto&, auto& near) { near = Moved(near, -35, rate); }, "delay-clamped"},
        {"the same samples twice", [](CallFacts&, auto& far, auto& near) { near = far; }, "same-input"},
        {"the same file twice", [](CallFacts& f, auto&, auto&) { f.sameFile = true; }, "same-input"},
        {"given delay 200 ms late", [](CallFacts& f, auto&, auto&) { f.givenDelayMs = 240; }, "delay-disagrees"},
        {"given delay 30 ms early", [](CallFacts& f, auto&, auto&) { f.givenDelayMs = 10; }, "delay-disagrees"},
        {"given delay just below", [](CallFacts& f, auto&, auto&) { f.givenDelayMs = 38; }, ""},
        {"far end 3 s longer",
         [](CallFacts& f, auto&, auto&) {
             // Only the stated durations change here; the samples keep their length.
             f.farSeconds = 19.0;
             f.nearSeconds = 16.0;
         },
         "lengths-differ"},
        {"far end 0.3 s shorter",
         [](CallFacts& f, auto&, auto&) {
             f.farSeconds = 15.7;
             f.nearSeconds = 16.0;
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int16_t> far = call.far, near = call.near;
        CallFacts facts;
        c.make(facts, far, near);
        // Estimated after the change, since moving or swapping the samples changes the delay
        // found.
        const DelayEstimate estimate = EstimateDelay(far, near, rate);
        facts.far = far;
        facts.near = near;
        facts.rate = rate;
        facts.estimate = &estimate;
        std::string codes;
        for (const Diagnostic& d : DiagnoseCall(facts)) {
            // Joining all codes makes an unexpected extra one fail the comparison, as a missing
            // one does.
            codes += (codes.empty() ? "" : " ") + d.code;
            EXPECT_EQ(d.message.find('\n'), std::string::npos);
        }
        EXPECT_EQ(codes, c.codes);
    }
}

// No echo is named unless another diagnostic already explains it.
TEST(Diagnostics, NoEchoOnlyWhereNothingElseExplainsIt)
{
    std::vector<Diagnostic> none;
    AddNoEcho(none);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].code, "no-echo");
    for (const char* code : {"same-input", "far-lags-near", "echo-beyond-reach"}) {
        std::vector<Diagnostic> list = {{code, "x"}};
        AddNoEcho(list);
        EXPECT_EQ(list.size(), 1u) << code;
    }
    // Differing lengths do not explain a missing echo, so the code is added as a second entry.
    std::vector<Diagnostic> lengths = {{"lengths-differ", "x"}};
    AddNoEcho(lengths);
    EXPECT_EQ(lengths.size(), 2u);
}
