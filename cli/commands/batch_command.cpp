// echocancel batch: the rows of a manifest processed as `process` would, N at a time, each in a
// worker process of its own. The comfort noise draws from a process-wide random source, so rows in
// one process would disturb each other's output; a fresh process per row gives every row exactly
// the samples `echocancel process` writes for it.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "commands/commands.h"
#include "common/errors.h"
#include "common/json.h"
#include "batch/manifest.h"

namespace fs = std::filesystem;

namespace {

struct BatchOptions {
    std::string manifest;
    int jobs = 1;
    std::string json;
    int tag = 1;
    int channel = 0, farChannel = 0, nearChannel = 0;
    bool quiet = false;
    int shardIndex = 1, shardCount = 1;  // this machine's share: rows k with k % count == index - 1
};

// What one row did, as the worker reports it.
struct RowResult {
    bool ran = false;
    int exitCode = 0;
    std::string error;
    int delayMs = 0;
    bool delayAutomatic = false;
    double durationSeconds = 0;
    double wallSeconds = 0;
    std::optional<double> attenuationDb;
    double farOnlySeconds = 0;
    double passThroughSeconds = 0;
    double suppressionShare = 0;
    double filterEnergy = 0;
    std::vector<std::string> notes;
};

// The cores this process may run on (a container or taskset may allow fewer than the machine has).
int UsableCores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

struct BatchArguments {
    std::string manifest, jobs, json, tag, channel, farChannel, nearChannel, shard;
    bool quiet = false;
};

BatchOptions CheckBatchOptions(const BatchArguments& given)
{
    BatchOptions options;
    options.manifest = given.manifest;
    options.json = given.json;
    options.quiet = given.quiet;
    options.jobs = given.jobs.empty() ? UsableCores() : ParseInt("--jobs", given.jobs, 1, 4096);
    if (!given.tag.empty())
        options.tag = ParseInt("--tag", given.tag, -32768, 32767);
    if (!given.channel.empty())
        options.channel = ParseInt("--channel", given.channel, 1, 64);
    if (!given.farChannel.empty())
        options.farChannel = ParseInt("--far-channel", given.farChannel, 1, 64);
    if (!given.nearChannel.empty())
        options.nearChannel = ParseInt("--near-channel", given.nearChannel, 1, 64);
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

// Where a path leads, for telling whether two rows name the same file (which need not exist yet).
std::string FileKey(const std::string& path)
{
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? fs::absolute(path).lexically_normal().string() : canonical.string();
}

// Rows run at the same time must not write a file another row writes or reads.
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

// The worker's report: one "key value" line per figure, numbers exact, strings on one line.
std::string OneLine(std::string text)
{
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

std::string EncodeResult(const RowResult& r)
{
    std::ostringstream out;
    out.precision(17);
    out << "exit " << r.exitCode << "\n"
        << "error " << OneLine(r.error) << "\n"
        << "delay " << r.delayMs << " " << (r.delayAutomatic ? 1 : 0) << "\n"
        << "duration " << r.durationSeconds << "\n"
        << "wall " << r.wallSeconds << "\n"
        << "farOnly " << r.farOnlySeconds << "\n"
        << "passThrough " << r.passThroughSeconds << "\n"
        << "suppression " << r.suppressionShare << "\n"
        << "filterEnergy " << r.filterEnergy << "\n";
    if (r.attenuationDb)
        out << "attenuation " << *r.attenuationDb << "\n";
    for (const std::string& note : r.notes)
        out << "note " << OneLine(note) << "\n";
    out << "end\n";
    return out.str();
}

bool DecodeResult(const std::string& text, RowResult& r)
{
    std::istringstream in(text);
    std::string line;
    bool complete = false;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
        std::istringstream value(rest);
        if (key == "exit") {
            value >> r.exitCode;
        } else if (key == "error") {
            r.error = rest;
        } else if (key == "delay") {
            int automatic = 0;
            value >> r.delayMs >> automatic;
            r.delayAutomatic = automatic != 0;
        } else if (key == "duration") {
            value >> r.durationSeconds;
        } else if (key == "wall") {
            value >> r.wallSeconds;
        } else if (key == "farOnly") {
            value >> r.farOnlySeconds;
        } else if (key == "passThrough") {
            value >> r.passThroughSeconds;
        } else if (key == "suppression") {
            value >> r.suppressionShare;
        } else if (key == "filterEnergy") {
            value >> r.filterEnergy;
        } else if (key == "attenuation") {
            double db = 0;
            value >> db;
            r.attenuationDb = db;
        } else if (key == "note") {
            r.notes.push_back(rest);
        } else if (key == "end") {
            complete = true;
        }
    }
    return complete;
}

void WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// In the worker: the row as `echocancel process --quiet` runs it, then the report, then exit.
[[noreturn]] void RunRowAndExit(const ManifestRow& row, const BatchOptions& batch, int reportFd)
{
    RowResult r;
    try {
        ProcessOptions options;
        options.far = row.far;
        options.near = row.near;
        options.out = row.out;
        options.delayMs = row.delayMs;
        options.tag = batch.tag;
        options.channel = batch.channel;
        options.farChannel = batch.farChannel;
        options.nearChannel = batch.nearChannel;
        options.quiet = true;
        RunOutcome outcome = RunPipeline(options);
        WriteRunFiles(options, outcome);
        const StatsBin& t = outcome.stats->Totals();
        r.delayMs = outcome.info.delayMs;
        r.delayAutomatic = outcome.info.delayAutomatic;
        r.durationSeconds = outcome.stats->Seconds();
        r.wallSeconds = outcome.info.wallSeconds;
        if (t.farOnlyFrames > 0)
            r.attenuationDb = AttenuationDb(t.farOnlyNear, t.farOnlyOut);
        r.farOnlySeconds = t.farOnlyFrames * 0.01;
        r.passThroughSeconds = (t.frames - t.processedFrames) * 0.01;
        r.suppressionShare = t.subBlocks > 0 ? static_cast<double>(t.suppressed) / t.subBlocks : 0.0;
        r.filterEnergy = t.filterEnergy;
        r.notes = outcome.info.notes;
    } catch (const CliError& e) {
        r.exitCode = static_cast<int>(e.Code());
        r.error = e.what();
    } catch (const std::exception& e) {
        r.exitCode = static_cast<int>(ExitCode::Failure);
        r.error = e.what();
    }
    WriteAll(reportFd, EncodeResult(r));
    close(reportFd);
    _exit(r.exitCode);
}

struct Worker {
    size_t row;
    int fd;
    std::string report;
};

std::string WaitStatusText(int status)
{
    if (WIFSIGNALED(status))
        return "the worker was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    return "the worker exited with status " + std::to_string(WEXITSTATUS(status)) + " without a report";
}

// Progress lines on stderr as rows finish.
void Tell(const BatchOptions& options, size_t finished, size_t total, const ManifestRow& row, const RowResult& r)
{
    if (options.quiet)
        return;
    std::cerr << "echocancel: [" << finished << "/" << total << "] line " << row.line << " " << row.near << ": ";
    if (r.exitCode == 0)
        std::cerr << "ok\n";
    else
        std::cerr << "failed: " << r.error << "\n";
}

// Each running row holds a descriptor of this process (its report pipe). The soft limit is raised
// as far as the hard one allows, and the rows at once kept below what remains.
int JobsWithinFileLimit(int jobs, bool quiet)
{
    constexpr rlim_t kOwnUse = 24;  // standard streams, the manifest, the JSON, a pipe being made
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return jobs;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= static_cast<rlim_t>(jobs) + kOwnUse)
        return jobs;
    const int most = limit.rlim_cur > kOwnUse ? static_cast<int>(limit.rlim_cur - kOwnUse) : 1;
    if (!quiet)
        std::cerr << "echocancel: -j " << jobs << " lowered to " << most << ": the open-file limit is "
                  << limit.rlim_cur << "\n";
    return most;
}

std::vector<RowResult> RunRows(const std::vector<ManifestRow>& rows, const BatchOptions& options)
{
    std::vector<RowResult> results(rows.size());
    std::vector<size_t> pending;
    size_t finished = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].error.empty()) {
            pending.push_back(i);
            continue;
        }
        results[i].ran = true;
        results[i].exitCode = static_cast<int>(ExitCode::Input);
        results[i].error = "manifest line " + std::to_string(rows[i].line) + ": " + rows[i].error;
        Tell(options, ++finished, rows.size(), rows[i], results[i]);
    }

    std::map<pid_t, Worker> running;
    size_t next = 0;
    bool interrupted = false;
    // The workers are stopped and accounted for here, so a signal only sets the flag.
    gExitOnSignal = 0;
    while (next < pending.size() || !running.empty()) {
        if (gInterruptSignal != 0 && !interrupted) {
            interrupted = true;  // start nothing more; the running rows see the signal and stop
            for (const auto& [pid, worker] : running)
                kill(pid, SIGTERM);
        }
        while (!interrupted && next < pending.size() && running.size() < static_cast<size_t>(options.jobs)) {
            const size_t i = pending[next];
            int fds[2];
            pid_t pid = -1;
            std::string failure;
            if (pipe2(fds, O_CLOEXEC) != 0) {
                failure = std::string("cannot create a pipe: ") + std::strerror(errno);
            } else {
                std::cout.flush();
                std::cerr.flush();
                pid = fork();
                if (pid < 0) {
                    failure = std::string("cannot start a worker: ") + std::strerror(errno);
                    close(fds[0]);
                    close(fds[1]);
                }
            }
            if (!failure.empty()) {
                // Out of descriptors or processes: wait for a running row to give its back; with
                // none running, this row cannot run at all.
                if (!running.empty())
                    break;
                ++next;
                results[i].ran = true;
                results[i].exitCode = static_cast<int>(ExitCode::Failure);
                results[i].error = failure;
                Tell(options, ++finished, rows.size(), rows[i], results[i]);
                continue;
            }
            ++next;
            if (pid == 0) {
                // The worker ends at once on a signal, even while an open or a read blocks, and
                // holds none of the other workers' pipes.
                gExitOnSignal = 1;
                for (const auto& [other, worker] : running)
                    close(worker.fd);
                close(fds[0]);
                RunRowAndExit(rows[i], options, fds[1]);
            }
            close(fds[1]);
            running.emplace(pid, Worker{i, fds[0], {}});
        }
        if (running.empty())
            break;

        std::vector<pollfd> polls;
        for (const auto& [pid, worker] : running)
            polls.push_back(pollfd{worker.fd, POLLIN, 0});
        // Bounded, so that a signal arriving just before the call is still seen soon.
        if (poll(polls.data(), polls.size(), 200) < 0) {
            if (errno == EINTR)
                continue;
            Fail(ExitCode::Failure, std::string("poll: ") + std::strerror(errno));
        }
        for (auto it = running.begin(); it != running.end();) {
            Worker& worker = it->second;
            const auto p = std::find_if(polls.begin(), polls.end(), [&](const pollfd& q) { return q.fd == worker.fd; });
            if (p->revents == 0) {
                ++it;
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(worker.fd, buffer, sizeof buffer);
            if (n > 0 || (n < 0 && errno == EINTR)) {
                if (n > 0)
                    worker.report.append(buffer, static_cast<size_t>(n));
                ++it;
                continue;
            }
            // End of the report: the worker is exiting.
            close(worker.fd);
            int status = 0;
            while (waitpid(it->first, &status, 0) < 0 && errno == EINTR) {
            }
            RowResult& r = results[worker.row];
            r.ran = true;
            if (!DecodeResult(worker.report, r)) {
                r = RowResult{};
                r.ran = true;
                // A worker stopped by a signal ends at once, without its report.
                const bool stopped = WIFEXITED(status) && WEXITSTATUS(status) == static_cast<int>(ExitCode::Interrupted);
                r.exitCode = static_cast<int>(stopped ? ExitCode::Interrupted : ExitCode::Failure);
                r.error = stopped ? "interrupted" : WaitStatusText(status);
            }
            Tell(options, ++finished, rows.size(), rows[worker.row], r);
            it = running.erase(it);
        }
    }
    gExitOnSignal = 1;
    for (size_t k = next; k < pending.size(); ++k) {
        RowResult& r = results[pending[k]];
        r.exitCode = static_cast<int>(ExitCode::Interrupted);
        r.error = "not run: the batch was interrupted";
    }
    return results;
}

std::string Fixed(double value, int decimals)
{
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

std::string Cell(const std::string& text, size_t width, bool right)
{
    std::string t = text.size() > width ? "..." + text.substr(text.size() - (width - 3)) : text;
    const std::string pad(width - t.size(), ' ');
    return right ? pad + t : t + pad;
}

struct Totals {
    size_t ok = 0, failed = 0;
    double durationSeconds = 0, wallSeconds = 0;
};

void PrintTable(std::ostream& out, const std::vector<ManifestRow>& rows, const std::vector<RowResult>& results,
                const BatchOptions& options, const Totals& totals)
{
    size_t nearWidth = 4;
    for (const ManifestRow& row : rows)
        nearWidth = std::max(nearWidth, std::min<size_t>(row.near.size(), 40));
    out << "echocancel batch: " << rows.size() << " rows, " << totals.ok << " ok, " << totals.failed << " failed, "
        << options.jobs << " worker" << (options.jobs == 1 ? "" : "s") << "\n";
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

void WriteBatchJson(const std::string& path, const std::vector<ManifestRow>& rows,
                    const std::vector<RowResult>& results, const BatchOptions& options, const Totals& totals)
{
    Json json;
    json["version"] = LibraryVersion();
    json["manifest"] = options.manifest;
    json["jobs"] = options.jobs;
    if (options.shardCount > 1)
        json["shard"] = std::to_string(options.shardIndex) + "/" + std::to_string(options.shardCount);
    Json& rowsJson = json["rows"] = Json::array();
    for (size_t i = 0; i < rows.size(); ++i) {
        const RowResult& r = results[i];
        Json row = {{"line", rows[i].line},
                    {"far", rows[i].far},
                    {"near", rows[i].near},
                    {"out", rows[i].out},
                    {"status", r.exitCode == 0 ? "ok" : "failed"},
                    {"exitCode", r.exitCode}};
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
    json["totals"] = {{"rows", rows.size()},
                      {"ok", totals.ok},
                      {"failed", totals.failed},
                      {"durationSeconds", JsonNumber(totals.durationSeconds)},
                      {"wallSeconds", JsonNumber(totals.wallSeconds)},
                      {"speed", JsonNumber(totals.wallSeconds > 0 ? totals.durationSeconds / totals.wallSeconds : 0.0)}};
    WriteTextFile(path, DumpJson(json));
}


int BatchCommand(const BatchOptions& given)
{
    BatchOptions options = given;
    std::vector<ManifestRow> all = ReadManifest(options.manifest);
    std::vector<ManifestRow> rows;
    for (size_t k = 0; k < all.size(); ++k)
        if (static_cast<int>(k % static_cast<size_t>(options.shardCount)) == options.shardIndex - 1)
            rows.push_back(std::move(all[k]));
    if (rows.empty())
        Fail(ExitCode::Input, options.manifest + ": no rows to process" +
                                  (options.shardCount > 1 ? std::string(" in this shard") : std::string()));
    RefuseSharedOutputs(rows);
    options.jobs = JobsWithinFileLimit(options.jobs, options.quiet);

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

    if (!options.json.empty())
        WriteBatchJson(options.json, rows, results, options, totals);
    if (!options.quiet)
        PrintTable(options.json == "-" ? std::cerr : std::cout, rows, results, options, totals);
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
    app->add_flag("-q,--quiet", given->quiet);
    return {app, [app, given] {
                RefuseExtras(*app, [](const std::string& arg) {
                    return "one manifest only; '" + arg + "' is a second";
                });
                return BatchCommand(CheckBatchOptions(*given));
            }};
}
