/*
 * Finds clashes in two passes over the rows, comparing resolved paths so that different spellings
 * of one file match. Inputs are gathered first because a row may write a file that a later row
 * reads. Rows that already carry an error are left out of both passes.
 */
#include "batch/output_conflicts.h"

#include <filesystem>
#include <string>
#include <unordered_map>

namespace fs = std::filesystem;

namespace {

// Where a path leads, for telling whether two rows name the same file (which need not exist yet).
std::string FileKey(const std::string& path)
{
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(fs::absolute(path, ec), ec);
    // If the path cannot be resolved on disk, the key comes from its text alone: /a/../b.wav gives
    // /b.wav.
    return ec ? fs::absolute(path).lexically_normal().string() : canonical.string();
}

}  // namespace

void RefuseSharedOutputs(std::vector<ManifestRow>& rows)
{
    std::unordered_map<std::string, int> writer, reader;
    for (const ManifestRow& row : rows)
        if (row.error.empty())
            for (const std::string* input : {&row.far, &row.near})
                reader.emplace(FileKey(*input), row.line);
    for (ManifestRow& row : rows) {
        if (!row.error.empty())
            continue;
        const std::string key = FileKey(row.out);
        const auto [it, first] = writer.emplace(key, row.line);
        if (!first)
            row.error = row.out + ": also the output of line " + std::to_string(it->second);
        else if (const auto r = reader.find(key); r != reader.end() && r->second != row.line)
            row.error = row.out + ": an input of line " + std::to_string(r->second) + "; choose another output name";
    }
}
