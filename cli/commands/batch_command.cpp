// echocancel batch: the rows of a manifest processed as `process` would, in N worker processes at
// a time, one or two rows to a worker (batch/workers.cpp).
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "batch/batch_json.h"
#include "batch/batch_run.h"
#include "batch/manifest.h"
#include "batch/output_conflicts.h"
#include "batch/table.h"
#include "batch/workers.h"
#include "commands/commands.h"
#include "files/errors.h"
#include "files/output_files.h"

namespace {

struct BatchArguments {
    std::string manifest, jobs, json, tag, channel, farChannel, nearChannel, shard;
    bool quiet = false, verbose = false;
};

BatchOptions CheckBatchOptions(const BatchArguments& given)
{
    BatchOptions options;
    options.manifest = given.manifest;
    options.json = given.json;
    options.quiet = given.quiet;
    options.verbose = given.verbose;
    options.jobs = given.jobs.empty() ? UsableCores() : ParseInt("--jobs", given.jobs, 1, 4096);
    CheckTagAndChannels(given, options);
    if (!given.shard.empty()) {
        const size_t slash = given.shard.find('/');
        if (slash == std::string::npos)
            Fail(ExitCode::Usage, "--shard: '" + given.shard + "' is not K/M");
        options.shardCount = ParseInt("--shard", given.shard.substr(slash + 1), 1, 1000000);
        options.shardIndex = ParseInt("--shard", given.shard.substr(0, slash), 1, options.shardCount);
    }
    if (options.manifest.empty())
        Fail(ExitCode::Usage, "missing MANIFEST (a CSV of far,near,output[,delay] rows)");
    return options;
}

int BatchCommand(const BatchOptions& given)
{
    BatchOptions options = given;
    std::vector<ManifestRow> all = ReadManifest(options.manifest);
    // The whole manifest, so that shares run on other machines cannot meet in one file either.
    RefuseSharedOutputs(all, options.manifest);
    if (const std::string conflict = JsonConflict(all, options.manifest, options.json); !conflict.empty())
        Fail(ExitCode::Output, conflict);
    std::vector<ManifestRow> rows;
    for (size_t k = 0; k < all.size(); ++k)
        if (static_cast<int>(k % static_cast<size_t>(options.shardCount)) == options.shardIndex - 1)
            rows.push_back(std::move(all[k]));
    if (rows.empty())
        Fail(ExitCode::Input, options.manifest + ": no rows to process" +
                                  (options.shardCount > 1 ? std::string(" in this shard") : std::string()));
    options.jobs = JobsWithinFileLimit(options.jobs, options.quiet);
    if (options.verbose)
        std::cerr << "echocancel: " << options.manifest << ": " << all.size() << " row" << (all.size() == 1 ? "" : "s")
                  << (options.shardCount > 1 ? ", " + std::to_string(rows.size()) + " in shard " +
                              std::to_string(options.shardIndex) + "/" + std::to_string(options.shardCount)
                                             : std::string())
                  << "; " << options.jobs << " worker process" << (options.jobs == 1 ? "" : "es") << " at a time\n";
    // Opened before any row runs, so that a JSON that cannot be written stops the batch before it
    // has replaced any output.
    std::optional<PendingOutput> json;
    if (!options.json.empty())
        json.emplace(options.json);

    const auto start = std::chrono::steady_clock::now();
    const std::vector<RowResult> results = RunRows(rows, options);
    Totals totals;
    totals.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bool interrupted = false;
    for (const RowResult& r : results) {
        (r.exitCode == 0 ? totals.ok : totals.failed) += 1;
        if (r.exitCode == 0)
            totals.durationSeconds += r.durationSeconds;
        interrupted = interrupted || r.exitCode == static_cast<int>(ExitCode::Interrupted);
    }

    if (json) {
        json->Write(BatchJsonText(rows, results, options, totals));
        CommitOutputs({&*json});
    }
    if (!options.quiet)
        PrintTable(options.json == "-" ? std::cerr : std::cout, "echocancel batch",
                   std::to_string(options.jobs) + " worker" + (options.jobs == 1 ? "" : "s"), rows, results, totals);
    if (interrupted)
        return static_cast<int>(ExitCode::Interrupted);
    return totals.failed == 0 ? 0 : static_cast<int>(ExitCode::Failure);
}

}  // namespace

Command AddBatchCommand(CLI::App& tool)
{
    CLI::App* app = AddCommand(tool, "batch", "process the rows of a manifest in parallel");
    auto given = std::make_shared<BatchArguments>();
    app->add_option("manifest", given->manifest);
    AddValue(*app, "-j,--jobs", given->jobs);
    AddValue(*app, "--json", given->json);
    AddValue(*app, "--tag", given->tag);
    AddValue(*app, "--channel", given->channel);
    AddValue(*app, "--far-channel", given->farChannel);
    AddValue(*app, "--near-channel", given->nearChannel);
    AddValue(*app, "--shard", given->shard);
    AddVerbosity(*app, given->quiet, given->verbose);
    return {app, [app, given] {
                RefuseExtras(*app, [](const std::string& arg) {
                    return "one manifest only; '" + arg + "' is a second";
                });
                return BatchCommand(CheckBatchOptions(*given));
            }};
}
