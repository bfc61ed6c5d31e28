#include "conformance/runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <ostream>
#include <thread>

#include "driver/canceller.h"

namespace conformance {

int SuiteRun::Failed() const
{
    return static_cast<int>(std::count_if(results.begin(), results.end(), [](const TestResult& r) { return !r.pass; }));
}

SuiteRun RunSuite(const Options& options)
{
    struct Job {
        int rate;
        const TestCase* test;
        std::vector<TestResult> results;
        std::exception_ptr error;
    };
    std::vector<Job> jobs;
    for (const int rate : options.rates)
        for (const TestCase& test : AllTests()) {
            const bool wanted = options.only.empty() ||
                                std::any_of(test.ids.begin(), test.ids.end(), [&](const std::string& id) {
                                    return std::find(options.only.begin(), options.only.end(), id) != options.only.end();
                                });
            if (wanted && FaultApplies(options.fault, rate))
                jobs.push_back({rate, &test, {}, nullptr});
        }

    const auto began = std::chrono::steady_clock::now();
    std::atomic<size_t> next{0};
    // Each test on a thread of its own: the comfort noise's uniform generator keeps one state per
    // thread, so a test that shared a thread with another would draw other noise and other figures.
    auto work = [&] {
        for (size_t j = next++; j < jobs.size(); j = next++) {
            if (options.stop && options.stop())
                return;
            std::thread([&job = jobs[j], &options] {
                try {
                    job.results = job.test->run(job.rate, options.fault);
                } catch (...) {
                    job.error = std::current_exception();
                }
            }).join();
        }
    };
    {
        std::vector<std::jthread> pool;
        const int threads = std::clamp(options.threads, 1, static_cast<int>(std::max<size_t>(1, jobs.size())));
        for (int t = 0; t < threads; ++t)
            pool.emplace_back(work);
    }
    SuiteRun run;
    run.version = LibraryVersion();
    for (Job& job : jobs) {
        if (job.error)
            std::rethrow_exception(job.error);
        for (TestResult& r : job.results)
            if (options.only.empty() || std::find(options.only.begin(), options.only.end(), r.id) != options.only.end())
                run.results.push_back(std::move(r));
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return run;
}

std::string TableLine(const TestResult& r)
{
    char line[256];
    std::snprintf(line, sizeof line, "%5d  %-10s %-41s %-22s %-21s %-30s %s", r.rate, r.id.c_str(), r.name.c_str(),
                  r.quantity.c_str(), FigureText(r).c_str(), r.requirement.c_str(), r.pass ? "pass" : "FAIL");
    return line;
}

void PrintTable(std::ostream& out, const SuiteRun& run)
{
    char header[256];
    std::snprintf(header, sizeof header, "%5s  %-10s %-41s %-22s %-21s %-30s %s", "rate", "test", "name", "measures",
                  "measured", "requirement", "result");
    out << header << "\n";
    for (const TestResult& r : run.results)
        out << TableLine(r) << "\n";
}

namespace {

nlohmann::json Number(double value)
{
    return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json ToJson(const SuiteRun& run)
{
    nlohmann::json tests = nlohmann::json::array();
    for (const TestResult& r : run.results) {
        nlohmann::json details = nlohmann::json::array();
        for (const Detail& d : r.details)
            details.push_back({{"name", d.name}, {"value", Number(d.value)}, {"unit", d.unit}});
        nlohmann::json values = nlohmann::json::array();
        for (const double v : r.trace.series.values)
            values.push_back(Number(v));
        nlohmann::json bounds = nlohmann::json::array();
        for (const Bound& b : r.trace.bounds)
            bounds.push_back({{"from", b.from}, {"to", b.to}, {"value", b.value}, {"at_least", b.atLeast}});
        nlohmann::json marked = nlohmann::json::array();
        for (const auto& [from, to] : r.trace.marked)
            marked.push_back({from, to});
        tests.push_back({
            {"rate", r.rate},
            {"id", r.id},
            {"name", r.name},
            {"measures", r.measures},
            {"requirement", r.requirement},
            {"source", r.source},
            {"figure", Number(r.figure)},
            {"figure_text", FigureText(r)},
            {"unit", r.unit},
            {"pass", r.pass},
            {"line", TableLine(r)},
            {"details", details},
            {"trace",
             {{"label", r.trace.label},
              {"x", r.trace.series.seconds},
              {"values", values},
              {"bounds", bounds},
              {"marked", marked},
              {"marked_label", r.trace.markedLabel}}},
        });
    }
    return {
        {"tool", "echocancel conformance"},
        {"library_version", run.version},
        {"note", "a measurement of this canceller on generated signals after the standards' tests, not a "
                 "certification"},
        {"passed", static_cast<int>(run.results.size()) - run.Failed()},
        {"failed", run.Failed()},
        {"seconds", run.seconds},
        {"tests", tests},
    };
}

}  // namespace conformance
