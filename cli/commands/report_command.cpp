/*
 * Turns a saved run into an HTML page: the arguments are checked first, then the JSON is read
 * whole into memory, parsed, rendered, and only then written. The output is not touched until the
 * page is complete, so a bad input leaves an existing one as it was. Failures leave through Fail,
 * which throws, so the code after such a check can rely on it.
 */
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "audio/audio_file.h"
#include "commands/commands.h"
#include "files/errors.h"
#include "files/json.h"
#include "report/report_html.h"

namespace {

// 256 << 20 is 268435456 bytes; the message shifts it back by 20 to print 256.
constexpr size_t kMaxRunBytes = size_t{256} << 20;

int ReportCommand(const std::string& input, const std::string& output)
{
    if (input.empty())
        Fail(ExitCode::Usage, "missing RUN.json (written by echocancel process --json)");
    if (output.empty())
        Fail(ExitCode::Usage, "missing -o FILE.html");
    // Checked before reading, since writing the page would otherwise replace the run it was drawn
    // from.
    if (SameFile(input, output))
        Fail(ExitCode::Output, output + ": is also the input; choose another output name");

    std::ifstream file;
    if (input != "-") {
        file.open(input, std::ios::binary);
        if (!file)
            Fail(ExitCode::Input, input + ": cannot read");
    }
    std::istream& in = input == "-" ? std::cin : file;
    // Read in pieces up to a bound far above any run the tool writes: /dev/zero or an endless pipe
    // named as the run must not take all memory.
    std::string text;
    std::vector<char> piece(1 << 16);
    // The last piece is usually short, which makes read() report failure although bytes arrived;
    // gcount() keeps them. An input of 100000 bytes comes as 65536 and then 34464.
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        text.append(piece.data(), static_cast<size_t>(in.gcount()));
        if (text.size() > kMaxRunBytes)
            Fail(ExitCode::Input, input + ": more than " + std::to_string(kMaxRunBytes >> 20) +
                                      " MiB, not a run written by echocancel process --json");
    }
    // The loop ends the same way at the end of the data and on a device error; bad() tells the two
    // apart.
    if (in.bad())
        Fail(ExitCode::Input, input + ": read error");
    Json run;
    try {
        run = ParseJson(text);
    } catch (const std::exception& e) {
        Fail(ExitCode::Input, input + ": " + e.what());
    }
    // Valid JSON such as [] or 3 gets through the parser and is stopped here.
    if (!run.is_object())
        Fail(ExitCode::Input, input + ": not a run written by echocancel process --json");
    std::string html;
    try {
        html = RenderReport(run);
    } catch (const CliError& e) {
        // Raised again as an input error with the file's name, whatever exit code the renderer
        // chose.
        Fail(ExitCode::Input, input + ": " + e.what());
    }
    WriteTextFile(output, html);
    return 0;
}

}  // namespace

Command AddReportCommand(CLI::App& tool)
{
    CLI::App* app = AddCommand(tool, "report", "draw the HTML report of a saved run");
    // Shared pointers, because the options hold references to these strings and the run function
    // reads them after this call has returned.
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
