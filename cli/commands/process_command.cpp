/*
 * Registers the process subcommand and carries out a run. CLI11 fills the shared arguments while
 * parsing; the returned function then refuses leftovers, checks the options and calls
 * ProcessCommand, which runs the pipeline, writes the files and prints the summary last, so a
 * failed write leaves no summary behind it.
 */
#include <chrono>
#include <iostream>

#include "commands/commands.h"
#include "files/message_text.h"
#include "run/run_pipeline.h"

Command AddProcessCommand(CLI::App& tool)
{
    CLI::App* app = AddCommand(tool, "process", "cancel the echo of FAR in NEAR and write OUT");
    // Shared with the run function below, so the parsed values outlive this call.
    auto given = std::make_shared<ProcessArguments>();
    AddProcessOptions(*app, *given);
    return {app, [app, given] {
                RefuseExtras(*app, [](const std::string& arg) {
                    return "unexpected '" + arg + "': the files are given with --far, --near and -o";
                });
                return ProcessCommand(CheckProcessOptions(*given, true));
            }};
}

int ProcessCommand(const ProcessOptions& options)
{
    RunOutcome outcome = RunPipeline(options);
    const auto writing = std::chrono::steady_clock::now();
    WriteRunFiles(options, outcome);
    if (options.verbose)
        Note("time: writing the outputs and putting them in place " +
             Fixed(std::chrono::duration<double>(std::chrono::steady_clock::now() - writing).count(), 2) + " s");
    if (!options.quiet) {
        // With "-" for the audio, JSON or report, standard output carries that data, and summary
        // text there would corrupt it.
        std::ostream& out = options.out == "-" || options.json == "-" || options.report == "-" ? std::cerr : std::cout;
        out << "echocancel: " << InputName(options.far) << " (far) + " << InputName(options.near) << " (near) -> "
            << (options.out == "-" ? std::string("standard output") : options.out) << "\n";
        PrintSummary(out, outcome.info, *outcome.stats, outcome.taps);
    }
    return 0;
}
