// The standard tests of an echo canceller, translated to an acoustic path: each builds a call,
// runs it through the canceller and turns what came out into one or more result lines.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "conformance/harness.h"
#include "conformance/measure.h"

namespace conformance {

// A limit drawn on a test's trace: the trace must stay at or above (atLeast) or at or below
// `value` between `from` and `to` seconds.
struct Bound {
    double from = 0, to = 0, value = 0;
    bool atLeast = true;
};

// A figure shown on the trace: the measured value over the stretch it was measured on.
struct Mark {
    double from = 0, to = 0, value = 0;
    std::string text = {};  // what to write beside it when the figure is not the value (a time)
};

struct Trace {
    std::string label;  // what the values are, with their unit
    Series series;
    std::vector<Bound> bounds;
    std::vector<std::pair<double, double>> marked;  // stretches to shade (double talk, tones, ...)
    std::string markedLabel;
    double nearCheckFrom = -1;  // the near end's check from here to the end; < 0: none
    std::vector<Mark> marks;  // the measured figures; each bound judges the mark it overlaps
    // The series shows short windows around a figure taken over a whole stretch: context, which
    // may cross a bound that the figure meets. Otherwise the figure is a point of the series.
    bool seriesIsContext = true;
};

// What the near end sends where the near talker speaks alone and in double talk: the talker's
// attenuation, at the microphone against the output, in the frames where it talks.
struct NearEnd {
    bool judged = false;
    double alone = 0, doubleTalk = 0;  // dB
    bool pass = true;
};

struct Detail {
    std::string name;
    double value = 0;
    std::string unit;
};

struct TestResult {
    std::string id;           // e.g. "2C", "3B", "9.level"
    std::string name;         // short, for the table
    std::string quantity;     // what the figure is, in a few words
    std::string measures;     // what the figure is
    std::string requirement;  // the bound, in words, e.g. ">= 20 dB"
    std::string source;       // where the requirement comes from, and what was changed and why
    int rate = 0;
    double figure = 0;        // NaN: never reached (a time) or nothing to measure
    std::string unit;
    bool pass = false;  // the figure meets the requirement and the near end passes
    bool figurePass = false;  // the figure alone meets the requirement
    bool higherIsBetter = true;
    NearEnd nearEnd;
    int reportedDelayMs = 0;
    std::vector<Detail> details;
    Trace trace;
};

struct TestDescription {
    std::string id, name, quantity, measures, requirement, source;
};
const std::vector<TestDescription>& Descriptions();
const TestDescription& Describe(const std::string& id);

// What a test runs on: the canceller (null: the linked one), a fault to apply to it and the
// delay the host reports.
struct Setup {
    Fault fault = Fault::None;
    Factory factory = nullptr;
    int reportedDelayMs = 60;
};

// The room's true echo delay, and the delay a host reports for it by default.
constexpr double kTrueDelayMs = 64.0;
constexpr int kReportedDelayMs = 60;

// The near end's requirement: a lone near talker passes within 3 dB, a double-talking one within
// 12 dB (type 2c or better).
constexpr double kNearAloneLimitDb = 3.0;
constexpr double kDuplexLimitDb = 12.0;

// One test case of the suite: the ids of the lines it gives and how to run it.
struct TestCase {
    std::vector<std::string> ids;
    std::vector<TestResult> (*run)(int rate, const Setup& setup);
};

const std::vector<TestCase>& AllTests();

// The figure as printed: "12.3 dB", "0.45 s", "never", "type 2a (4.1 dB)".
std::string FigureText(const TestResult& result);
// The near end's figures as printed: "0.2 dB, type 1 (1.9 dB)"; "-" where not judged.
std::string NearEndText(const TestResult& result);
// P.340's category of a near talker's attenuation in double talk: "type 1" .. "type 3".
std::string DoubleTalkType(double db);

}  // namespace conformance
