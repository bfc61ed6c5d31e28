// The command line of the process and delay commands.
#pragma once
#include <optional>
#include <string>

#include "audio/audio_file.h"
#include "common/command_line.h"

struct ProcessOptions {
    std::string far, near, out;
    std::optional<int> delayMs;  // nullopt: estimate it
    bool trackDelay = false;     // follow the delay through the call
    int tag = 1;
    std::string json;    // "-" for standard output
    std::string report;  // HTML report path
    bool quiet = false;
    std::optional<RawFormat> raw;
    std::optional<int> outRate;
    std::optional<int> outType;
    int channel = 0;  // 0 mixes down
};

// The options as given, before they are checked.
struct ProcessArguments {
    std::string far, near, out, delay, tag, json, report, rawRate, rawFormat, rawChannels, outRate, outType, channel;
    bool quiet = false;
    bool track = false;  // delay --track
};

void AddProcessOptions(CLI::App& command, ProcessArguments& given);

// Throws CliError(Usage) naming the offending option. needOutput: -o is required.
ProcessOptions CheckProcessOptions(const ProcessArguments& given, bool needOutput);
