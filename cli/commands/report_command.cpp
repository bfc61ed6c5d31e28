#include <fstream>
#include <iostream>
#include <sstream>

#include "audio/audio_file.h"
#include "commands/commands.h"
#include "common/errors.h"
#include "common/json.h"
#include "report/report_html.h"

namespace {

int ReportCommand(const std::string& input, const std::string& output)
{
    if (input.empty())
        Fail(ExitCode::Usage, "missing RUN.json (written by echocancel process --json)");
    if (output.empty())
        Fail(ExitCode::Usage, "missing -o FILE.html");
    if (SameFile(input, output))
        Fail(ExitCode::Output, output + ": is also the input; choose another output name");

    std::stringstream text;
    if (input == "-") {
        text << std::cin.rdbuf();
    } else {
        std::ifstream in(input, std::ios::binary);
        if (!in)
            Fail(ExitCode::Input, input + ": cannot read");
        text << in.rdbuf();
    }
    Json run;
    try {
        run = ParseJson(text.str());
    } catch (const std::exception& e) {
        Fail(ExitCode::Input, input + ": " + e.what());
    }
    if (!run.is_object())
        Fail(ExitCode::Input, input + ": not a run written by echocancel process --json");
    std::string html;
    try {
        html = RenderReport(run);
    } catch (const CliError& e) {
        Fail(ExitCode::Input, input + ": " + e.what());
    }
    WriteTextFile(output, html);
    return 0;
}

}  // namespace

Command AddReportCommand(CLI::App& tool)
{
    CLI::App* app = AddCommand(tool, "report", "draw the HTML report of a saved run");
    auto input = std::make_shared<std::string>(), output = std::make_shared<std::string>();
    app->add_option("run", *input);
    AddValue(*app, "-o,--output", *output);
    return {app, [app, input, output] {
                RefuseExtras(*app, [](const std::string& arg) {
                    return "report reads one run, got '" + arg + "' as well";
                });
                return ReportCommand(*input, *output);
            }};
}
