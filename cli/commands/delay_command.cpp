#include "commands/commands.h"
#include "files/errors.h"
#include "run/delay_run.h"

Command AddDelayCommand(CLI::App& tool)
{
    CLI::App* app = AddCommand(tool, "delay", "estimate the far-end-to-microphone delay");
    auto given = std::make_shared<ProcessArguments>();
    AddProcessOptions(*app, *given);
    app->add_flag("--track", given->track);
    return {app, [app, given] {
                RefuseExtras(*app, [](const std::string& arg) {
                    return "unexpected '" + arg + "': the files are given with --far and --near";
                });
                // process's options mean nothing here: taking them silently would hide a slip.
                for (const char* name : {"--tag", "--report", "--out-rate", "--out-type"})
                    if (app->count(name) > 0)
                        Fail(ExitCode::Usage, std::string(name) + " is an option of process; delay only estimates " +
                                                  "the delay (see echocancel delay --help)");
                if (!given->delay.empty() && given->delay != "track")
                    Fail(ExitCode::Usage, "--delay " + given->delay + ": delay estimates the delay; --delay track "
                                                                       "(or --track) follows it through the call");
                const ProcessOptions options = CheckProcessOptions(*given, false);
                if (!options.out.empty())
                    Fail(ExitCode::Usage, "delay writes no audio; -o is for the process command");
                return RunDelay(options);
            }};
}
