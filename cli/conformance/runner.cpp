/*
 * Runs the chosen tests over rates and reported delays and turns their results into text, Markdown
 * and JSON. RunSuite lists its jobs up front in table order, lets a pool of workers take them
 * through a shared counter and reads the results after the pool has joined, so the order of the
 * lines does not depend on which test ends first. Lines at the default delay form the main table;
 * SummariseBand folds a test's lines across the band into a worst and a typical one. The printers
 * take the finished SuiteRun and leave it unchanged.
 */
#include "conformance/runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "conformance/canceller_library.h"
#include "driver/canceller.h"

namespace conformance {

int SuiteRun::Failed() const
{
    return static_cast<int>(std::count_if(results.begin(), results.end(), [](const TestResult& r) { return !r.pass; }));
}

std::vector<int> BandDelays()
{
    std::vector<int> delays;
    // With the true delay at 64 ms this gives 59 to 69, eleven values, both ends included.
    for (int d = static_cast<int>(kTrueDelayMs) - 5; d <= static_cast<int>(kTrueDelayMs) + 5; ++d)
        delays.push_back(d);
    return delays;
}

namespace {

// How far a line is from passing, for ordering: a failing line before a passing one, then the
// worse figure first (NaN, never reached, worst of all).
double Badness(const TestResult& r)
{
    if (std::isnan(r.figure))
        return 1e300;
    // These two figures are judged against a range around zero, so their distance from zero
    // counts: -4 dB is worse than +1 dB.
    const double figure = r.id.rfind("9.level", 0) == 0 || r.id == "9.step" ? std::abs(r.figure) : r.figure;
    // The sign is turned so that a larger result is worse either way: attenuations of 12 and 25 dB
    // become -12 and -25, and the 12 dB line ranks as worse.
    return r.higherIsBetter ? -figure : figure;
}

bool Worse(const TestResult& a, const TestResult& b)
{
    // The verdict goes first because a line can fail on its near end while its own figure is good;
    // by figure alone it would hide behind passing lines.
    if (a.pass != b.pass)
        return !a.pass;
    return Badness(a) > Badness(b);
}

}  // namespace

// Takes the lines by value, since it strips and reorders them while the caller's results must keep
// their traces.
BandLine SummariseBand(std::vector<TestResult> lines)
{
    // front() and the median below need at least one element.
    if (lines.empty())
        throw std::logic_error("a band of no lines");
    BandLine line;
    line.rate = lines.front().rate;
    line.id = lines.front().id;
    line.runs = static_cast<int>(lines.size());
    line.passed =
        static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const TestResult& r) { return r.pass; }));
    // The traces go before the sorts, so they are not carried along, and neither the worst nor the
    // typical line has one.
    for (TestResult& r : lines)
        r.trace = {};
    // Being stable, the sort leaves equally bad lines in delay order, so a tie reports the
    // shortest delay.
    std::stable_sort(lines.begin(), lines.end(), Worse);
    line.worst = lines.front();
    // Sorted again without the verdict: with failures put first, the middle element would not be
    // the median of the figures.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const TestResult& a, const TestResult& b) { return Badness(a) > Badness(b); });
    // Of eleven lines this is index 5, with five on either side. An even count gives the better of
    // the two middle lines, as the worst come first.
    line.typical = lines[lines.size() / 2];
    return line;
}

SuiteRun RunSuite(const Options& options)
{
    // One test at one rate and delay. The thread that runs it is the sole writer of results and
    // error, so neither needs a lock.
    struct Job {
        int rate;
        int delay;
        const TestCase* test;
        std::vector<TestResult> results;
        std::exception_ptr error;
    };
    const std::vector<int> delays = options.delayBand ? BandDelays() : std::vector<int>{kReportedDelayMs};
    // Filled completely before a worker starts: the workers hold references into it, which a
    // growing vector would invalidate.
    std::vector<Job> jobs;
    for (const int rate : options.rates)
        for (const TestCase& test : AllTests()) {
            // One test function can yield several ids, so it runs if any of them is asked for.
            // Asking for 3B.P340 also produces 3B, which the filter further down drops.
            const bool wanted = options.only.empty() ||
                                std::any_of(test.ids.begin(), test.ids.end(), [&](const std::string& id) {
                                    return std::find(options.only.begin(), options.only.end(), id) != options.only.end();
                                });
            if (!wanted || !FaultApplies(options.fault, rate, options.factory == nullptr))
                continue;
            for (const int delay : delays)
                jobs.push_back({rate, delay, &test, {}, nullptr});
            // The main table needs the default delay even if the band lacks it. At 60 ms within
            // 59..69 this adds nothing, and without the band the list is that delay alone.
            if (std::find(delays.begin(), delays.end(), kReportedDelayMs) == delays.end())
                jobs.push_back({rate, kReportedDelayMs, &test, {}, nullptr});
        }

    const auto began = std::chrono::steady_clock::now();
    // Each fetch hands out an index once, so no two workers get the same job.
    std::atomic<size_t> next{0};
    // Each test on a thread of its own: the comfort noise's uniform generator keeps one state per
    // thread, so a test that shared a thread with another would draw other noise and other figures.
    auto work = [&] {
        for (size_t j = next++; j < jobs.size(); j = next++) {
            // Asked by every worker for itself, so the callback must bear calls from several
            // threads at once. Tests already running finish; jobs not taken keep empty results.
            if (options.stop && options.stop())
                return;
            // The worker joins the thread at once, so no more tests run together than there are
            // workers.
            std::thread([&job = jobs[j], &options] {
                try {
                    job.results = job.test->run(job.rate, {options.fault, options.factory, job.delay});
                } catch (...) {
                    // An exception leaving a thread's function would end the program, so it is
                    // kept for the calling thread.
                    job.error = std::current_exception();
                }
            }).join();
        }
    };
    {
        // The jthreads join when this scope closes. Reading the jobs before then would be a data
        // race.
        std::vector<std::jthread> pool;
        // At least one worker and no more than jobs. The inner max keeps the upper limit at 1 for
        // an empty list, as clamp needs its limits in order.
        const int threads = std::clamp(options.threads, 1, static_cast<int>(std::max<size_t>(1, jobs.size())));
        for (int t = 0; t < threads; ++t)
            pool.emplace_back(work);
    }
    SuiteRun run;
    run.version = options.factory == nullptr ? LibraryVersion() : CancellerVersion(options.factory);
    const auto kept = [&](const TestResult& r) {
        return options.only.empty() || std::find(options.only.begin(), options.only.end(), r.id) != options.only.end();
    };
    for (Job& job : jobs) {
        // The first error in job order is thrown, whichever came first in time, and the results of
        // the other jobs are lost with it.
        if (job.error)
            std::rethrow_exception(job.error);
        if (job.delay == kReportedDelayMs)
            for (const TestResult& r : job.results)
                if (kept(r))
                    run.results.push_back(r);
    }
    // Needs the main lines complete, as each of them gives one band line. Jobs lie in delay order
    // within a test, so the lines reach SummariseBand in the order it expects. After an early stop
    // a band line counts fewer runs.
    if (options.delayBand)
        for (const TestResult& main : run.results) {
            std::vector<TestResult> lines;
            for (const Job& job : jobs)
                if (job.rate == main.rate && std::find(delays.begin(), delays.end(), job.delay) != delays.end())
                    for (const TestResult& r : job.results)
                        if (r.id == main.id)
                            lines.push_back(r);
            run.band.push_back(SummariseBand(std::move(lines)));
        }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return run;
}

std::string TableLine(const TestResult& r)
{
    // snprintf cuts a longer line off at the buffer's end. The columns take about 170 characters,
    // and a text wider than its column pushes the rest to the right.
    char line[320];
    std::snprintf(line, sizeof line, "%5d  %-10s %-41s %-22s %-21s %-30s %-26s %s", r.rate, r.id.c_str(),
                  r.name.c_str(), r.quantity.c_str(), FigureText(r).c_str(), r.requirement.c_str(),
                  NearEndText(r).c_str(), r.pass ? "pass" : "FAIL");
    return line;
}

void PrintTable(std::ostream& out, const SuiteRun& run)
{
    char header[320];
    // The widths repeat those of TableLine; change both together or the headings drift off their
    // columns.
    std::snprintf(header, sizeof header, "%5s  %-10s %-41s %-22s %-21s %-30s %-26s %s", "rate", "test", "name",
                  "measures", "measured", "requirement", "near end: alone, both", "result");
    out << header << "\n";
    for (const TestResult& r : run.results)
        out << TableLine(r) << "\n";
}

std::string BandTableLine(const BandLine& b)
{
    char line[256];
    std::snprintf(line, sizeof line, "%5d  %-10s %2d of %-2d  %2d ms  %-21s %-4s  %-21s %s", b.rate, b.id.c_str(),
                  b.passed, b.runs, b.worst.reportedDelayMs, FigureText(b.worst).c_str(),
                  b.worst.pass ? "pass" : "FAIL", FigureText(b.typical).c_str(), b.typical.pass ? "pass" : "FAIL");
    return line;
}

void PrintBand(std::ostream& out, const SuiteRun& run)
{
    if (run.band.empty())
        return;
    const std::vector<int> delays = BandDelays();
    out << "\nAcross reported delays of " << delays.front() << ".." << delays.back() << " ms (the room's echo is "
        << kTrueDelayMs << " ms away; the table above: " << kReportedDelayMs << " ms):\n";
    char header[256];
    // Matches BandTableLine by sums: "%2d of %-2d" fills 8 characters, "%2d ms" fills 5, and
    // figure plus verdict take 21 + 1 + 4 = 26.
    std::snprintf(header, sizeof header, "%5s  %-10s %-8s  %-5s  %-26s  %s", "rate", "test", "passes", "worst", "",
                  "typical");
    out << header << "\n";
    for (const BandLine& b : run.band)
        out << BandTableLine(b) << "\n";
}

std::string MarkdownTable(const SuiteRun& run)
{
    // The headings name the band even when it was not run; its cells then hold a dash.
    const std::vector<int> delays = BandDelays();
    const std::string band = std::to_string(delays.front()) + ".." + std::to_string(delays.back()) + " ms";
    std::string table = "| test | name | requirement | 8000 Hz | 16000 Hz | 8000 Hz, " + band + " | 16000 Hz, " + band +
        " |\n|---|---|---|---|---|---|---|\n";
    const auto cell = [](const TestResult& r) {
        return FigureText(r) + (r.nearEnd.judged ? "; near end " + NearEndText(r) : "") + ", " +
            (r.pass ? "pass" : "**fail**");
    };
    // The return type is spelled out because one branch gives a string and the other a literal,
    // which deduction would reject.
    const auto bandCell = [&](int rate, const std::string& id) -> std::string {
        for (const BandLine& b : run.band)
            if (b.rate == rate && b.id == id)
                return std::to_string(b.passed) + " of " + std::to_string(b.runs) + " pass; worst " +
                    FigureText(b.worst) + " at " + std::to_string(b.worst.reportedDelayMs) + " ms; typical " +
                    FigureText(b.typical);
        return "-";
    };
    // The 8000 Hz lines drive the rows: a run without that rate gives just the header, and one
    // without 16000 Hz gets dashes there.
    for (const TestResult& low : run.results) {
        if (low.rate != 8000)
            continue;
        const auto high = std::find_if(run.results.begin(), run.results.end(),
                                       [&](const TestResult& r) { return r.rate == 16000 && r.id == low.id; });
        table += "| " + low.id + " | " + low.name + " | " + low.requirement + " | " + cell(low) + " | " +
            (high == run.results.end() ? "-" : cell(*high)) + " | " + bandCell(8000, low.id) + " | " +
            bandCell(16000, low.id) + " |\n";
    }
    return table;
}

namespace {

nlohmann::json Number(double value)
{
    // JSON has no NaN or infinity, so such a figure becomes null. Both arms are json values to
    // give the conditional one type.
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
        // Unmeasured windows stay in as null, so values and x keep the same length and pair up by
        // index.
        for (const double v : r.trace.series.values)
            values.push_back(Number(v));
        nlohmann::json bounds = nlohmann::json::array();
        for (const Bound& b : r.trace.bounds)
            bounds.push_back({{"from", b.from}, {"to", b.to}, {"value", b.value}, {"at_least", b.atLeast}});
        nlohmann::json marked = nlohmann::json::array();
        for (const auto& [from, to] : r.trace.marked)
            marked.push_back({from, to});
        // Stays null for a line without the near end's check, which sets it apart from a failed
        // check.
        nlohmann::json nearEnd = nullptr;
        if (r.nearEnd.judged)
            nearEnd = {{"alone", Number(r.nearEnd.alone)},
                       {"double_talk", Number(r.nearEnd.doubleTalk)},
                       {"double_talk_type", DoubleTalkType(r.nearEnd.doubleTalk)},
                       {"pass", r.nearEnd.pass}};
        nlohmann::json marks = nlohmann::json::array();
        for (const Mark& m : r.trace.marks)
            marks.push_back({{"from", m.from}, {"to", m.to}, {"value", Number(m.value)}, {"text", m.text}});
        // Raw numbers go beside the texts the terminal shows, so a reader of the file can quote a
        // line without formatting it again.
        tests.push_back({
            {"rate", r.rate},
            {"reported_delay_ms", r.reportedDelayMs},
            {"id", r.id},
            {"name", r.name},
            {"measures", r.measures},
            {"requirement", r.requirement},
            {"source", r.source},
            {"figure", Number(r.figure)},
            {"figure_text", FigureText(r)},
            {"unit", r.unit},
            {"pass", r.pass},
            {"figure_pass", r.figurePass},
            {"near_end", nearEnd},
            {"line", TableLine(r)},
            {"details", details},
            {"trace",
             {{"label", r.trace.label},
              {"x", r.trace.series.seconds},
              {"values", values},
              {"bounds", bounds},
              {"marked", marked},
              {"marks", marks},
              {"near_check_from", r.trace.nearCheckFrom},
              {"marked_label", r.trace.markedLabel}}},
        });
    }
    nlohmann::json band = nlohmann::json::array();
    const auto brief = [](const TestResult& r) {
        return nlohmann::json{{"reported_delay_ms", r.reportedDelayMs},
                              {"figure", Number(r.figure)},
                              {"figure_text", FigureText(r)},
                              {"pass", r.pass}};
    };
    for (const BandLine& b : run.band)
        band.push_back({{"rate", b.rate},
                        {"id", b.id},
                        {"passed", b.passed},
                        {"runs", b.runs},
                        {"worst", brief(b.worst)},
                        {"typical", brief(b.typical)},
                        {"line", BandTableLine(b)}});
    const std::vector<int> delays = BandDelays();
    // A run without the band writes an empty list of delays, though BandDelays itself still
    // returns the range.
    return {
        {"tool", "echocancel conformance"},
        {"true_delay_ms", kTrueDelayMs},
        {"reported_delay_ms", kReportedDelayMs},
        {"band_delays_ms", run.band.empty() ? nlohmann::json::array() : nlohmann::json(delays)},
        {"band", band},
        {"library_version", run.version},
        {"note",
         "a measurement of this canceller on generated signals after the standards' tests, not a "
         "certification"},
        {"passed", static_cast<int>(run.results.size()) - run.Failed()},
        {"failed", run.Failed()},
        {"seconds", run.seconds},
        {"tests", tests},
    };
}

}  // namespace conformance
