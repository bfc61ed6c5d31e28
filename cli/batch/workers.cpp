// Rows run in worker processes. The comfort noise draws from a process-wide random source, so rows
// one after another in a process would disturb each other's output: a worker takes one row, or a pair
// whose cancellers form a group, in which every instance draws from a generator of its own started as
// a fresh process's. Either way every row gets exactly the samples `echocancel process` writes for it.
#include "batch/workers.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "batch/wire.h"
#include "run/run_pipeline.h"
#include "files/errors.h"


namespace {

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

// The row as `echocancel process --quiet` runs it; with a group, its frames are processed with the
// group's other rows.
RowResult RunRow(const ManifestRow& row, const BatchOptions& batch, CancellerGroup* group)
{
    RowResult r;
    std::optional<CancellerSeat> seat;
    if (group)
        seat.emplace(*group);
    try {
        ProcessOptions options;
        // Every row of a manifest may write into a folder of its own that is not there yet.
        options.makeOutputFolder = true;
        options.far = row.far;
        options.near = row.near;
        options.out = row.out;
        options.delayMs = row.delayMs;
        options.tag = batch.tag;
        options.channel = batch.channel;
        options.farChannel = batch.farChannel;
        options.nearChannel = batch.nearChannel;
        options.quiet = true;
        RunOutcome outcome = RunPipeline(options, {}, seat ? &*seat : nullptr);
        WriteRunFiles(options, outcome);
        const StatsBin& t = outcome.stats->Totals();
        r.delayMs = outcome.info.delayMs;
        r.delayAutomatic = outcome.info.delayAutomatic;
        r.durationSeconds = outcome.stats->Seconds();
        r.wallSeconds = outcome.info.wallSeconds;
        r.attenuationDb = SummaryAttenuation(outcome.info, *outcome.stats);
        r.farOnlySeconds = SummaryFarOnlySeconds(outcome.info, *outcome.stats);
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
    return r;
}

// In the worker: its rows, then their reports ("row K" before the K-th), then exit. Several rows run
// on threads of their own with their cancellers in one group, so that their filters' chains share
// the core; each row's output is what it is alone.
[[noreturn]] void RunRowsAndExit(const std::vector<const ManifestRow*>& rows, const BatchOptions& batch, int reportFd)
{
    std::vector<RowResult> results(rows.size());
    if (rows.size() == 1) {
        results[0] = RunRow(*rows[0], batch, nullptr);
    } else {
        CancellerGroup group(static_cast<int>(rows.size()));
        std::vector<std::thread> threads;
        for (size_t k = 0; k < rows.size(); ++k)
            threads.emplace_back([&, k] { results[k] = RunRow(*rows[k], batch, &group); });
        for (std::thread& t : threads)
            t.join();
    }
    int exitCode = 0;
    for (size_t k = 0; k < rows.size(); ++k) {
        WriteAll(reportFd, "row " + std::to_string(k) + "\n" + EncodeResult(results[k]));
        if (exitCode == 0)
            exitCode = results[k].exitCode;
    }
    close(reportFd);
    _exit(exitCode);
}

// The reports of a worker's rows, by their place in the worker; a row whose report is missing or cut
// short is left out.
std::map<size_t, RowResult> DecodeReports(const std::string& text)
{
    std::map<size_t, RowResult> decoded;
    size_t at = 0;
    while (at < text.size() && text.compare(at, 4, "row ") == 0) {
        const size_t lineEnd = text.find('\n', at);
        if (lineEnd == std::string::npos)
            break;
        const size_t k = std::stoul(text.substr(at + 4, lineEnd - at - 4));
        const size_t next = text.find("\nrow ", lineEnd);
        const size_t end = next == std::string::npos ? text.size() : next + 1;
        RowResult r;
        if (DecodeResult(text.substr(lineEnd + 1, end - lineEnd - 1), r))
            decoded[k] = r;
        at = end;
    }
    return decoded;
}

// Rows a worker takes at once when enough are left to keep every worker busy: a pair, what the
// library's pair kernel runs together.
constexpr size_t kRowsPerWorker = 2;

struct Worker {
    std::vector<size_t> rows;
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

// Progress lines on stderr as rows finish; with -q only the rows that failed.
void Tell(const BatchOptions& options, size_t finished, size_t total, const ManifestRow& row, const RowResult& r)
{
    if (options.quiet && r.exitCode == 0)
        return;
    std::cerr << "echocancel: [" << finished << "/" << total << "] line " << row.line << " " << row.near << ": ";
    if (r.exitCode == 0 && options.verbose) {
        char figures[160];
        std::snprintf(figures, sizeof figures, "ok: delay %d ms (%s), %.2f s of audio in %.2f s\n", r.delayMs,
                      r.delayAutomatic ? "estimated" : "given", r.durationSeconds, r.wallSeconds);
        std::cerr << figures;
        for (const std::string& note : r.notes)
            std::cerr << "echocancel:   " << note << "\n";
    } else if (r.exitCode == 0)
        std::cerr << "ok\n";
    else
        std::cerr << "failed: " << r.error << "\n";
}

}  // namespace

int UsableCores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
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
            const size_t freeWorkers = static_cast<size_t>(options.jobs) - running.size();
            const size_t take = pending.size() - next >= kRowsPerWorker * freeWorkers ? kRowsPerWorker : 1;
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
            std::vector<size_t> taken(pending.begin() + static_cast<std::ptrdiff_t>(next),
                                      pending.begin() + static_cast<std::ptrdiff_t>(next + take));
            next += take;
            if (pid == 0) {
                // The worker ends at once on a signal, even while an open or a read blocks, and
                // holds none of the other workers' pipes.
                gExitOnSignal = 1;
                ForgetTemporaries();
                for (const auto& [other, worker] : running)
                    close(worker.fd);
                close(fds[0]);
                std::vector<const ManifestRow*> mine;
                for (const size_t r : taken)
                    mine.push_back(&rows[r]);
                RunRowsAndExit(mine, options, fds[1]);
            }
            close(fds[1]);
            running.emplace(pid, Worker{taken, fds[0], {}});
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
            const std::map<size_t, RowResult> decoded = DecodeReports(worker.report);
            for (size_t k = 0; k < worker.rows.size(); ++k) {
                RowResult& r = results[worker.rows[k]];
                const auto found = decoded.find(k);
                if (found != decoded.end()) {
                    r = found->second;
                    r.ran = true;
                } else {
                    r = RowResult{};
                    r.ran = true;
                    // A worker stopped by a signal ends at once, without its report.
                    const bool stopped =
                        WIFEXITED(status) && WEXITSTATUS(status) == static_cast<int>(ExitCode::Interrupted);
                    r.exitCode = static_cast<int>(stopped ? ExitCode::Interrupted : ExitCode::Failure);
                    r.error = stopped ? "interrupted" : WaitStatusText(status);
                }
                Tell(options, ++finished, rows.size(), rows[worker.rows[k]], r);
            }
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
