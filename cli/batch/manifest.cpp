/*
 * Turns a batch manifest, CSV text from a file or standard input, into rows for the run.
 * ReadManifest loads the text and picks the folder that relative paths start from; ParseManifest
 * cuts it into lines, splits each into fields and has FillRow check and store them. A malformed
 * line does not stop the parse: its row is kept with error set, so callers must test error before
 * using the rest.
 */
#include "batch/manifest.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "files/errors.h"
#include "files/message_text.h"
#include "policy/delay_policy.h"

namespace fs = std::filesystem;

namespace {

// Splits one CSV record; nullopt with a reason when a quote is not closed or stray text follows one.
std::optional<std::vector<std::string>> SplitFields(std::string_view line, std::string& error)
{
    std::vector<std::string> fields;
    size_t i = 0;
    // Each pass reads one field and steps over the comma after it, so "a,b," gives three fields,
    // the last one empty.
    for (;;) {
        std::string field;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i < line.size() && line[i] == '"') {
            ++i;
            for (;;) {
                // Lines are cut before they are split, so a quoted field that runs over a line
                // break also ends up here.
                if (i >= line.size()) {
                    error = "a quoted field is not closed";
                    return std::nullopt;
                }
                if (line[i] == '"') {
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += line[i++];
            }
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                ++i;
            if (i < line.size() && line[i] != ',') {
                error = "text after a closing quote";
                return std::nullopt;
            }
        } else {
            while (i < line.size() && line[i] != ',')
                field += line[i++];
            // Blanks around an unquoted field are dropped; a name that needs them must be quoted,
            // as blanks inside quotes are kept.
            while (!field.empty() && (field.back() == ' ' || field.back() == '\t'))
                field.pop_back();
        }
        fields.push_back(field);
        if (i >= line.size())
            return fields;
        ++i;  // the comma
    }
}

// The count is tested first because the comparisons index three fields. A fourth column may have
// any title.
bool IsHeader(const std::vector<std::string>& fields)
{
    if (fields.size() < 3 || fields.size() > 4)
        return false;
    const std::string out = Lower(fields[2]);
    return Lower(fields[0]) == "far" && Lower(fields[1]) == "near" && (out == "output" || out == "out");
}

std::string Resolve(const std::string& path, const fs::path& baseDir)
{
    const fs::path p(path);
    return p.is_absolute() || baseDir.empty() ? path : (baseDir / p).string();
}

// The first failed check sets error and returns. The early checks leave far, near and out empty,
// which JsonConflict relies on to pass over rows without names; a bad delay is found later, so
// that row has both its names and an error.
void FillRow(ManifestRow& row, const std::vector<std::string>& fields, const fs::path& baseDir)
{
    if (fields.size() < 3 || fields.size() > 4) {
        row.error = "expected far,near,output[,delay] but found " + std::to_string(fields.size()) + " field" +
                    (fields.size() == 1 ? "" : "s");
        // A spreadsheet in a comma-decimal locale saves its CSV with semicolons.
        if (fields.size() == 1 && fields[0].find(';') != std::string::npos)
            row.error += "; the fields are separated by ';': the manifest takes commas";
        return;
    }
    for (size_t k = 0; k < 3; ++k)
        if (fields[k].empty()) {
            row.error = std::string(k == 0 ? "far" : k == 1 ? "near" : "output") + " file name is empty";
            return;
        }
    for (size_t k = 0; k < 3; ++k)
        if (fields[k] == "-") {
            row.error = "'-' (standard input or output) cannot be shared by the rows of a batch";
            return;
        }
    row.far = Resolve(fields[0], baseDir);
    row.near = Resolve(fields[1], baseDir);
    row.out = Resolve(fields[2], baseDir);
    if (fields.size() == 4 && !fields[3].empty() && Lower(fields[3]) != "auto") {
        const std::string& text = fields[3];
        int value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        const std::string range = std::to_string(kAecMinDelayMs) + ".." + std::to_string(kAecMaxDelayMs);
        // A number too big for int counts as outside the range, not as malformed. "20ms" parses as
        // 20 but stops at the 'm', so it fails the end test here and gets the "not a whole number"
        // message below.
        if (ec == std::errc::result_out_of_range ||
            (ec == std::errc() && end == text.data() + text.size() && (value < kAecMinDelayMs || value > kAecMaxDelayMs))) {
            row.error = "delay " + text + " ms is outside " + range + " (or auto)";
            return;
        }
        if (ec != std::errc() || end != text.data() + text.size()) {
            row.error = "delay '" + text + "' is not a whole number of ms in " + range + " (or auto)";
            return;
        }
        row.delayMs = value;
    }
}

}  // namespace

std::vector<ManifestRow> ParseManifest(std::string_view text, const fs::path& baseDir)
{
    std::vector<ManifestRow> rows;
    bool first = true;
    int lineNumber = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        // On a last line without a newline, end is text.size() and start lands one past it, which
        // ends the loop.
        start = end + 1;
        // Counted before blank lines and comments are skipped, so row.line matches what an editor
        // shows.
        ++lineNumber;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Left in place, the mark would become part of the first field and a header would not be
        // recognised.
        if (lineNumber == 1 && line.substr(0, 3) == "\xEF\xBB\xBF")
            line.remove_prefix(3);  // a byte-order mark left by spreadsheet programs
        const size_t firstChar = line.find_first_not_of(" \t");
        if (firstChar == std::string_view::npos || line[firstChar] == '#')
            continue;

        ManifestRow row;
        row.line = lineNumber;
        const std::optional<std::vector<std::string>> fields = SplitFields(line, row.error);
        // Only the first line that is neither blank nor a comment can be a header; the same words
        // further down are read as file names.
        if (fields && first && IsHeader(*fields)) {
            first = false;
            continue;
        }
        first = false;
        // When the split failed, row.error already holds the reason and the row is stored without
        // names.
        if (fields)
            FillRow(row, *fields, baseDir);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<ManifestRow> ReadManifest(const std::string& path)
{
    if (path == "-") {
        const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        return ParseManifest(text, {});
    }
    std::ifstream in(path, std::ios::binary);
    if (!in)
        Fail(ExitCode::Input, path + ": cannot read the manifest");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        Fail(ExitCode::Input, path + ": cannot read the manifest");
    // "lists/run.csv" gives the folder "lists"; a bare "run.csv" gives an empty one, and Resolve
    // then leaves names as written.
    return ParseManifest(text.str(), fs::path(path).parent_path());
}
