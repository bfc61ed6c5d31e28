"""Corpora on a Dask cluster: a LocalCluster of three worker processes on 127.0.0.1 runs a manifest
with failing rows and a row that kills its worker; every other row gives what the tool gives."""
import json
import os
import signal
import subprocess
import sys
import time
import wave

import numpy as np
import pytest

import echocancel
from calls import make_call

distributed = pytest.importorskip("distributed")
import dask  # noqa: E402  (after the skip: dask comes with distributed)

from echocancel import cluster  # noqa: E402


def write_wav(path, samples, rate):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.astype("<i2").tobytes())


@pytest.fixture
def corpus(tmp_path):
    """Three calls and a manifest of good rows, a missing file, a bad delay and a row whose tool
    run kills the worker running it (as an out-of-memory kill would)."""
    for name, rate, seed in (("a", 16000, 1), ("b", 16000, 2), ("c", 8000, 3), ("crash", 8000, 4)):
        far, near = make_call(rate, 3.0, seed=seed)
        write_wav(tmp_path / f"{name}_far.wav", far, rate)
        write_wav(tmp_path / f"{name}_near.wav", near, rate)
    (tmp_path / "clean").mkdir()
    manifest = tmp_path / "manifest.csv"
    manifest.write_text("far,near,output,delay\n"
                        "a_far.wav,a_near.wav,clean/a.wav,\n"
                        "crash_far.wav,crash_near.wav,clean/crash.wav,40\n"
                        "b_far.wav,b_near.wav,clean/b.wav,38\n"
                        "# a comment\n"
                        "missing_far.wav,b_near.wav,clean/missing.wav,auto\n"
                        "c_far.wav,c_near.wav,clean/c.wav,40\n"
                        "a_far.wav,a_near.wav,clean/bad-delay.wav,5000\n")
    real = echocancel.tool_path()
    wrapper = tmp_path / "tool.sh"
    wrapper.write_text("#!/bin/sh\n"
                       "case \"$*\" in *crash_far.wav*) kill -9 $PPID; exit 1;; esac\n"
                       f"exec '{real}' \"$@\"\n")
    wrapper.chmod(0o755)
    return tmp_path, manifest, real, wrapper


def test_a_manifest_on_three_workers_gives_the_tools_outputs_and_reports_each_failure(corpus, monkeypatch, capfd):
    folder, manifest, real, wrapper = corpus
    monkeypatch.setenv("ECHOCANCEL_TOOL", str(wrapper))  # the workers inherit it
    with dask.config.set({"distributed.scheduler.allowed-failures": 1}):
        with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True, host="127.0.0.1",
                                      dashboard_address=None, silence_logs=50,
                                      local_directory=str(folder / "dask")) as local:
            with distributed.Client(local) as client:
                client.wait_for_workers(3, timeout=60)
                result = cluster.process_manifest(manifest, client, batch_size=2, timeout=240)
    rows = {os.path.basename(r["out"]): r for r in result["rows"]}
    assert [r["line"] for r in result["rows"]] == [2, 3, 4, 6, 7, 8]
    assert result["totals"]["ok"] == 3 and result["totals"]["failed"] == 3 and result["jobs"] == 3

    # The row that kills its worker is lost alone: the row it shared a batch with ran again and succeeded.
    assert rows["crash.wav"]["status"] == "failed"
    assert "its worker died while processing it, also when it ran alone" in rows["crash.wav"]["error"]
    told = capfd.readouterr().err  # the death and the rows run again because of it
    assert "echocancel.cluster: a worker died while running lines 2, 3; each runs again as a task of its own" \
        in told, told
    assert "echocancel.cluster: line 3: its worker died again when it ran alone; reported as failed" in told, told
    assert rows["a.wav"]["status"] == "ok" and rows["a.wav"]["delayAutomatic"]
    assert rows["missing.wav"]["exitCode"] == 3
    assert rows["missing.wav"]["error"] == f"{folder}/missing_far.wav: no such file"
    assert rows["bad-delay.wav"]["exitCode"] == 3
    assert "manifest line 8: delay 5000 ms is outside 10..1100" in rows["bad-delay.wav"]["error"]
    assert not (folder / "clean" / "crash.wav").exists() and not (folder / "clean" / "missing.wav").exists()

    # Each output is what `echocancel process` writes, and each row's figures are what `echocancel
    # batch` reports for it (the crash row aside, which the real tool processes).
    monkeypatch.setenv("ECHOCANCEL_TOOL", real)
    for name, delay in (("a", "auto"), ("b", "38"), ("c", "40")):
        expected = folder / f"expected_{name}.wav"
        subprocess.run([real, "process", "--far", folder / f"{name}_far.wav", "--near", folder / f"{name}_near.wav",
                        "-o", expected, "--delay", delay, "-q"], check=True)
        assert (folder / "clean" / f"{name}.wav").read_bytes() == expected.read_bytes(), name
    (folder / "batch").mkdir()
    batch_manifest = folder / "batch.csv"
    batch_manifest.write_text(manifest.read_text().replace("clean/", "batch/"))
    subprocess.run([real, "batch", batch_manifest, "-q", "--json", folder / "batch.json"])
    batch = json.loads((folder / "batch.json").read_text())
    assert len(batch["rows"]) == len(result["rows"])
    for ours, theirs in zip(result["rows"], batch["rows"]):
        if ours["out"].endswith("crash.wav"):
            continue
        for row in (ours, theirs):
            row.pop("wallSeconds", None)
            row["out"] = os.path.basename(row["out"])
        assert ours == theirs

    table = cluster.format_table(result).splitlines()
    assert table[0] == "echocancel.cluster: 6 rows, 3 ok, 3 failed, 3 worker processes"
    assert table[1].split() == ["line", "near", "seconds", "delay", "ms", "echo", "atten.", "dB", "suppressed",
                                "status"]
    line = table[2].split()
    assert line[0] == "2" and line[1].endswith("a_near.wav") and line[2:4] == ["3.00", str(rows["a.wav"]["delayMs"])]
    assert "failed: manifest line 8" in table[7]


def test_the_command_line(corpus, tmp_path):
    folder, manifest, real, _ = corpus
    package_root = os.path.dirname(os.path.dirname(echocancel.__file__))
    env = {**os.environ, "ECHOCANCEL_TOOL": real,
           "PYTHONPATH": os.pathsep.join([package_root] + os.environ.get("PYTHONPATH", "").split(os.pathsep))}
    small = folder / "small.csv"
    small.write_text("c_far.wav,c_near.wav,clean/c2.wav,40\nnone.wav,c_near.wav,clean/none.wav\n")

    def run(*args):
        return subprocess.run([sys.executable, "-m", "echocancel.cluster", *map(str, args)], env=env,
                              capture_output=True, text=True, timeout=240, cwd=tmp_path)

    done = run(small, "--local", 3, "--json", "-", "--timeout", 200)
    assert done.returncode == 1, done.stderr
    result = json.loads(done.stdout)
    assert [r["status"] for r in result["rows"]] == ["ok", "failed"] and result["manifest"] == str(small)
    assert "1 ok, 1 failed" in done.stderr and "2/2 rows" in done.stderr  # the table and the bar
    assert "dashboard at http://127.0.0.1:" in done.stderr  # or "no dashboard at ...", without bokeh
    assert "Traceback" not in done.stderr, done.stderr
    assert (folder / "clean" / "c2.wav").exists()

    for args, status, message in (
        ((small,), 2, "one of the arguments --scheduler --local is required"),
        ((small, "--local", 0), 2, "--local must be above 0"),
        ((folder / "nothing.csv", "--local", 1), 3, "cannot read the manifest"),
    ):
        failed = run(*args)
        assert failed.returncode == status and message in failed.stderr, failed.stderr
    empty = folder / "empty.csv"
    empty.write_text("far,near,output\n# nothing\n")
    failed = run(empty, "--local", 1)
    assert failed.returncode == 3 and "no rows to process" in failed.stderr


def test_the_json_and_the_rows_never_overwrite_what_the_run_reads(corpus, tmp_path):
    """--json naming an input, the manifest or a row's output, or one that cannot be written, is
    refused before any row runs; a row whose output is the manifest fails alone. Every file the
    run was refused is as it was, byte for byte, and no temporary is left."""
    folder, manifest, real, _ = corpus
    package_root = os.path.dirname(os.path.dirname(echocancel.__file__))
    env = {**os.environ, "ECHOCANCEL_TOOL": real,
           "PYTHONPATH": os.pathsep.join([package_root] + os.environ.get("PYTHONPATH", "").split(os.pathsep))}

    def run(*args):
        return subprocess.run([sys.executable, "-m", "echocancel.cluster", *map(str, args)], env=env,
                              capture_output=True, text=True, timeout=240, cwd=tmp_path)

    small = folder / "small.csv"
    small.write_text("c_far.wav,c_near.wav,clean/c3.wav,40\n")
    (folder / "clean" / "earlier.wav").write_bytes(b"an earlier result")
    earlier = folder / "earlier.csv"
    earlier.write_text("c_far.wav,c_near.wav,clean/earlier.wav,40\n")
    self_named = folder / "self.wav"  # a manifest whose name the tool could write audio to
    self_named.write_text("c_far.wav,c_near.wav,self.wav,40\n")
    for args, status, message, intact in (
        ((small, "--local", 1, "--json", folder / "c_near.wav"), 4,
         f"{folder}/c_near.wav: an input of line 1; choose another name for --json", folder / "c_near.wav"),
        ((small, "--local", 1, "--json", small), 4, "small.csv: is the manifest", small),
        ((earlier, "--local", 1, "--json", folder / "clean" / "earlier.wav"), 4,
         "earlier.wav: the output of line 1", folder / "clean" / "earlier.wav"),
        ((small, "--local", 1, "--json", folder / "no" / "such.json"), 4, "such.json: cannot create a file in", small),
        ((self_named, "--local", 1, "-q"), 1, "self.wav: is the manifest itself", self_named),
    ):
        before = intact.read_bytes()
        failed = run(*args)
        assert failed.returncode == status and message in failed.stderr + failed.stdout, failed.stderr
        assert "Traceback" not in failed.stderr, failed.stderr
        assert intact.read_bytes() == before, intact
    assert not (folder / "clean" / "c3.wav").exists()  # refused before any row ran

    # An existing JSON reached through a link: the file it names is replaced and keeps its mode.
    target = folder / "earlier.json"
    target.write_text("{}")
    target.chmod(0o644)
    (folder / "run.json").symlink_to(target)
    done = run(small, "--local", 1, "-q", "--json", folder / "run.json")
    assert done.returncode == 0, done.stderr
    assert (folder / "run.json").is_symlink() and (target.stat().st_mode & 0o7777) == 0o644
    assert json.loads(target.read_text())["totals"]["ok"] == 1
    full = run(small, "--local", 1, "-q", "--json", "/dev/full")
    assert full.returncode == 4 and "/dev/full: write failed: No space left on device" in full.stderr, full.stderr
    assert not [p for p in folder.rglob("*") if ".echocancel-" in p.name]


def test_ctrl_c_stops_the_run_at_once_and_quietly(corpus, tmp_path):
    """Ctrl-C reaches the whole terminal group: the run ends with 130 and one line, no traceback,
    and nothing is written after it ends (the workers and their tool runs are stopped)."""
    folder, _, real, _ = corpus
    package_root = os.path.dirname(os.path.dirname(echocancel.__file__))
    env = {**os.environ, "ECHOCANCEL_TOOL": real,
           "PYTHONPATH": os.pathsep.join([package_root] + os.environ.get("PYTHONPATH", "").split(os.pathsep))}
    (folder / "many").mkdir()
    many = folder / "many.csv"
    many.write_text("".join(f"a_far.wav,a_near.wav,many/{k}.wav,40\n" for k in range(400)))
    run = subprocess.Popen([sys.executable, "-m", "echocancel.cluster", str(many), "--local", "2"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path,
                           start_new_session=True)
    deadline = time.monotonic() + 120
    while not any((folder / "many").iterdir()) and time.monotonic() < deadline and run.poll() is None:
        time.sleep(0.05)
    os.killpg(run.pid, signal.SIGINT)
    out, err = run.communicate(timeout=60)
    assert run.returncode == 130, err
    assert "echocancel.cluster: interrupted" in err and "Traceback" not in err, err
    written = sorted(p.name for p in (folder / "many").iterdir())
    assert 0 < len(written) < 400
    time.sleep(2)
    assert sorted(p.name for p in (folder / "many").iterdir()) == written
    assert not [p for p in folder.rglob("*") if ".echocancel-" in p.name]
