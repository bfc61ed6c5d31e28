// The command line of the process and delay commands.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_file.h"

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

// Throws CliError(Usage) naming the offending option. needOutput: -o is required.
ProcessOptions ParseProcessOptions(const std::vector<std::string>& args, bool needOutput);

int ParseInt(const std::string& option, const std::string& text, int lo, int hi);

// One argument read as an option: "--name=value" carries its value, anything else is just a name.
struct CommandLineOption {
    std::string name;
    std::optional<std::string> inlineValue;
};
CommandLineOption SplitOption(const std::string& arg);

// The option's value: the inline one, else the next argument (advancing i); fails naming the option
// when there is none.
std::string OptionValue(const CommandLineOption& option, const std::vector<std::string>& args, size_t& i);
