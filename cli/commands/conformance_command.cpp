// echocancel conformance: the standard tests of an echo canceller, run on this one.
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>

#include "commands/commands.h"
#include "common/command_line.h"
#include "conformance/canceller_library.h"
#include "conformance/conformance_command.h"
#include "conformance/report.h"
#include "conformance/runner.h"
#include "files/errors.h"
#include "files/message_text.h"
#include "files/output_files.h"

int RunConformanceCommand(const ConformanceCommandOptions& options, std::ostream& out)
{
    // Opened before the run, so that a file that cannot be written is named at once, and put in
    // place together once both are complete.
    std::optional<PendingOutput> json, report;
    if (!options.json.empty() && options.json != "-")
        json.emplace(options.json);
    if (!options.report.empty())
        report.emplace(options.report);

    std::optional<conformance::CancellerLibrary> library;
    if (!options.canceller.empty()) {
        try {
            library.emplace(options.canceller);
        } catch (const std::runtime_error& error) {
            Fail(ExitCode::Input, error.what());
        }
    }
    conformance::Options suite;
    suite.rates = options.rates;
    suite.threads = options.threads;
    suite.factory = library ? library->factory() : nullptr;
    suite.delayBand = options.delayBand;
    suite.stop = [] { return gInterruptSignal != 0; };
    const auto started = std::chrono::steady_clock::now();
    if (options.verbose) {
        std::cerr << "echocancel: conformance at";
        for (const int rate : options.rates)
            std::cerr << " " << rate;
        std::cerr << " Hz, " << (options.delayBand ? "with" : "without") << " the band of reported delays, on "
                  << options.threads << " thread" << (options.threads == 1 ? "" : "s") << ", canceller "
                  << (options.canceller.empty() ? std::string("this library") : options.canceller) << "\n";
    }
    const conformance::SuiteRun run = conformance::RunSuite(suite);
    if (options.verbose)
        std::cerr << "echocancel: time: " << run.results.size() << " lines in "
                  << Fixed(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 1)
                  << " s\n";
    if (gInterruptSignal != 0)
        Fail(ExitCode::Interrupted, "interrupted; no output was written");
    if (options.quiet) {
        for (const conformance::TestResult& r : run.results)
            if (!r.pass)
                out << conformance::TableLine(r) << "\n";
    } else {
        out << "Canceller: " << run.version << (library ? " (" + options.canceller + ")" : std::string()) << "\n";
        conformance::PrintTable(out, run);
        conformance::PrintBand(out, run);
    }
    out << run.results.size() - run.Failed() << " passed, " << run.Failed() << " failed ("
        << "a measurement after the ITU-T and 3GPP tests on generated signals, not a certification)\n";
    const std::string text = conformance::ToJson(run).dump(1) + "\n";
    if (options.json == "-")
        out << text;
    out << std::flush;  // before a report on standard output, which is written to it directly
    if (json) {
        json->Write(text);
        json->Close();
    }
    if (report) {
        report->Write(conformance::ReportHtml(run));
        report->Close();
    }
    CommitOutputs({json ? &*json : nullptr, report ? &*report : nullptr});
    return run.Failed() == 0 ? 0 : kConformanceFailedExit;
}

namespace {

struct ConformanceArguments {
    std::string rate = "both", json, report, threads, canceller, delayBand = "on";
    bool quiet = false, verbose = false;
};

int ConformanceCommand(const ConformanceArguments& given)
{
    ConformanceCommandOptions options;
    if (given.rate == "8000")
        options.rates = {8000};
    else if (given.rate == "16000")
        options.rates = {16000};
    else if (given.rate == "both")
        options.rates = {8000, 16000};
    else
        Fail(ExitCode::Usage, "--rate: '" + given.rate + "' is not 8000, 16000 or both");
    if (!given.threads.empty())
        options.threads = ParseInt("--threads", given.threads, 1, 64);
    if (given.delayBand != "on" && given.delayBand != "off")
        Fail(ExitCode::Usage, "--delay-band: '" + given.delayBand + "' is not on or off");
    options.delayBand = given.delayBand == "on";
    options.canceller = given.canceller;
    options.json = given.json;
    options.report = given.report;
    options.quiet = given.quiet;
    options.verbose = given.verbose;
    if (!options.json.empty() && options.json == options.report)
        Fail(ExitCode::Usage, "--json and --report name the same file '" + options.json + "'");
    return RunConformanceCommand(options, std::cout);
}

}  // namespace

Command AddConformanceCommand(CLI::App& tool)
{
    CLI::App* app = AddCommand(tool, "conformance", "run the standard echo-canceller tests on generated calls");
    auto given = std::make_shared<ConformanceArguments>();
    AddValue(*app, "--rate", given->rate);
    AddValue(*app, "--json", given->json);
    AddValue(*app, "--report", given->report);
    AddValue(*app, "--threads", given->threads);
    AddValue(*app, "--canceller", given->canceller);
    AddValue(*app, "--delay-band", given->delayBand);
    AddVerbosity(*app, given->quiet, given->verbose);
    return {app, [app, given] {
                RefuseExtras(*app, [](const std::string& arg) {
                    return "conformance takes no arguments, got '" + arg + "'";
                });
                return ConformanceCommand(*given);
            }};
}
