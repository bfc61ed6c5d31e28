// The batch command's manifest: a CSV of far, near, output and an optional delay per row.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ManifestRow {
    int line = 0;  // 1-based line of the manifest
    std::string far, near, out;
    std::optional<int> delayMs;  // nullopt: estimate it, as `process --delay auto`
    std::string error;           // a row that cannot run says why here; the others still run
};

// Rows in manifest order. Blank lines and lines starting with '#' are skipped; a first row whose
// fields read far,near,output (any case, "out" too) is a header. Fields may be quoted with '"'
// ("" inside quotes is one quote). The delay column is empty, 'auto' or 10..1100 ms. Relative paths
// are taken from baseDir (the manifest's folder).
std::vector<ManifestRow> ParseManifest(std::string_view text, const std::filesystem::path& baseDir);

// Reads the file ("-" standard input, paths then relative to the working folder). Throws
// CliError(Input) when it cannot be read.
std::vector<ManifestRow> ReadManifest(const std::string& path);
