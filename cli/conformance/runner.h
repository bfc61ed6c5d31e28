// Runs the suite at the chosen rates and gives its results in a fixed order, ready to print, to
// save as JSON and to draw.
#pragma once
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conformance/tests.h"

namespace conformance {

struct Options {
    std::vector<int> rates = {8000, 16000};
    Fault fault = Fault::None;  // for the tool's own tests
    Factory factory = nullptr;  // the canceller under test; null: the linked one
    bool delayBand = false;  // also run every test at each reported delay of the band
    int threads = 4;
    std::vector<std::string> only;  // test ids to run; empty: all
    std::function<bool()> stop;     // asked before each test; true leaves the rest unrun
};

// Reported delays of the band: the true delay +-5 ms in 1 ms steps.
std::vector<int> BandDelays();

// One line across the band of reported delays.
struct BandLine {
    int rate = 0;
    std::string id;
    int passed = 0, runs = 0;
    TestResult worst;  // a failing line if any fails, the worst figure among those
    TestResult typical;  // the median figure
};

// The band's line of one test from its lines at each delay (of one rate and id, in delay order).
BandLine SummariseBand(std::vector<TestResult> lines);

struct SuiteRun {
    std::string version;
    std::vector<TestResult> results;  // at the default reported delay, by rate, then in the suite's order
    std::vector<BandLine> band;  // in the same order; empty without the band
    double seconds = 0;               // wall-clock time of the run
    int Failed() const;
};

SuiteRun RunSuite(const Options& options);

// One line per test: rate, id, name, figure, requirement, pass or FAIL.
void PrintTable(std::ostream& out, const SuiteRun& run);
// The line of one result, as PrintTable writes it (without the newline).
std::string TableLine(const TestResult& result);
// The band's lines: rate, id, passes, the worst line's delay, figure and verdict, the typical figure.
void PrintBand(std::ostream& out, const SuiteRun& run);
std::string BandTableLine(const BandLine& line);

nlohmann::json ToJson(const SuiteRun& run);

// The results as the README's table, both rates side by side with the band's lines: one row per
// test, after a header and the separator.
std::string MarkdownTable(const SuiteRun& run);

}  // namespace conformance
