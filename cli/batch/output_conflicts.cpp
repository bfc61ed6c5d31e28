#include "batch/output_conflicts.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <unordered_map>

namespace fs = std::filesystem;

namespace {

// Where a path leads, for telling whether two names are one file: an existing file by its device
// and inode (hard links, bind mounts and links all lead there), one not yet made by its folder's
// real path.
std::string FileKey(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        std::string key = std::to_string(st.st_dev);
        key += ':';
        key += std::to_string(st.st_ino);
        return key;  // no path has this form: a path here is absolute
    }
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? fs::absolute(path).lexically_normal().string() : canonical.string();
}

bool Named(const std::string& path) { return !path.empty() && path != "-"; }

}  // namespace

void RefuseSharedOutputs(std::vector<ManifestRow>& rows, const std::string& manifest)
{
    const std::string manifestKey = Named(manifest) ? FileKey(manifest) : std::string();
    std::unordered_map<std::string, int> writer, reader;
    for (const ManifestRow& row : rows)
        if (row.error.empty())
            for (const std::string* input : {&row.far, &row.near})
                reader.emplace(FileKey(*input), row.line);
    for (ManifestRow& row : rows) {
        if (!row.error.empty())
            continue;
        const std::string key = FileKey(row.out);
        if (key == manifestKey) {
            row.error = row.out + ": is the manifest itself; choose another output name";
            continue;
        }
        const auto [it, first] = writer.emplace(key, row.line);
        if (!first)
            row.error = row.out + ": also the output of line " + std::to_string(it->second);
        else if (const auto r = reader.find(key); r != reader.end() && r->second != row.line)
            row.error = row.out + ": an input of line " + std::to_string(r->second) + "; choose another output name";
    }
}

std::string JsonConflict(const std::vector<ManifestRow>& rows, const std::string& manifest, const std::string& json)
{
    if (!Named(json))
        return {};
    const std::string key = FileKey(json);
    const std::string choose = "; choose another name for --json";
    if (Named(manifest) && FileKey(manifest) == key)
        return json + ": is the manifest" + choose;
    for (const ManifestRow& row : rows) {
        if (row.far.empty())
            continue;  // a row the manifest could not give names
        for (const std::string* input : {&row.far, &row.near})
            if (FileKey(*input) == key)
                return json + ": an input of line " + std::to_string(row.line) + choose;
        if (FileKey(row.out) == key)
            return json + ": the output of line " + std::to_string(row.line) + choose;
    }
    return {};
}
