// What a run is asked to do: its files, the delay (given or estimated), the tag and the channels.
#pragma once
#include <optional>
#include <string>

#include "audio/audio_file.h"

struct ProcessOptions {
    std::string far, near, out;
    std::optional<int> delayMs;  // nullopt: estimate it
    bool trackDelay = false;     // follow the delay through the call
    bool compensateDrift = true; // measure the clocks' drift and resample the far end through it
    int tag = 1;
    std::string json;    // "-" for standard output
    std::string report;  // HTML report path
    bool quiet = false;
    bool verbose = false;  // -v: what was read, chosen and measured, and what each stage took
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
