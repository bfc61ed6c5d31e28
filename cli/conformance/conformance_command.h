// The conformance command without its option parsing: what it runs, prints and writes.
#pragma once
#include <iosfwd>
#include <string>
#include <vector>

// Exit status of a complete run in which at least one test failed.
constexpr int kConformanceFailedExit = 5;

struct ConformanceCommandOptions {
    std::vector<int> rates = {8000, 16000};
    std::string json;    // "-": standard output, after the table
    std::string report;  // HTML
    int threads = 4;
    std::string canceller;  // a shared library exporting GetAECObject; empty: the linked canceller
    bool delayBand = true;  // also run every test across the band of reported delays
    bool quiet = false;     // only the failed lines and the count
    bool verbose = false;  // the run's settings and time on standard error
};

// Runs the suite, prints the table and writes the files; returns the exit status.
int RunConformanceCommand(const ConformanceCommandOptions& options, std::ostream& out);
