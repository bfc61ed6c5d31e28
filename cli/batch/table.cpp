#include "batch/table.h"
#include "files/message_text.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

std::string Cell(const std::string& text, size_t width, bool right)
{
    std::string t = text.size() > width ? "..." + text.substr(text.size() - (width - 3)) : text;
    const std::string pad(width - t.size(), ' ');
    return right ? pad + t : t + pad;
}

}  // namespace

void PrintTable(std::ostream& out, const std::string& tool, const std::string& workers,
                const std::vector<ManifestRow>& rows, const std::vector<RowResult>& results, const Totals& totals)
{
    size_t nearWidth = 4;
    for (const ManifestRow& row : rows)
        nearWidth = std::max(nearWidth, std::min<size_t>(row.near.size(), 40));
    out << tool << ": " << rows.size() << " rows, " << totals.ok << " ok, " << totals.failed << " failed, " << workers
        << "\n";
    out << Cell("line", 6, true) << "  " << Cell("near", nearWidth, false) << "  " << Cell("seconds", 8, true) << "  "
        << Cell("delay ms", 13, true) << "  " << Cell("echo atten. dB", 14, true) << "  " << Cell("suppressed", 10, true)
        << "  status\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        const RowResult& r = results[i];
        out << Cell(std::to_string(rows[i].line), 6, true) << "  " << Cell(rows[i].near, nearWidth, false) << "  ";
        if (r.exitCode == 0) {
            out << Cell(Fixed(r.durationSeconds, 2), 8, true) << "  "
                << Cell(std::to_string(r.delayMs) + (r.delayAutomatic ? " (auto)" : ""), 13, true) << "  "
                << Cell(r.attenuationDb ? Fixed(*r.attenuationDb, 1) : "-", 14, true) << "  "
                << Cell(Fixed(100.0 * r.suppressionShare, 0) + " %", 10, true) << "  ok\n";
        } else {
            out << Cell("-", 8, true) << "  " << Cell("-", 13, true) << "  " << Cell("-", 14, true) << "  "
                << Cell("-", 10, true) << "  failed: " << r.error << "\n";
        }
    }
    out << "  " << Fixed(totals.durationSeconds, 1) << " s of audio in " << Fixed(totals.wallSeconds, 1) << " s";
    if (totals.wallSeconds > 0)
        out << " (" << Fixed(totals.durationSeconds / totals.wallSeconds, 0) << "x real time)";
    out << "\n";
}
