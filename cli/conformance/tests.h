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

struct Trace {
    std::string label;  // what the values are, with their unit
    Series series;
    std::vector<Bound> bounds;
    std::vector<std::pair<double, double>> marked;  // stretches to shade (double talk, tones, ...)
    std::string markedLabel;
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
    bool pass = false;
    bool higherIsBetter = true;
    std::vector<Detail> details;
    Trace trace;
};

struct TestDescription {
    std::string id, name, quantity, measures, requirement, source;
};
const std::vector<TestDescription>& Descriptions();
const TestDescription& Describe(const std::string& id);

// One test case of the suite: the ids of the lines it gives and how to run it.
struct TestCase {
    std::vector<std::string> ids;
    std::vector<TestResult> (*run)(int rate, Fault fault);
};

const std::vector<TestCase>& AllTests();

// The figure as printed: "12.3 dB", "0.45 s", "never", "type 2a (4.1 dB)".
std::string FigureText(const TestResult& result);

}  // namespace conformance
