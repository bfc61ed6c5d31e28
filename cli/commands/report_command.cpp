#include <fstream>
#include <iostream>
#include <sstream>

#include "audio/audio_file.h"
#include "commands/commands.h"
#include "common/errors.h"
#include "common/json.h"
#include "report/report_html.h"

int ReportCommand(const std::vector<std::string>& args)
{
    std::string input, output;
    for (size_t i = 0; i < args.size(); ++i) {
        if ((args[i] == "-o" || args[i] == "--output") && i + 1 < args.size())
            output = args[++i];
        else if (args[i] == "-o" || args[i] == "--output")
            Fail(ExitCode::Usage, args[i] + " needs a value");
        else if (!args[i].empty() && args[i][0] == '-' && args[i] != "-")
            Fail(ExitCode::Usage, "unknown option '" + args[i] + "' (see echocancel report --help)");
        else if (input.empty())
            input = args[i];
        else
            Fail(ExitCode::Usage, "report reads one run, got '" + args[i] + "' as well");
    }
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
