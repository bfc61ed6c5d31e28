#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "conformance/measure.h"
#include "conformance/runner.h"
#include "conformance/signals.h"

namespace conformance {
namespace {

TEST(ConformanceMeasures, FiguresOfKnownCalls)
{
    // A 0 dBm0 sine is 3.14 dB below full scale: RMS 16,141 of 32,768.
    const std::vector<double> hz = {1000.0};
    const std::vector<float> sine = Tones(8000, 1.0, hz, 0.0, 0.0, 1.0);
    const std::vector<double> sinePowers = FramePowers(sine, 8000);
    EXPECT_NEAR(Level(sinePowers, 0.0, 1.0), 0.0, 0.01);
    EXPECT_NEAR(Dbm0ToRms(0.0) * 32768.0, 16141.0, 1.0);
    EXPECT_NEAR(Level(FramePowers(Noise(16000, 4.0, -45.0, 0.9, 1), 16000), 0.0, 4.0), -45.0, 0.5);

    // Output a tenth of the echo: 20 dB; frames without echo do not count; silence reads 99 dB.
    std::vector<double> echo(300, 1e-3), out(300, 1e-5);
    for (size_t f = 0; f < 100; ++f) {
        echo[f] = 0.0;  // a pause of the far end, with noise in the output
        out[f] = 1.0;
    }
    EXPECT_NEAR(Attenuation(echo, out, 0.0, 3.0), 20.0, 1e-9);
    EXPECT_TRUE(std::isnan(Attenuation(echo, out, 0.0, 1.0)));
    std::vector<double> silent(300, 0.0);
    EXPECT_EQ(Attenuation(echo, silent, 1.0, 3.0), 99.0);

    // Converges at 1.5 s, and only a 2 s stretch from there on holds 20 dB.
    std::vector<double> converging(600, 1e-3);
    for (size_t f = 0; f < 600; ++f)
        converging[f] = f < 150 ? 1e-3 : 1e-6;
    const std::vector<double> far(600, 1e-3);
    EXPECT_NEAR(TimeToReach(far, converging, 0.5, 20.0, 2.0, 6.0), 1.0, 1e-9);
    EXPECT_TRUE(std::isnan(TimeToReach(far, far, 0.0, 20.0, 2.0, 6.0)));

    // The 35 ms meter reads a steady sine at its level, and a 50 ms burst 18 dB up within 2 dB of
    // its own level (1 - e^(-50/35) of it), where a 500 ms average shows less than half of it.
    EXPECT_NEAR(PowerToDbm0(PeakOf(MeterPeaks(sine, 8000, 0.035), 0.5, 1.0)), 0.0, 0.1);
    std::vector<float> bursty = Tones(8000, 1.0, hz, -40.0, 0.0, 1.0);
    const std::vector<float> burst = Tones(8000, 1.0, hz, -22.0, 0.5, 0.55);
    for (size_t i = 4000; i < 4400; ++i)
        bursty[i] = burst[i];
    EXPECT_GT(PowerToDbm0(PeakOf(MeterPeaks(bursty, 8000, 0.035), 0.0, 1.0)), -24.0);
    EXPECT_LT(Level(FramePowers(bursty, 8000), 0.5, 1.0), -31.0);
}

// Every test fails on a canceller made to misbehave in the way it guards against, and its figure
// moves the wrong way from the shipped canceller's: no test passes by construction.
TEST(ConformanceSuite, EveryTestCatchesTheFaultItGuardsAgainst)
{
    struct Case {
        Fault fault;
        int rate;
        std::vector<std::string> mustFail;
    };
    const std::vector<Case> cases = {
        {Fault::FrozenAdaptation,
         8000,
         {"2", "2C", "2B-10", "2B-20", "2B-30", "2A(b)", "3A", "3B", "3C", "4", "6.single", "6.dual"}},
        {Fault::FrozenAdaptation, 16000, {"2", "2C", "3A", "4", "6.single", "6.dual"}},
        {Fault::FrozenAtMark, 8000, {"2A(b)"}},
        {Fault::ResetAtMark, 8000, {"4", "6.single", "6.dual"}},
        {Fault::ResetAtMark, 16000, {"6.single"}},
        {Fault::SuppressionOff, 8000, {"5", "9.level", "9.step", "2C"}},
        {Fault::HalfDuplex, 8000, {"3B.P340", "9.level"}},
        {Fault::HalfDuplex, 16000, {"3B.P340"}},
        {Fault::WhiteComfortNoise, 8000, {"9.spectrum"}},
        {Fault::WhiteComfortNoise, 16000, {"9.spectrum"}},
        {Fault::Mute, 8000, {"9.spectrum"}},  // a silent output has no spectrum to pass the mask
        {Fault::EchoAdded, 8000, {"7.single", "7.dual", "3B", "4"}},
        {Fault::EchoAdded, 16000, {"7.single", "7.dual", "5"}},
    };
    std::map<std::pair<int, std::string>, TestResult> shipped;
    for (const int rate : {8000, 16000}) {
        Options options;
        options.rates = {rate};
        for (const TestResult& r : RunSuite(options).results)
            shipped.emplace(std::make_pair(rate, r.id), r);
    }
    std::map<std::string, bool> covered;
    for (const Case& c : cases) {
        Options options;
        options.rates = {c.rate};
        options.fault = c.fault;
        options.only = c.mustFail;
        const SuiteRun run = RunSuite(options);
        ASSERT_EQ(run.results.size(), c.mustFail.size());
        for (const TestResult& r : run.results) {
            SCOPED_TRACE(std::string(FaultName(c.fault)) + " at " + std::to_string(c.rate) + " Hz, test " + r.id);
            covered[r.id] = true;
            EXPECT_FALSE(r.pass) << "figure " << FigureText(r);
            const TestResult& good = shipped.at({c.rate, r.id});
            if (!std::isnan(r.figure) && !std::isnan(good.figure)) {
                if (r.id == "9.level" || r.id == "9.step")  // a band: worse is farther either way
                    EXPECT_GT(std::abs(r.figure), std::abs(good.figure));
                else if (r.higherIsBetter)
                    EXPECT_LT(r.figure, good.figure);
                else
                    EXPECT_GT(r.figure, good.figure);
            }
        }
    }
    for (const TestCase& test : AllTests())
        for (const std::string& id : test.ids)
            EXPECT_TRUE(covered[id]) << "no fault shows that test " << id << " can fail";
}

// A canceller that mutes, one that passes the microphone through and a half-duplex gate each fail
// every line that judges the echo's attenuation, at both rates: the attenuation alone cannot tell
// cancelling from muting, the near end's check after each test can. What they may pass is the
// few lines that judge no attenuation, and only those their behaviour explains.
TEST(ConformanceSuite, MutePassThroughAndHalfDuplexFailEveryAttenuationLine)
{
    const std::vector<std::string> attenuation = {"2",  "2C", "2B-10", "2B-20", "2B-30",    "2A(b)",
                                                  "3A", "3B", "3C",    "4",     "6.single", "6.dual"};
    struct Case {
        Fault fault;
        std::vector<std::string> mayPass;
    };
    const std::vector<Case> cases = {
        {Fault::Mute, {}},
        // Lets the echo through, so its talker is never cut; stable on tones; no burst on an open path.
        {Fault::PassThrough, {"3B.P340", "5", "7.single", "7.dual", "9.spectrum"}},
        // Only its level is 20 dB down while the far end talks.
        {Fault::HalfDuplex, {"9.spectrum"}},
    };
    for (const Case& c : cases)
        for (const int rate : {8000, 16000}) {
            Options options;
            options.rates = {rate};
            options.fault = c.fault;
            const SuiteRun run = RunSuite(options);
            std::vector<std::string> passed;
            for (const TestResult& r : run.results) {
                SCOPED_TRACE(std::string(FaultName(c.fault)) + " at " + std::to_string(rate) + " Hz, test " + r.id);
                if (std::find(attenuation.begin(), attenuation.end(), r.id) != attenuation.end()) {
                    EXPECT_FALSE(r.pass) << TableLine(r);
                    EXPECT_FALSE(r.nearEnd.pass && r.figurePass) << TableLine(r);
                }
                if (r.pass) {
                    passed.push_back(r.id);
                    EXPECT_NE(std::find(c.mayPass.begin(), c.mayPass.end(), r.id), c.mayPass.end()) << TableLine(r);
                }
            }
            std::printf("%-12s %5d Hz passes:", std::string(FaultName(c.fault)).c_str(), rate);
            for (const std::string& id : passed)
                std::printf(" %s", id.c_str());
            std::printf("\n");
        }
}

// Every drawn bound agrees with the line's verdict on its figure: the measured figure is marked on
// the trace, and it lies within the span of the bounds that judge it and on their right side
// exactly when the figure passes.
TEST(ConformanceSuite, DrawnBoundsAgreeWithTheVerdicts)
{
    for (const TestResult& r : RunSuite(Options{}).results) {
        SCOPED_TRACE(std::to_string(r.rate) + " Hz, test " + r.id);
        ASSERT_FALSE(r.trace.marks.empty());
        bool drawn = true, judged = false;  // a figure no bound judges is drawn as failing
        for (const Mark& m : r.trace.marks)
            for (const Bound& b : r.trace.bounds) {
                if (m.to <= b.from || m.from >= b.to)
                    continue;  // a mark outside every bound, as the attenuation before a stretch, is context
                judged = true;
                const bool inside = m.from >= b.from - 1e-9 && m.to <= b.to + 1e-9;
                const bool side = b.atLeast ? m.value >= b.value : m.value <= b.value;
                drawn = drawn && inside && side && !std::isnan(m.value);
            }
        drawn = drawn && judged && !std::isnan(r.figure);  // NaN: never reached, or a silent band
        EXPECT_EQ(drawn, r.figurePass) << TableLine(r);
    }
}

// The band's line: how many delays pass, the worst line (a failing one before any passing one,
// then the worse figure, a time never reached worst of all) and the median figure's line.
TEST(ConformanceSuite, TheBandGivesTheWorstAndTheTypicalLine)
{
    struct Figure {
        int delay;
        double figure;
        bool pass;
    };
    struct Case {
        std::string id;
        bool higherIsBetter;
        std::vector<Figure> figures;
        int passed, worstDelay, typicalDelay;
    };
    const double never = std::nan("");
    const std::vector<Case> cases = {
        // An attenuation: the failing 12 dB is worse than the passing 9 dB (a relative bound).
        {"3B",
         true,
         {{59, 20.0, true}, {60, 12.0, false}, {61, 9.0, true}, {62, 25.0, true}, {63, 18.0, true}},
         4,
         60,
         63},
        // A time: never reached is the worst; the median of 0.3, 0.5, 0.7, never, 0.9 is 0.7.
        {"2",
         false,
         {{59, 0.3, true}, {60, never, false}, {61, 0.7, true}, {62, 0.5, true}, {63, 0.9, true}},
         4,
         60,
         61},
        // A level within a band of the background: farther either way is worse.
        {"9.level", false, {{59, -4.0, true}, {60, 1.0, true}, {61, -0.5, true}}, 3, 59, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        std::vector<TestResult> lines;
        for (const Figure& f : c.figures) {
            TestResult r;
            r.id = c.id;
            r.rate = 8000;
            r.higherIsBetter = c.higherIsBetter;
            r.figure = f.figure;
            r.pass = f.pass;
            r.reportedDelayMs = f.delay;
            lines.push_back(r);
        }
        const BandLine band = SummariseBand(lines);
        EXPECT_EQ(band.runs, static_cast<int>(c.figures.size()));
        EXPECT_EQ(band.passed, c.passed);
        EXPECT_EQ(band.worst.reportedDelayMs, c.worstDelay);
        EXPECT_EQ(band.typical.reportedDelayMs, c.typicalDelay);
    }
}

// The comfort noise's generator keeps a state per thread: the figures must not depend on how the
// tests were spread over threads.
TEST(ConformanceSuite, FiguresDoNotDependOnThreads)
{
    Options one;
    one.rates = {8000};
    one.threads = 1;
    one.only = {"9.level", "9.spectrum", "2C", "7.single"};
    Options many = one;
    many.threads = 4;
    const SuiteRun a = RunSuite(one), b = RunSuite(many);
    ASSERT_EQ(a.results.size(), b.results.size());
    for (size_t i = 0; i < a.results.size(); ++i) {
        SCOPED_TRACE(a.results[i].id);
        // Bit for bit, NaN (a window with nothing to measure) included.
        const auto same = [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; };
        EXPECT_TRUE(same(a.results[i].figure, b.results[i].figure));
        const std::vector<double>& va = a.results[i].trace.series.values;
        const std::vector<double>& vb = b.results[i].trace.series.values;
        ASSERT_EQ(va.size(), vb.size());
        EXPECT_TRUE(std::equal(va.begin(), va.end(), vb.begin(), same));
    }
}

// The README's results table is what the suite measures now: a change of the library that moves a
// figure updates the table in the same commit.
TEST(ConformanceSuite, TheReadmeTableIsTheCurrentRun)
{
    std::ifstream in(ECHOCANCEL_README);
    const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Options options;
    options.delayBand = true;
    const SuiteRun run = RunSuite(options);
    const std::string heading = "Results of library " + run.version + " (" +
        std::to_string(run.results.size() - run.Failed()) + " of " + std::to_string(run.results.size()) + " lines pass";
    EXPECT_NE(readme.find(heading), std::string::npos) << "README.md lacks\n" << heading;
    const std::string table = MarkdownTable(run);
    EXPECT_NE(readme.find(table), std::string::npos) << "README.md lacks the table\n" << table;
}

}  // namespace
}  // namespace conformance
