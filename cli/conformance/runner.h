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
    int threads = 4;
    std::vector<std::string> only;  // test ids to run; empty: all
    std::function<bool()> stop;     // asked before each test; true leaves the rest unrun
};

struct SuiteRun {
    std::string version;
    std::vector<TestResult> results;  // by rate, then in the suite's order
    double seconds = 0;               // wall-clock time of the run
    int Failed() const;
};

SuiteRun RunSuite(const Options& options);

// One line per test: rate, id, name, figure, requirement, pass or FAIL.
void PrintTable(std::ostream& out, const SuiteRun& run);
// The line of one result, as PrintTable writes it (without the newline).
std::string TableLine(const TestResult& result);

nlohmann::json ToJson(const SuiteRun& run);

}  // namespace conformance
