// echocancel conformance: the standard tests of an echo canceller, run on this one.
#include <iostream>
#include <memory>
#include <optional>

#include "commands/commands.h"
#include "conformance/conformance_command.h"
#include "conformance/report.h"
#include "conformance/runner.h"
#include "files/errors.h"
#include "files/output_files.h"
#include "common/command_line.h"

int RunConformanceCommand(const ConformanceCommandOptions& options, std::ostream& out)
{
    // Opened before the run, so that a file that cannot be written is named at once, and put in
    // place together once both are complete.
    std::optional<PendingOutput> json, report;
    if (!options.json.empty() && options.json != "-")
        json.emplace(options.json);
    if (!options.report.empty())
        report.emplace(options.report);

    conformance::Options suite;
    suite.rates = options.rates;
    suite.threads = options.threads;
    suite.stop = [] { return gInterruptSignal != 0; };
    const conformance::SuiteRun run = conformance::RunSuite(suite);
    if (gInterruptSignal != 0)
        Fail(ExitCode::Interrupted, "interrupted; no output was written");
    conformance::PrintTable(out, run);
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
    std::string rate = "both", json, report, threads;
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
    options.json = given.json;
    options.report = given.report;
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
    return {app, [app, given] {
                RefuseExtras(*app, [](const std::string& arg) {
                    return "conformance takes no arguments, got '" + arg + "'";
                });
                return ConformanceCommand(*given);
            }};
}
