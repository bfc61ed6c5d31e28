#include "commands/commands.h"
#include "files/errors.h"
#include "run/demo_run.h"

namespace {

struct DemoArguments {
    std::string dir = "out/demo";
    std::string rate;
    bool quiet = false, verbose = false;
};

int DemoCommand(const DemoArguments& given)
{
    int rate = 16000;
    if (!given.rate.empty()) {
        rate = ParseInt("--rate", given.rate, 8000, 16000);
        if (rate != 8000 && rate != 16000)
            Fail(ExitCode::Usage, "--rate: the demo runs at 8000 or 16000 Hz");
    }
    return RunDemo(given.dir, rate, given.quiet, given.verbose);
}

}  // namespace

Command AddDemoCommand(CLI::App& tool)
{
    CLI::App* app = AddCommand(tool, "demo", "process a simulated call and write its files");
    auto given = std::make_shared<DemoArguments>();
    app->add_option("dir", given->dir);
    AddValue(*app, "--rate", given->rate);
    AddVerbosity(*app, given->quiet, given->verbose);
    return {app, [app, given] {
                RefuseExtras(*app, [](const std::string& arg) {
                    return "demo takes one folder, got '" + arg + "' as well";
                });
                return DemoCommand(*given);
            }};
}
