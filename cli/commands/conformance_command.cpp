// echocancel conformance: the standard tests of an echo canceller, run on this one.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "commands/commands.h"
#include "conformance/conformance_command.h"
#include "conformance/report.h"
#include "conformance/runner.h"
#include "common/errors.h"
#include "common/command_line.h"

namespace {

void WriteWhole(const std::string& path, const std::string& text)
{
    // Written beside the target and renamed into place, so a failed run leaves no partial file.
    const std::string temporary = path + ".part";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (!file)
            Fail(ExitCode::Output, path + ": cannot write the file");
        RegisterTemporary(temporary);
        file << text;
        file.close();
        if (!file) {
            std::remove(temporary.c_str());
            UnregisterTemporary(temporary);
            Fail(ExitCode::Output, path + ": cannot write the file");
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        UnregisterTemporary(temporary);
        Fail(ExitCode::Output, path + ": cannot write the file");
    }
    UnregisterTemporary(temporary);
}

// The run takes seconds: a file that cannot be written is named before it, not after.
void CheckWritable(const std::string& path)
{
    if (path.empty() || path == "-")
        return;
    const std::filesystem::path folder = std::filesystem::absolute(path).parent_path();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        Fail(ExitCode::Output, path + ": cannot write the file: no folder " + folder.string());
    if (std::filesystem::is_directory(path, ec))
        Fail(ExitCode::Output, path + ": cannot write the file: it is a folder");
}

}  // namespace

int RunConformanceCommand(const ConformanceCommandOptions& options, std::ostream& out)
{
    CheckWritable(options.json);
    CheckWritable(options.report);
    conformance::Options suite;
    suite.rates = options.rates;
    suite.threads = options.threads;
    const conformance::SuiteRun run = conformance::RunSuite(suite);
    conformance::PrintTable(out, run);
    out << run.results.size() - run.Failed() << " passed, " << run.Failed() << " failed ("
        << "a measurement after the ITU-T and 3GPP tests on generated signals, not a certification)\n";
    if (!options.json.empty()) {
        const std::string text = conformance::ToJson(run).dump(1) + "\n";
        if (options.json == "-")
            out << text;
        else
            WriteWhole(options.json, text);
    }
    if (!options.report.empty())
        WriteWhole(options.report, conformance::ReportHtml(run));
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
