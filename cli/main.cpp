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

// What a bare "echocancel" prints, on stderr as other tools do; the whole help is one word away.
const char kShortUsage[] = R"(usage: echocancel process --far FAR --near NEAR -o OUT [options]
       echocancel delay --far FAR --near NEAR
       echocancel demo [DIR] | batch MANIFEST | report RUN.json -o RUN.html | conformance
       echocancel help [COMMAND]    the whole help, or one command's
)";

// Options given before the command ("echocancel -q process ...") are the command's, as if given
// after it: the tool's own options (--help, --version) are left where they are.
void MoveCommandFirst(std::vector<std::string>& args, const std::vector<std::string>& commands)
{
    // The first argument that equals a command name decides, whatever precedes it; with none, or
    // with one already in front, the order is left alone.
    const auto command = std::find_if(args.begin(), args.end(), [&](const std::string& arg) {
        return arg == "help" || std::find(commands.begin(), commands.end(), arg) != commands.end();
    });
    if (command == args.end() || command == args.begin())
        return;
    // Everything ahead of the command must look like an option. A plain word there, as in "--far
    // a.wav process", may be an option's value, so nothing is moved; -V and --version also block
    // the move, and so does a lone "-" or "--".
    const bool onlyOptions = std::all_of(args.begin(), command, [](const std::string& arg) {
        return arg.size() > 1 && arg[0] == '-' && arg != "--" && arg != "-V" && arg != "--version";
    });
    // Moves one element and keeps the order of the rest: "-q -x process a" becomes "process -q -x
    // a".
    if (onlyOptions)
        std::rotate(args.begin(), command, command + 1);
}

// Has two ways to act. With gExitOnSignal zero it records the signal and returns, leaving the
// running code to notice gInterruptSignal; otherwise it cleans up and ends the process here. It
// prints with write and leaves by _exit because streams and exit are not async-signal-safe and
// could deadlock on a lock the interrupted code holds.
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
    // The - 1 leaves out the terminating null that sizeof counts. The result is stored but not
    // used, because nothing useful can be done if the write fails on the way out.
    [[maybe_unused]] const ssize_t n =
        ::write(STDERR_FILENO, inPlace ? after : before, (inPlace ? sizeof after : sizeof before) - 1);
    ::_exit(static_cast<int>(ExitCode::Interrupted));
}

void InstallSignalHandlers()
{
    // Zeroed flags mean no SA_RESTART, so a blocking read or write cut short by a signal can fail
    // with EINTR instead of resuming.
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
    // Leftover arguments are kept rather than rejected by CLI11, so that the code below can name
    // the nearest command in its own message.
    tool.allow_extras();
    bool version = false;
    tool.add_flag("-V,--version", version);
    const std::vector<Command> commands = {AddProcessCommand(tool), AddDelayCommand(tool), AddDemoCommand(tool),
                                           AddBatchCommand(tool), AddReportCommand(tool),
                                           AddConformanceCommand(tool)};
    CLI::App* help = tool.add_subcommand("help", "print the help of the tool or of a command");
    std::string topic;
    help->add_option("topic", topic);
    // None is allowed too, since --version without a command has to reach the checks after
    // parsing.
    tool.require_subcommand(0, 1);

    std::vector<std::string> names;
    for (const Command& command : commands)
        names.push_back(command.app->get_name());
    std::vector<std::string> args = SplitShortOptionValues(argc, argv, "oj");
    if (args.empty()) {
        std::cerr << kShortUsage;
        return static_cast<int>(ExitCode::Usage);
    }
    MoveCommandFirst(args, names);
    const auto helpOn = [&](const std::string& wanted) {
        // An empty name passes and stands for the whole tool's help.
        if (!wanted.empty() && std::find(names.begin(), names.end(), wanted) == names.end()) {
            const std::string nearest = Suggest(wanted, names);
            Fail(ExitCode::Usage, "no help on '" + wanted + "'" +
                                      (nearest.empty() ? "" : "; did you mean " + nearest + "?") +
                                      " (process, delay, demo, batch, report, conformance)");
        }
        std::cout << HelpText(wanted);
        return 0;
    };
    std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last first
    try {
        tool.parse(args);
    } catch (const CLI::CallForHelp&) {
        // With a command already parsed, as in "process --help", the help is that command's.
        const std::vector<CLI::App*> chosen = tool.get_subcommands();
        if (!chosen.empty())
            return helpOn(chosen.front()->get_name());
        // "--help foo" asks what "help foo" asks.
        for (const std::string& extra : tool.remaining())
            if (!extra.empty() && extra[0] != '-')
                return helpOn(extra);
        return helpOn("");
    } catch (const CLI::ParseError& e) {
        Fail(ExitCode::Usage, DescribeParseError(e));
    }
    if (help->parsed())
        return helpOn(topic);
    for (const Command& command : commands)
        if (command.app->parsed())
            return command.run();
    // Reached when no command was parsed; it comes ahead of the version branch, so leftovers are
    // looked at first.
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
    std::cerr << kShortUsage;
    return static_cast<int>(ExitCode::Usage);
}

}  // namespace

int main(int argc, char** argv)
{
    InstallSignalHandlers();
    try {
        return Run(argc, argv);
    } catch (const CliError& e) {
        // ReaderGone is returned as the exit code without a message; other errors print theirs.
        if (e.Code() != ExitCode::ReaderGone)
            std::cerr << "echocancel: " << e.what() << "\n";
        return static_cast<int>(e.Code());
    } catch (const std::exception& e) {
        std::cerr << "echocancel: " << e.what() << "\n";
        return static_cast<int>(ExitCode::Failure);
    }
}
