// echocancel: cancel loudspeaker echo in recordings with the library, as a host would, and
// report what the canceller did.
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/canceller.h"
#include "commands/commands.h"
#include "common/errors.h"

namespace {

extern "C" void OnSignal(int signal)
{
    gInterruptSignal = signal;
    if (gExitOnSignal == 0)
        return;
    // Removing the temporary outputs is all the cleaning there is: the targets were never touched.
    RemoveTemporaries();
    static const char message[] = "echocancel: interrupted; no output was written\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, message, sizeof message - 1);
    ::_exit(static_cast<int>(ExitCode::Interrupted));
}

void InstallSignalHandlers()
{
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (const int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &action, nullptr);
}

bool WantsHelp(const std::vector<std::string>& args)
{
    for (const std::string& a : args)
        if (a == "-h" || a == "--help")
            return true;
    return false;
}

int Run(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        PrintHelp("");
        return static_cast<int>(ExitCode::Usage);
    }
    const std::string command = args[0];
    if (command == "-h" || command == "--help" || command == "help") {
        PrintHelp(args.size() > 1 ? args[1] : "");
        return 0;
    }
    if (command == "-V" || command == "--version") {
        std::cout << "echocancel " << LibraryVersion() << "\n";
        return 0;
    }
    args.erase(args.begin());
    if (WantsHelp(args)) {
        PrintHelp(command);
        return 0;
    }
    if (command == "process")
        return ProcessCommand(args);
    if (command == "delay")
        return DelayCommand(args);
    if (command == "demo")
        return DemoCommand(args);
    if (command == "report")
        return ReportCommand(args);
    if (command == "batch")
        return BatchCommand(args);
    if (command == "conformance")
        return ConformanceCommand(args);
    Fail(ExitCode::Usage, "unknown command '" + command + "' (process, delay, demo, batch, report; see echocancel --help)");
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
