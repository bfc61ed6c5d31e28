"""Corpora across a Dask cluster: the rows of an ``echocancel batch`` manifest, run in batches.

A manifest is the tool's CSV of recording pairs, one per row::

    far,near,output,delay
    calls/0001_far.wav,calls/0001_mic.wav,clean/0001.wav,120
    calls/0002_far.wav,calls/0002_mic.wav,clean/0002.wav

(an empty or ``auto`` delay is estimated; relative names are taken from the manifest's folder).
Every row runs on a worker as ``echocancel process --far F --near N -o O [--delay D] -q`` would, so
each output file is byte for byte what that command writes. A row that fails is reported with its
error and the others still run; the rows of a task whose worker died (killed, out of memory) run
again, each as a task of its own, and one that is lost again runs alone on the cluster: only a row
that kills its worker even then is reported as failed, and no row it shared a worker with is lost.

From Python::

    from distributed import Client
    from echocancel.cluster import process_manifest, format_table
    with Client("tcp://scheduler:8786") as client:
        result = process_manifest("corpus/manifest.csv", client)
    print(format_table(result))

From the shell::

    python3 -m echocancel.cluster corpus/manifest.csv --scheduler tcp://scheduler:8786 --json run.json
    python3 -m echocancel.cluster corpus/manifest.csv --local 8

The result has the form of ``echocancel batch --json``: ``rows`` (line, far, near, out, status,
exitCode, and the figures or the error) and ``totals``. The files must be seen under the same
names by the client and every worker (shared storage mounted at the same place).
"""
from __future__ import annotations

import argparse
import contextlib
import json
import logging
import math
import os
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid
from dataclasses import dataclass
from typing import Any, Iterable, Optional, Sequence, Union

from . import _echocancel as _compiled
from . import tool_path

__all__ = ["ManifestRow", "read_manifest", "parse_manifest", "process_row", "process_manifest",
           "format_table", "main"]

# Exit statuses, as the tool's.
EXIT_FAILURE, EXIT_USAGE, EXIT_INPUT, EXIT_OUTPUT, EXIT_INTERRUPTED = 1, 2, 3, 4, 130


@dataclass
class ManifestRow:
    """One row of a manifest.

    Attributes
    ----------
    line : int
        Its 1-based line in the manifest.
    far, near, out : str
        The file names as the tool shows them (relative names joined to the manifest's folder).
    delay_ms : int or None
        10..1100, or None to estimate it.
    error : str
        Why the row cannot run ('' when it can).
    """

    line: int
    far: str = ""
    near: str = ""
    out: str = ""
    delay_ms: Optional[int] = None
    error: str = ""


def _rows_from(parsed: list) -> list[ManifestRow]:
    return [ManifestRow(line, os.fsdecode(far), os.fsdecode(near), os.fsdecode(out), delay,
                        error.decode("utf-8", "surrogateescape"))
            for line, far, near, out, delay, error in parsed]


def _as_tuples(rows: Sequence[ManifestRow]) -> list[tuple]:
    return [(row.line, os.fsencode(row.far), os.fsencode(row.near), os.fsencode(row.out), row.delay_ms,
             row.error.encode("utf-8", "surrogateescape")) for row in rows]


def parse_manifest(text: str, base: str = "") -> list[ManifestRow]:
    """The rows of a manifest's text, as ``echocancel batch`` reads them (the tool's own parser).

    Blank lines and lines starting with '#' are skipped; a first row far,near,output[,delay] is a
    header; relative names are joined to base. A row that cannot run carries its error.
    """
    return _rows_from(_compiled._parse_manifest(text.encode("utf-8", "surrogateescape"), os.fsencode(base)))


def read_manifest(path: Union[str, "os.PathLike[str]"]) -> list[ManifestRow]:
    """The rows of the manifest file at path (relative names taken from its folder).

    Raises
    ------
    OSError
        When the file cannot be read.
    """
    path = os.fspath(path)
    with open(path, "rb") as manifest:
        text = manifest.read()
    return _rows_from(_compiled._parse_manifest(text, os.fsencode(os.path.dirname(path))))


def _refuse_shared_outputs(rows: list[ManifestRow], manifest: str = "") -> None:
    """Rows run at the same time must not write a file another row writes or reads, nor the
    manifest: the tool's own check."""
    errors = _compiled._refuse_shared_outputs(_as_tuples(rows), os.fsencode(manifest))
    for row, error in zip(rows, errors):
        row.error = error.decode("utf-8", "surrogateescape")


def _json_conflict(rows: list[ManifestRow], manifest: str, json_path: str) -> str:
    """Why json_path may not be the run's --json (the manifest, an input or a row's output); ''."""
    conflict = _compiled._json_conflict(_as_tuples(rows), os.fsencode(manifest), os.fsencode(json_path))
    return conflict.decode("utf-8", "surrogateescape")


def _signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def process_row(far: str, near: str, out: str, delay_ms: Optional[int] = None, tag: int = 1,
                channel: Optional[int] = None) -> dict[str, Any]:
    """Process one recording pair with the tool, as ``echocancel batch`` processes a row.

    Runs where it is called (on a worker, when process_manifest sends it there). Never raises for a
    failed row: the failure is in the result.

    Returns
    -------
    dict
        ``status`` ("ok" or "failed") and ``exitCode``, then either ``error`` or the row's figures
        (delayMs, delayAutomatic, durationSeconds, wallSeconds, attenuationDb, farOnlySeconds,
        passThroughSeconds, suppressionShare, filterEnergy, notes), named as in the tool's JSON.
    """
    try:
        tool = tool_path()
    except FileNotFoundError as missing:
        return {"status": "failed", "exitCode": EXIT_FAILURE, "error": f"on {os.uname().nodename}: {missing}"}
    with tempfile.TemporaryDirectory(prefix="echocancel-row-") as scratch:
        summary_path = os.path.join(scratch, "run.json")
        args = [tool, "process", "--far=" + far, "--near=" + near, "--output=" + out,
                "--delay=" + ("auto" if delay_ms is None else str(delay_ms)), "--tag=" + str(tag),
                "--json=" + summary_path, "--quiet"]
        if channel is not None:
            args.append("--channel=" + str(channel))
        started = time.monotonic()
        run = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace")
        if run.returncode < 0:
            return {"status": "failed", "exitCode": EXIT_FAILURE,
                    "error": f"the tool was ended by {_signal_name(-run.returncode)}"}
        if run.returncode != 0:
            lines = [line for line in run.stderr.splitlines() if line.strip()]
            message = lines[-1] if lines else f"the tool exited with status {run.returncode} without a message"
            return {"status": "failed", "exitCode": run.returncode,
                    "error": message[len("echocancel: "):] if message.startswith("echocancel: ") else message}
        try:
            with open(summary_path, encoding="utf-8") as summary_file:
                run_summary = json.load(summary_file)
        except (OSError, ValueError) as unreadable:
            return {"status": "failed", "exitCode": EXIT_FAILURE,
                    "error": f"the tool's summary could not be read: {unreadable}"}
    summary, delay = run_summary["summary"], run_summary["delay"]
    return {
        "status": "ok",
        "exitCode": 0,
        "delayMs": delay["usedMs"],
        "delayAutomatic": delay["automatic"],
        "durationSeconds": summary["durationSeconds"],
        "wallSeconds": summary.get("wallSeconds", time.monotonic() - started),
        "attenuationDb": summary["attenuationDb"],
        "farOnlySeconds": summary["farOnlySeconds"],
        "passThroughSeconds": summary["passThroughSeconds"],
        "suppressionShare": summary["suppressionShare"],
        "filterEnergy": summary["filterEnergy"],
        "notes": run_summary.get("notes", []),
    }


def _process_rows(rows: Sequence[dict[str, Any]], tag: int, channel: Optional[int]) -> list[dict[str, Any]]:
    """A batch on a worker: its rows one after the other."""
    return [process_row(r["far"], r["near"], r["out"], r["delay_ms"], tag, channel) for r in rows]


def _absolute(row: ManifestRow) -> dict[str, Any]:
    # Workers may run in other folders: they get names that do not depend on theirs.
    return {"line": row.line, "far": os.path.abspath(row.far), "near": os.path.abspath(row.near),
            "out": os.path.abspath(row.out), "delay_ms": row.delay_ms}


def _as_named(result: dict[str, Any], row: ManifestRow) -> dict[str, Any]:
    """The worker's messages with the files named as the manifest names them, as the tool's batch says."""
    names = {os.path.abspath(name): name for name in (row.far, row.near, row.out)}

    def named(text: str) -> str:
        for absolute in sorted(names, key=len, reverse=True):
            text = text.replace(absolute, names[absolute])
        return text

    result = dict(result)
    if "error" in result:
        result["error"] = named(result["error"])
    if "notes" in result:
        result["notes"] = [named(note) for note in result["notes"]]
    return result


def _workers(client) -> tuple[int, int]:
    """The cluster's worker processes and their threads."""
    try:
        threads = client.nthreads()
        return max(1, len(threads)), max(1, sum(threads.values()))
    except Exception:  # a scheduler that cannot be asked is told by the first submission
        return 1, 1


class _Progress:
    """The run's progress on standard error (standard output may carry the JSON): rows done of all,
    and what went wrong on the way, each on a line of its own."""

    def __init__(self, show: bool, total: int):
        self.show, self.total, self.done = show, total, 0
        self.started = time.monotonic()
        self.drawn = False
        self.last = (-1, 0)

    def draw(self) -> None:
        if not self.show:
            return
        now = time.monotonic()
        if self.drawn and (self.done, int(now * 2)) == self.last:
            return  # redrawn when a row ends, or twice a second for the clock
        self.last = (self.done, int(now * 2))
        share = self.done / self.total if self.total else 1.0
        sys.stderr.write(f"\r[{'#' * int(40 * share):<40}] {self.done}/{self.total} rows | "
                         f"{time.monotonic() - self.started:.1f} s")
        sys.stderr.flush()
        self.drawn = True

    def tell(self, message: str) -> None:
        """A line that stays, between the drawings of the bar (said with -q too)."""
        if self.drawn:
            sys.stderr.write("\n")
            self.drawn = False
        print(f"echocancel.cluster: {message}", file=sys.stderr)
        self.draw()

    def finish(self) -> None:
        if self.drawn:
            sys.stderr.write("\n")
            sys.stderr.flush()
            self.drawn = False


def _lines(rows: Sequence[ManifestRow], indices: Sequence[int]) -> str:
    lines = [str(rows[i].line) for i in indices]
    return ("line " if len(lines) == 1 else "lines ") + ", ".join(lines)


def _collect(futures: list, deadline: Optional[float], progress: Optional[_Progress] = None,
             rows_of: Optional[dict] = None) -> dict:
    """Waits for the futures and fetches each result as soon as it is there: a result left on a
    worker is lost when that worker dies, and would be computed again. Returns {future: ("ok",
    result) | ("error", exception)}; futures not done by the deadline are left out. The progress
    counts the rows of each future that ends (rows_of[future])."""
    outcomes: dict = {}
    waiting = list(futures)
    while waiting and (deadline is None or time.monotonic() < deadline):
        moved = False
        for future in list(waiting):
            if future.status == "finished":
                try:
                    outcomes[future] = ("ok", future.result(timeout=30))
                except Exception:  # lost on the way (its worker died): it is computed again
                    continue
            elif future.status == "error":
                outcomes[future] = ("error", future.exception())
            elif future.status == "cancelled":
                outcomes[future] = ("error", RuntimeError("cancelled"))
            else:
                continue
            waiting.remove(future)
            moved = True
            if progress is not None and outcomes[future][0] == "ok":
                progress.done += rows_of.get(future, 1) if rows_of else 1
        if progress is not None:
            progress.draw()
        if not moved:
            time.sleep(0.05)
    return outcomes


def _died(error: BaseException) -> bool:
    from distributed.scheduler import KilledWorker

    return isinstance(error, KilledWorker)


def process_manifest(manifest: Union[str, "os.PathLike[str]", Iterable[ManifestRow]], client, *,
                     batch_size: Optional[int] = None, tag: int = 1, channel: Optional[int] = None,
                     progress: bool = False, timeout: Optional[float] = None) -> dict[str, Any]:
    """Process the rows of a manifest on a Dask cluster.

    Parameters
    ----------
    manifest : str, os.PathLike or iterable of ManifestRow
        The manifest file (the tool's CSV format; see read_manifest) or its rows.
    client : distributed.Client
        The cluster's client. Its workers need this package (and so the tool) installed, and must
        see the files under the names the manifest gives.
    batch_size : int, optional
        Rows per task; by default about four tasks per worker thread, at most 16 rows each.
    tag : int, optional
        The tag passed with every far-end frame (default 1; 0 forbids adapting).
    channel : int, optional
        The channel of multi-channel inputs (default: mixed down).
    progress : bool, optional
        Draw a progress bar on standard error. A worker that dies and the rows that run again
        because of it are told there in any case.
    timeout : float, optional
        Seconds after which rows not finished are cancelled and reported as failed.

    Returns
    -------
    dict
        As ``echocancel batch --json``: version, manifest, jobs (the cluster's worker threads),
        scheduler, rows (in manifest order) and totals (rows, ok, failed, durationSeconds,
        wallSeconds, speed).
    """
    started = time.monotonic()
    if isinstance(manifest, (str, os.PathLike)):
        name = os.fspath(manifest)
        rows = read_manifest(name)
        _refuse_shared_outputs(rows, name)
    else:
        name = "<rows>"
        rows = [ManifestRow(**vars(row)) for row in manifest]
        _refuse_shared_outputs(rows)
    workers, threads = _workers(client)
    results: dict[int, dict[str, Any]] = {}
    runnable = []
    for index, row in enumerate(rows):
        if row.error:
            results[index] = {"status": "failed", "exitCode": EXIT_INPUT,
                              "error": f"manifest line {row.line}: {row.error}"}
        else:
            runnable.append(index)
    size = batch_size or max(1, min(16, math.ceil(len(runnable) / (4 * threads))))
    if size < 1:
        raise ValueError(f"batch_size must be 1 or more, got {size}")
    token = uuid.uuid4().hex[:8]

    def submit(indices: list[int], kind: str):
        first, last = rows[indices[0]].line, rows[indices[-1]].line
        return client.submit(_process_rows, [_absolute(rows[i]) for i in indices], tag, channel,
                             key=f"echocancel-{kind}-{first}-{last}-{token}", pure=False)

    batches = [runnable[k:k + size] for k in range(0, len(runnable), size)]
    deadline = None if timeout is None else started + timeout
    # A worker that dies takes every task it holds with it, queued ones too, so a task that Dask gave
    # up on (KilledWorker) may only have shared a worker with the row that kills it. Its rows run
    # again: first each as a task of its own, all at once; a row that is lost again then runs alone
    # on the cluster, where nothing else can take its worker down, and only then is it reported.
    stages = [("batch", [(indices, submit(indices, "batch")) for indices in batches])]
    pending: list = []
    shown = _Progress(progress, len(rows))
    shown.done = len(rows) - len(runnable)
    try:
        while stages:
            stage, pending = stages.pop(0)
            if stage == "alone":
                # One at a time: each waits for the one before it.
                pending_alone, pending = pending, []
                outcomes = {}
                for indices, _ in pending_alone:
                    future = submit(indices, "alone")
                    pending.append((indices, future))
                    outcomes.update(_collect([future], deadline, shown, {future: len(indices)}))
            else:
                outcomes = _collect([future for _, future in pending], deadline, shown,
                                    {future: len(indices) for indices, future in pending})
            lost = []
            for indices, future in pending:
                kind, value = outcomes.get(future, (None, None))
                if kind == "ok":
                    for index, result in zip(indices, value):
                        results[index] = result
                    continue
                if kind == "error" and _died(value) and stage != "alone":
                    lost += [[index] for index in indices]
                    shown.tell(f"a worker died while running {_lines(rows, indices)}; "
                               + ("each runs again as a task of its own" if stage == "batch"
                                  else "it runs again, alone on the cluster"))
                    continue
                if kind is None:
                    future.cancel()
                    message = f"not finished within {timeout:g} s"
                elif _died(value):
                    message = f"its worker died while processing it, also when it ran alone ({value})"
                    shown.tell(f"{_lines(rows, indices)}: its worker died again when it ran alone; reported as failed")
                else:
                    message = f"{type(value).__name__}: {value}"
                for index in indices:
                    results[index] = {"status": "failed", "exitCode": EXIT_FAILURE, "error": message}
                shown.done += len(indices)
            if lost and stage == "batch":
                stages.append(("row", [(indices, submit(indices, "row")) for indices in lost]))
            elif lost:
                stages.append(("alone", [(indices, None) for indices in lost]))
    except KeyboardInterrupt:
        shown.finish()
        for _, future in pending:
            if future is not None:
                future.cancel()
        for index in range(len(rows)):
            results.setdefault(index, {"status": "failed", "exitCode": EXIT_INTERRUPTED,
                                       "error": "not run: the batch was interrupted"})
        raise
    shown.finish()

    wall = time.monotonic() - started
    out_rows = []
    for index, row in enumerate(rows):
        entry = {"line": row.line, "far": row.far, "near": row.near, "out": row.out}
        entry.update(_as_named(results[index], row))
        out_rows.append(entry)
    ok = sum(1 for r in out_rows if r["status"] == "ok")
    duration = sum(r["durationSeconds"] for r in out_rows if r["status"] == "ok")
    from . import Canceller

    with Canceller(8000) as canceller:
        version = canceller.version
    return {
        "version": version,
        "manifest": name,
        "jobs": threads,
        "workers": workers,
        "scheduler": getattr(client, "scheduler", None) and client.scheduler.address,
        "rows": out_rows,
        "totals": {"rows": len(out_rows), "ok": ok, "failed": len(out_rows) - ok, "durationSeconds": duration,
                   "wallSeconds": wall, "speed": duration / wall if wall > 0 else 0.0},
    }


def format_table(result: dict[str, Any]) -> str:
    """The table ``echocancel batch`` prints (drawn by the tool's own code), for a result of
    process_manifest."""
    workers = result.get("workers", result["jobs"])
    threads = result["jobs"]
    ran_on = f"{workers} worker process{'' if workers == 1 else 'es'}"
    if threads != workers:
        ran_on += f" ({threads} threads)"
    return _compiled._format_table("echocancel.cluster", ran_on, result)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python3 -m echocancel.cluster",
        description="Process the far,near,output[,delay] rows of an echocancel batch manifest on a Dask "
                    "cluster; each output is byte for byte what 'echocancel process' writes.",
        epilog="Exit status: 0 every row succeeded, 1 a row failed, 2 bad command line, 3 the manifest "
               "cannot be read or holds no rows, 4 the --json cannot be written (or names the manifest, an "
               "input or a row's output), 130 interrupted.")
    parser.add_argument("manifest", help="the CSV manifest (relative names are taken from its folder)")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--scheduler", metavar="ADDRESS", help="a running scheduler, e.g. tcp://host:8786")
    where.add_argument("--local", metavar="N", type=int,
                       help="start N worker processes on this machine (127.0.0.1; Ctrl-C stops them and the run)")
    parser.add_argument("--json", metavar="FILE", help="per-row figures and totals as JSON; '-' for standard output")
    parser.add_argument("--batch-size", metavar="N", type=int, help="rows per task (default: about 4 tasks per thread)")
    parser.add_argument("--tag", type=int, default=1, help="tag passed with every far-end frame (default 1)")
    parser.add_argument("--channel", type=int, help="take channel N of multi-channel inputs (default: mix down)")
    parser.add_argument("--timeout", type=float, metavar="SECONDS", help="give up on rows not finished by then")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="no progress bar and no table; a line only for the rows that failed")
    return parser


@contextlib.contextmanager
def _local_workers(address: str, count: int):
    """count worker processes on this machine for the scheduler at address, each with one thread
    and a nanny that restarts it, run by this interpreter (which has the package).

    Each is started in a session of its own, so that Ctrl-C in the terminal reaches the client
    only; they are stopped with SIGTERM to their whole process group on the way out, which also
    stops a tool run they started (it then leaves its output as it was)."""
    workers = []
    try:
        for _ in range(count):
            workers.append(subprocess.Popen(
                [sys.executable, "-m", "distributed.cli.dask_worker", address, "--nworkers", "1",
                 "--nthreads", "1", "--host", "127.0.0.1", "--no-dashboard", "--death-timeout", "60"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True))
        yield workers
    finally:
        for worker in workers:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(worker.pid, signal.SIGTERM)
        for worker in workers:
            try:
                worker.wait(timeout=30)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(worker.pid, signal.SIGKILL)
                worker.wait()


def _dashboard(client) -> str:
    """Where the cluster's dashboard is, or why there is none: the link is told only once the page
    answers (Dask serves it only with bokeh installed where the scheduler runs)."""
    try:
        link = client.dashboard_link
    except Exception:  # a scheduler started without one
        return "the scheduler offers no dashboard"
    need = "; Dask draws it only with bokeh where the scheduler runs (Debian: python3-bokeh)"
    try:
        with urllib.request.urlopen(link, timeout=5) as page:
            if b"needs bokeh" in page.read(4096):  # the page Dask serves in its place
                return f"no dashboard at {link}{need}"
            return f"dashboard at {link}"
    except (OSError, ValueError):
        return f"no dashboard at {link}{need}"


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The command line: ``python3 -m echocancel.cluster MANIFEST (--scheduler ADDRESS | --local N)``."""
    parser = _parser()
    try:
        options = parser.parse_args(argv)
    except SystemExit as stop:
        return EXIT_USAGE if stop.code else 0
    for name in ("local", "batch_size", "timeout"):
        value = getattr(options, name)
        if value is not None and value <= 0:
            parser.print_usage(sys.stderr)
            print(f"echocancel.cluster: --{name.replace('_', '-')} must be above 0, got {value:g}", file=sys.stderr)
            return EXIT_USAGE
    if not -32768 <= options.tag <= 32767 or (options.channel is not None and not 1 <= options.channel <= 64):
        print("echocancel.cluster: --tag must lie in -32768..32767 and --channel in 1..64", file=sys.stderr)
        return EXIT_USAGE
    try:
        rows = read_manifest(options.manifest)
    except OSError as unreadable:
        print(f"echocancel.cluster: {options.manifest}: cannot read the manifest ({unreadable.strerror})",
              file=sys.stderr)
        return EXIT_INPUT
    if not rows:
        print(f"echocancel.cluster: {options.manifest}: no rows to process", file=sys.stderr)
        return EXIT_INPUT
    _refuse_shared_outputs(rows, options.manifest)
    # The JSON is checked and opened before any row runs, as the tool's batch does.
    json_output = None
    if options.json and options.json != "-":
        conflict = _json_conflict(rows, options.manifest, options.json)
        try:
            if conflict:
                raise OSError(conflict)
            json_output = _compiled._PendingText(os.fsencode(options.json))
        except OSError as unwritable:
            print(f"echocancel.cluster: {unwritable}", file=sys.stderr)
            return EXIT_OUTPUT

    from distributed import Client, LocalCluster

    try:
        with contextlib.ExitStack() as stack:
            if options.local is not None:
                # Dask's own log lines are left out: what matters to the rows is told here.
                cluster = stack.enter_context(LocalCluster(
                    n_workers=0, processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0",
                    silence_logs=logging.CRITICAL))
                stack.enter_context(_local_workers(cluster.scheduler_address, options.local))
                client = stack.enter_context(Client(cluster))
                client.wait_for_workers(options.local, timeout=120)
            else:
                try:
                    client = stack.enter_context(Client(options.scheduler, timeout=30))
                except (OSError, TimeoutError) as unreachable:
                    print(f"echocancel.cluster: scheduler {options.scheduler}: {unreachable}", file=sys.stderr)
                    return EXIT_FAILURE
            if not options.quiet:
                print(f"echocancel.cluster: {_dashboard(client)}", file=sys.stderr)
            result = process_manifest(rows, client, batch_size=options.batch_size, tag=options.tag,
                                      channel=options.channel, progress=not options.quiet,
                                      timeout=options.timeout)
    except KeyboardInterrupt:
        print("echocancel.cluster: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    result["manifest"] = options.manifest
    text = json.dumps(result, indent=2) + "\n"
    if options.json == "-":
        sys.stdout.write(text)
    elif json_output is not None:
        try:
            json_output.commit(text)
        except OSError as unwritable:
            print(f"echocancel.cluster: {unwritable}", file=sys.stderr)
            return EXIT_OUTPUT
    if not options.quiet:
        print(format_table(result), file=sys.stderr if options.json == "-" else sys.stdout)
    else:  # as the tool's batch: -q leaves out the table and the rows that succeeded, never a failure
        for row in result["rows"]:
            if row["status"] != "ok":
                print(f"echocancel.cluster: line {row['line']} {row['near']}: failed: {row['error']}",
                      file=sys.stderr)
    return 0 if result["totals"]["failed"] == 0 else EXIT_FAILURE


if __name__ == "__main__":
    sys.exit(main())
