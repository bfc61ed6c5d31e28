// The help pages, all in one place: -h, --help, the help command and the man page print them.
#pragma once
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

// The page of a command ("process", "batch", ...); the tool's own page for "" or an unknown topic.
const char* HelpText(const std::string& topic);

// A CLI11 formatter that prints these pages.
std::shared_ptr<CLI::FormatterBase> MakeHelpPages();
