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
    int channel = 0;  // --channel, for both inputs: 0 mixes down
    int farChannel = 0, nearChannel = 0;  // --far-channel, --near-channel: this channel of that file
    bool makeOutputFolder = false;  // batch rows: the output's missing folders, made once the inputs pass
};

// The channel asked of one input and the option that asked, for messages; channel 0 mixes down.
struct ChannelPick {
    int channel = 0;
    std::string option;
};
ChannelPick FarChannelPick(const ProcessOptions& options);
ChannelPick NearChannelPick(const ProcessOptions& options);

// The options as given, before they are checked.
struct ProcessArguments {
    std::string far, near, out, delay, tag, json, report, rawRate, rawFormat, rawChannels, rawEndian, outRate, outType;
    std::string channel, farChannel, nearChannel;
    bool quiet = false;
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
