// The tool's commands. Each returns the exit status or throws CliError.
#pragma once

#include "common/command_line.h"
#include "common/options.h"

// Each adds its subcommand to the tool's command line.
Command AddProcessCommand(CLI::App& tool);
Command AddDelayCommand(CLI::App& tool);
Command AddDemoCommand(CLI::App& tool);
Command AddReportCommand(CLI::App& tool);
Command AddBatchCommand(CLI::App& tool);
Command AddConformanceCommand(CLI::App& tool);

int ProcessCommand(const ProcessOptions& options);
