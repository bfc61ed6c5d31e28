// echocancel: cancel loudspeaker echo in recordings with the library, as a host would, and
// report what the canceller did.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "driver/canceller.h"
#include "files/errors.h"
#include "common/help.h"
#include "dsp/processor_level.h"

namespace {

extern "C" void OnSignal(int signal)
{
    gInterruptSignal = signal;
    if (gExitOnSignal == 0)
        return;
    // Removing the temporary outputs is all the cleaning there is: the targets were never touched.
    RemoveTemporaries();
    static const char before[] = "echocancel: interrupted; no output file was replaced\n";
    static const char after[] = "echocancel: interrupted after the outputs were in place\n";
    const bool inPlace = gOutputsInPlace != 0;
    [[maybe_unused]] const ssize_t n =
        ::write(STDERR_FILENO, inPlace ? after : before, (inPlace ? sizeof after : sizeof before) - 1);
    ::_exit(static_cast<int>(ExitCode::Interrupted));
}

void InstallSignalHandlers()
{
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (const int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &action, nullptr);
    // A reader that went away is a failed write (exit 4, temporaries removed), not a silent death.
    signal(SIGPIPE, SIG_IGN);
}

int Run(int argc, char** argv)
{
    CLI::App tool("cancel loudspeaker echo in microphone recordings", "echocancel");
    tool.formatter(MakeHelpPages());
    tool.allow_extras();
    bool version = false;
    tool.add_flag("-V,--version", version);
    const std::vector<Command> commands = {AddProcessCommand(tool), AddDelayCommand(tool), AddDemoCommand(tool),
                                           AddBatchCommand(tool), AddReportCommand(tool),
                                           AddConformanceCommand(tool)};
    CLI::App* help = tool.add_subcommand("help", "print the help of the tool or of a command");
    std::string topic;
    help->add_option("topic", topic);
    tool.require_subcommand(0, 1);

    std::vector<std::string> args = SplitShortOptionValues(argc, argv, "oj");
    if (args.empty()) {
        std::cout << HelpText("");
        return static_cast<int>(ExitCode::Usage);
    }
    std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last first
    try {
        tool.parse(args);
    } catch (const CLI::CallForHelp&) {
        const std::vector<CLI::App*> chosen = tool.get_subcommands();
        std::cout << HelpText(chosen.empty() ? std::string() : chosen.front()->get_name());
        return 0;
    } catch (const CLI::ParseError& e) {
        Fail(ExitCode::Usage, DescribeParseError(e));
    }
    std::vector<std::string> names;
    for (const Command& command : commands)
        names.push_back(command.app->get_name());
    if (help->parsed()) {
        if (!topic.empty() && std::find(names.begin(), names.end(), topic) == names.end()) {
            const std::string nearest = Suggest(topic, names);
            Fail(ExitCode::Usage, "no help on '" + topic + "'" +
                                      (nearest.empty() ? "" : "; did you mean " + nearest + "?") +
                                      " (process, delay, demo, batch, report, conformance)");
        }
        std::cout << HelpText(topic);
        return 0;
    }
    for (const Command& command : commands)
        if (command.app->parsed())
            return command.run();
    RefuseExtras(tool, [&](const std::string& arg) {
        const std::string nearest = Suggest(arg, names);
        return "unknown command '" + arg + "'" + (nearest.empty() ? "" : "; did you mean " + nearest + "?") +
               " (process, delay, demo, batch, report, conformance; see echocancel --help)";
    });
    if (version) {
        std::cout << "echocancel " << LibraryVersion() << "\n"
                  << "processor level " << ProcessorLevelName(ActiveProcessorLevel()) << " (this processor runs up to "
                  << ProcessorLevelName(DetectedProcessorLevel())
                  << "; ECHOCANCEL_PROCESSOR_LEVEL picks a lower one)\n";
        return 0;
    }
    std::cout << HelpText("");
    return static_cast<int>(ExitCode::Usage);
}

}  // namespace

int main(int argc, char** argv)
{
    InstallSignalHandlers();
    try {
        return Run(argc, argv);
    } catch (const CliError& e) {
        std::cerr << "echocancel: " << e.what() << "\n";
        return static_cast<int>(e.Code());
    } catch (const std::exception& e) {
        std::cerr << "echocancel: " << e.what() << "\n";
        return static_cast<int>(ExitCode::Failure);
    }
}
