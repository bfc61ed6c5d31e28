// The command line of the process and delay commands.
#pragma once
#include <optional>
#include <string>

#include "run/run_options.h"
#include "common/command_line.h"

// The options as given, before they are checked.
struct ProcessArguments {
    std::string far, near, out, delay, tag, json, report, rawRate, rawFormat, rawChannels, rawEndian, outRate, outType;
    std::string channel, farChannel, nearChannel;
    std::string drift;  // auto | off
    bool quiet = false, verbose = false;
    bool track = false;  // delay --track
};

void AddProcessOptions(CLI::App& command, ProcessArguments& given);

// --tag, --channel, --far-channel and --near-channel, which process and batch read alike.
template <class Given, class Options>
void CheckTagAndChannels(const Given& given, Options& options)
{
    if (!given.tag.empty())
        options.tag = ParseInt("--tag", given.tag, -32768, 32767);
    if (!given.channel.empty())
        options.channel = ParseInt("--channel", given.channel, 1, 64);
    if (!given.farChannel.empty())
        options.farChannel = ParseInt("--far-channel", given.farChannel, 1, 64);
    if (!given.nearChannel.empty())
        options.nearChannel = ParseInt("--near-channel", given.nearChannel, 1, 64);
}

// Throws CliError(Usage) naming the offending option. needOutput: -o is required.
ProcessOptions CheckProcessOptions(const ProcessArguments& given, bool needOutput);
