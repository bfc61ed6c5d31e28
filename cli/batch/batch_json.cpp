/*
 * Builds the JSON report of a batch run as text: the run's settings, one object per manifest row,
 * then the totals. Rows and results are matched by index, so results needs at least as many
 * entries as rows.
 */
#include "batch/batch_json.h"

#include "driver/canceller.h"
#include "files/json.h"

std::string BatchJsonText(const std::vector<ManifestRow>& rows, const std::vector<RowResult>& results,
                          const BatchOptions& options, const Totals& totals)
{
    Json json;
    json["version"] = LibraryVersion();
    json["manifest"] = options.manifest;
    json["jobs"] = options.jobs;
    // An unsplit run has no shard key; the second share of four is written as "2/4".
    if (options.shardCount > 1)
        json["shard"] = std::to_string(options.shardIndex) + "/" + std::to_string(options.shardCount);
    // The reference points into json, so the loop fills the report in place.
    Json& rowsJson = json["rows"] = Json::array();
    for (size_t i = 0; i < rows.size(); ++i) {
        const RowResult& r = results[i];
        Json row = {{"line", rows[i].line},
                    {"far", rows[i].far},
                    {"near", rows[i].near},
                    {"out", rows[i].out},
                    {"status", r.exitCode == 0 ? "ok" : "failed"},
                    {"exitCode", r.exitCode}};
        // The exit code decides the shape of the object: a failed row has error and none of the
        // figures, so a consumer must look at status before expecting delayMs.
        if (r.exitCode != 0) {
            row["error"] = r.error;
        } else {
            row["delayMs"] = r.delayMs;
            row["delayAutomatic"] = r.delayAutomatic;
            row["durationSeconds"] = JsonNumber(r.durationSeconds);
            row["wallSeconds"] = JsonNumber(r.wallSeconds);
            row["attenuationDb"] = JsonNumber(r.attenuationDb);
            row["farOnlySeconds"] = JsonNumber(r.farOnlySeconds);
            row["passThroughSeconds"] = JsonNumber(r.passThroughSeconds);
            row["suppressionShare"] = JsonNumber(r.suppressionShare);
            row["filterEnergy"] = JsonNumber(r.filterEnergy);
            row["notes"] = r.notes;
        }
        rowsJson.push_back(std::move(row));
    }
    // Speed is audio seconds per second of wall time: 600 s done in 20 s gives 30. With no time
    // recorded it is 0, which avoids a division by zero.
    json["totals"] = {{"rows", rows.size()},
                      {"ok", totals.ok},
                      {"failed", totals.failed},
                      {"durationSeconds", JsonNumber(totals.durationSeconds)},
                      {"wallSeconds", JsonNumber(totals.wallSeconds)},
                      {"speed", JsonNumber(totals.wallSeconds > 0 ? totals.durationSeconds / totals.wallSeconds : 0.0)}};
    return DumpJson(json);
}
