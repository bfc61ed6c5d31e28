// Runs the tool as a user would, through the shell, and keeps what it printed.
#pragma once
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

struct ToolResult {
    int status = -1;
    std::string out, err;
};

inline std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// tool args, with standard input from /dev/null and its output kept in files under dir; run in
// workDir when one is named (relative paths in args are then relative to it).
inline ToolResult RunTool(const std::string& tool, const std::string& args, const std::filesystem::path& dir,
                          const std::filesystem::path& workDir = {})
{
    const std::filesystem::path out = dir / "stdout.txt", err = dir / "stderr.txt";
    const std::string command = (workDir.empty() ? std::string() : "cd " + workDir.string() + " && ") + tool + " " +
                                args + " > " + out.string() + " 2> " + err.string() + " < /dev/null";
    const int raw = std::system(command.c_str());
    ToolResult result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = ReadText(out);
    result.err = ReadText(err);
    return result;
}
