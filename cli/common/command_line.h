// The tool's command line on CLI11: what the commands share in reading their options and in
// telling what was wrong with them.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

// A subcommand as main sees it: parsed by CLI11, then run.
struct Command {
    CLI::App* app = nullptr;
    std::function<int()> run;
};

// A subcommand whose leftover arguments RefuseExtras tells about.
CLI::App* AddCommand(CLI::App& tool, const std::string& name, const std::string& description);

// A whole number in lo..hi; otherwise CliError(Usage) naming the option and the value.
int ParseInt(const std::string& option, const std::string& text, int lo, int hi);

// An option taking one value; given twice, the last one counts, as with other tools.
CLI::Option* AddValue(CLI::App& command, const std::string& names, std::string& value);

// -q (quiet) and -v (verbose) as sox takes them: one level of talk, the last of them given wins
// ("-q -v" talks, "-v -q" is quiet).
void AddVerbosity(CLI::App& command, bool& quiet, bool& verbose);

// The nearest of the names to a mistyped one, or "" when none is near enough to be meant.
std::string Suggest(const std::string& typed, const std::vector<std::string>& names);

// What CLI11 left over: an unknown option fails naming the nearest known one; any other argument
// fails with extraMessage(argument).
void RefuseExtras(const CLI::App& command, const std::function<std::string(const std::string&)>& extraMessage);

// CLI11 reads "-o=x" as the value "=x"; every other tool's users mean "x". Only the short options
// that take a value (valueLetters) are split, so a file named "-x=1.wav" given as a value stays.
std::vector<std::string> SplitShortOptionValues(int argc, char** argv, std::string_view valueLetters);

// A CLI11 parse error in the tool's words.
std::string DescribeParseError(const CLI::ParseError& error);
