"""What the package shares with the command-line tool: rate conversion, the delay estimate, and
process_file, compared with the tool's own runs on the same samples."""
import json
import os
import subprocess

import numpy as np
import pytest

import echocancel
from calls import make_call, make_drifting_call

# Each accepted kind: how to make it from 16-bit samples, and the tool's raw format for it.
KINDS = {
    "int16": (lambda x: x, "s16"),
    "int32": (lambda x: x.astype(np.int32) * 65536 + 12345, "s32"),
    "float32": (lambda x: (x / 32768.0).astype(np.float32), "f32"),
    "float64": (lambda x: x / 32768.0 + 1e-7, "f64"),
}


def tool(*args, check=True):
    run = subprocess.run([echocancel.tool_path(), *map(str, args)], capture_output=True, text=True,
                         stdin=subprocess.DEVNULL)
    if check:
        assert run.returncode == 0, run.stderr
    return run


def raw_pair(tmp_path, far, near, make):
    paths = tmp_path / "far.raw", tmp_path / "near.raw"
    for path, signal in zip(paths, (far, near)):
        make(signal).astype(make(signal).dtype.newbyteorder("<")).tofile(path)
    return paths


@pytest.mark.parametrize("kind", sorted(KINDS))
@pytest.mark.parametrize("input_rate, canceller_rate", [(48000, 16000), (16000, 16000), (8000, 8000), (22050, 16000)])
def test_process_at_any_rate_and_kind_gives_what_the_tool_writes(tmp_path, kind, input_rate, canceller_rate):
    make, raw_format = KINDS[kind]
    far, near = make_call(input_rate, 4.0, seed=7)
    far_path, near_path = raw_pair(tmp_path, far, near, make)
    out_path = tmp_path / "out.raw"
    # Canceller.process gives the canceller's rate; the tool writes the microphone's unless told.
    tool("process", "--far", far_path, "--near", near_path, "-o", out_path, "--delay", 38,
         "--raw-rate", input_rate, "--raw-format", raw_format, "--out-rate", canceller_rate, "-q")
    expected = np.fromfile(out_path, dtype="<i2")

    canceller = echocancel.Canceller(canceller_rate)
    out = canceller.process(make(far), make(near), delay_ms=38, rate=input_rate)
    assert out.dtype == make(near).dtype
    as16 = (out // 65536 if kind == "int32" else out if kind == "int16" else np.round(out * 32768)).astype(np.int16)
    assert len(as16) == len(expected)
    assert as16.tobytes() == expected.tobytes()
    assert canceller.last_delay_ms == 38
    assert echocancel.process(make(far), make(near), 38, rate=input_rate).tobytes() == out.tobytes()


@pytest.mark.parametrize("rate, block", [(16000, 256), (16000, 512), (16000, 1024), (8000, 256), (16000, 160),
                                         (16000, 7)])
def test_streaming_in_any_block_size_gives_what_the_tool_writes(tmp_path, rate, block):
    # As a sound device's callbacks give it: equal blocks of far end and microphone in turn. Blocks
    # of another length than a frame's end the recordings inside a frame, which the tool pads and
    # flush() gives back.
    far, near = make_call(rate, 4.0, seed=13)
    if block % (rate // 100):
        far, near = far[:-37], near[:-37]
    far_path, near_path = raw_pair(tmp_path, far, near, lambda x: x)
    out_path = tmp_path / "out.raw"
    tool("process", "--far", far_path, "--near", near_path, "-o", out_path, "--delay", 44, "--raw-rate", rate, "-q")
    expected = np.fromfile(out_path, dtype="<i2")

    canceller = echocancel.Canceller(rate)
    pieces = []
    for start in range(0, len(near), block):
        canceller.put_far(far[start:start + block])
        pieces.append(canceller.process_near(near[start:start + block], 44))
        assert len(pieces[-1]) == len(near[start:start + block])
    out = np.concatenate(pieces)
    latency = canceller.latency_samples
    assert latency == (0 if block % canceller.frame_length == 0 else canceller.frame_length - 1)
    assert not out[:latency].any()
    # Whole frames are out; the samples of a last part-frame are still waiting for the rest of it.
    whole = len(near) // canceller.frame_length * canceller.frame_length
    assert out[latency:].tobytes() == expected[:len(out) - latency].tobytes()
    assert len(out) - latency >= whole - canceller.frame_length
    rest = canceller.flush()
    assert len(rest) == latency and rest.dtype == out.dtype
    assert np.concatenate([out, rest])[latency:].tobytes() == expected.tobytes()
    assert (canceller.latency_samples, canceller.far_queued, len(canceller.flush())) == (0, 0, 0)


@pytest.mark.parametrize("rate", [8000, 16000, 44100])
def test_automatic_delay_and_the_estimate_are_the_tools(tmp_path, rate):
    far, near = make_call(rate, 6.0, seed=9)
    far_path, near_path = raw_pair(tmp_path, far, near, lambda x: x)
    raw = ["--raw-rate", rate, "--raw-format", "s16"]
    told = json.loads(tool("delay", "--far", far_path, "--near", near_path, *raw, "--json", "-").stdout)
    estimate = echocancel.estimate_delay(far, near, rate)
    assert estimate.reliable and estimate.reason == ""
    # The tool's JSON gives its figures to a few decimals.
    assert (estimate.delay_ms, estimate.confidence) == pytest.approx((told["delayMs"], told["confidence"]), abs=1e-6)
    assert 39.0 <= estimate.delay_ms <= 41.0  # the room's direct sound is 40 ms late

    out_path, json_path = tmp_path / "out.raw", tmp_path / "run.json"
    processing = 8000 if rate == 8000 else 16000
    tool("process", "--far", far_path, "--near", near_path, "-o", out_path, *raw, "--json", json_path,
         "--out-rate", processing, "-q")
    run = json.loads(json_path.read_text())
    canceller = echocancel.Canceller(processing)
    out = canceller.process(far, near, rate=rate)  # delay_ms="auto"
    assert canceller.last_delay_ms == run["delay"]["usedMs"] == estimate.used_delay_ms
    assert out.tobytes() == np.fromfile(out_path, dtype="<i2").tobytes()


@pytest.mark.parametrize("rate, ppm", [(8000, 150.0), (16000, -120.0), (16000, 0.0)])
def test_drift_is_measured_and_compensated_as_the_tool_does(tmp_path, rate, ppm):
    far, near = make_drifting_call(rate, 45.0, ppm, seed=17)
    far_path, near_path = raw_pair(tmp_path, far, near, lambda x: x)
    raw = ["--raw-rate", rate, "--raw-format", "s16"]
    told = json.loads(tool("delay", "--far", far_path, "--near", near_path, *raw, "--json", "-",
                           check=False).stdout)
    estimate = echocancel.estimate_delay(far, near, rate)
    assert estimate.drift_ppm == pytest.approx(told["driftPpm"], abs=1e-6)
    assert estimate.drift_ppm == pytest.approx(ppm, abs=max(2.0, 0.03 * abs(ppm)))
    assert estimate.delay_ms == pytest.approx(told["delayMs"], abs=1e-6)
    assert told["driftCompensated"] == (ppm != 0.0)

    out_path, json_path = tmp_path / "out.raw", tmp_path / "run.json"
    tool("process", "--far", far_path, "--near", near_path, "-o", out_path, *raw, "--json", json_path, "-q")
    run = json.loads(json_path.read_text())
    canceller = echocancel.Canceller(rate)
    out = canceller.process(far, near)
    assert out.tobytes() == np.fromfile(out_path, dtype="<i2").tobytes()
    assert canceller.last_drift_ppm == pytest.approx(run["delay"]["driftPpm"], abs=1e-6)
    assert canceller.last_delay_ms == run["delay"]["usedMs"]
    assert echocancel.process(far, near, rate=rate).tobytes() == out.tobytes()
    # Without drift, or told to leave it, the far end is the one given, as --drift off leaves it.
    tool("process", "--far", far_path, "--near", near_path, "-o", out_path, *raw, "--drift", "off", "-q")
    canceller.reset()
    off = canceller.process(far, near, drift="off")
    assert off.tobytes() == np.fromfile(out_path, dtype="<i2").tobytes()
    assert canceller.last_drift_ppm is None
    assert (off.tobytes() == out.tobytes()) == (ppm == 0.0)
    with pytest.raises(ValueError, match="drift must be 'auto' or 'off', got 'on'"):
        canceller.process(far, near, drift="on")
    with pytest.raises(TypeError, match="drift must be 'auto' or 'off', not bool"):
        echocancel.process(far, near, rate=rate, drift=False)


def test_a_short_call_has_no_drift_to_tell():
    far, near = make_call(16000, 6.0, seed=9)
    assert echocancel.estimate_delay(far, near, 16000).drift_ppm is None
    canceller = echocancel.Canceller(16000)
    canceller.process(far, near)
    assert canceller.last_drift_ppm is None


def test_an_unreliable_estimate_runs_with_the_default_delay():
    rng = np.random.default_rng(3)
    far = (rng.standard_normal(32000) * 3000).astype(np.int16)
    near = (rng.standard_normal(32000) * 3000).astype(np.int16)  # no echo of far in it
    estimate = echocancel.estimate_delay(far, near, 16000)
    assert not estimate.reliable and estimate.reason and estimate.used_delay_ms == 100
    canceller = echocancel.Canceller(16000)
    canceller.process(far, near)
    assert canceller.last_delay_ms == 100


def test_whole_signal_arguments_are_checked():
    canceller = echocancel.Canceller(16000)
    signal = np.zeros(1600, dtype=np.int16)
    cases = [
        (dict(delay_ms="soon"), ValueError, "delay_ms must be an int or 'auto', got 'soon'"),
        (dict(delay_ms=1.5), TypeError, "delay_ms must be an int or 'auto', not float"),
        (dict(delay_ms=True), TypeError, "not bool"),
        (dict(delay_ms=70000), ValueError, "delay_ms must lie in -32768..32767, got 70000"),
        (dict(rate=4000), ValueError, "rate must lie in 8000..768000 Hz, got 4000"),
        (dict(rate=48000.0), TypeError, "rate must be an int \\(Hz\\) or None, not float"),
    ]
    for options, error, message in cases:
        with pytest.raises(error, match=message):
            canceller.process(signal, signal, **options)
    with pytest.raises(ValueError, match="far end is empty"):
        echocancel.estimate_delay([], signal, 16000)
    with pytest.raises(ValueError, match="near end must hold .* not uint8"):
        echocancel.estimate_delay(signal, signal.astype(np.uint8), 16000)
    assert len(canceller.process([], [], 100)) == 0


def test_process_file_gives_the_tools_output_and_summary(tmp_path):
    far, near = make_call(16000, 4.0, seed=11)
    far_path, near_path = raw_pair(tmp_path, far, near, lambda x: x)
    expected_out, expected_json = tmp_path / "expected.wav", tmp_path / "expected.json"
    tool("process", "--far", far_path, "--near", near_path, "-o", expected_out, "--raw-rate", 16000,
         "--delay", 40, "--json", expected_json, "-q")
    out = tmp_path / "-out.wav"  # a name that looks like an option
    summary = echocancel.process_file(far_path, near_path, out, delay_ms=40, raw_rate=16000, tag=1,
                                      channel=None)
    assert out.read_bytes() == expected_out.read_bytes()
    expected = json.loads(expected_json.read_text())
    for run in (summary, expected):
        del run["summary"]["wallSeconds"], run["summary"]["speed"], run["files"]
    assert summary == expected
    assert summary["delay"]["usedMs"] == 40 and summary["rates"]["processing"] == 16000


def test_process_file_reports_the_tools_failures(tmp_path):
    far, near = make_call(8000, 1.0)
    far_path, near_path = raw_pair(tmp_path, far, near, lambda x: x)
    out = tmp_path / "out.wav"
    with pytest.raises(echocancel.ToolError, match="missing.wav") as failure:
        echocancel.process_file(tmp_path / "missing.wav", near_path, out, raw_rate=8000)
    assert failure.value.exit_status == 3 and not failure.value.message.startswith("echocancel:")
    # A keyword the tool does not know is Python's own kind of mistake, named as Python names it.
    for keyword, message in [("loudness", "'loudness'$"), ("dleay_ms", "'dleay_ms'$"),
                             ("raw_rat", "'raw_rat'; did you mean 'raw_rate'\\?")]:
        with pytest.raises(TypeError, match="process_file\\(\\) got an unexpected keyword argument " + message):
            echocancel.process_file(far_path, near_path, out, raw_rate=8000, **{keyword: 3})
    with pytest.raises(echocancel.ToolError) as failure:
        echocancel.process_file(far_path, near_path, out, raw_rate=8000, delay_ms="soon")
    assert failure.value.exit_status == 2 and "soon" in failure.value.message
    with pytest.raises(echocancel.ToolError) as failure:
        echocancel.process_file(far_path, near_path, tmp_path / "no" / "such" / "out.wav", raw_rate=8000)
    assert failure.value.exit_status == 4
    assert not out.exists()
    with pytest.raises(TypeError, match="sets 'json' itself"):
        echocancel.process_file(far_path, near_path, out, json="x.json")
    with pytest.raises(ValueError, match="out must name a file"):
        echocancel.process_file(far_path, near_path, "-")
    with pytest.raises(TypeError, match="tag must be a str, an int or a path, not float"):
        echocancel.process_file(far_path, near_path, out, tag=1.0)


def test_python_dash_m_runs_the_tool_with_its_arguments():
    import sys
    for args in (["process", "--help"], ["process", "--far", "x.wav"]):
        expected = tool(*args, check=False)
        run = subprocess.run([sys.executable, "-m", "echocancel", *args], capture_output=True, text=True,
                             stdin=subprocess.DEVNULL)
        assert (run.returncode, run.stdout, run.stderr) == (expected.returncode, expected.stdout, expected.stderr)


def test_the_tool_is_found_beside_the_package_or_where_told(monkeypatch, tmp_path):
    monkeypatch.delenv("ECHOCANCEL_TOOL", raising=False)
    bundled = os.path.join(os.path.dirname(echocancel.__file__), "bin", "echocancel")
    assert echocancel.tool_path() == bundled
    monkeypatch.setenv("ECHOCANCEL_TOOL", str(tmp_path / "nothing"))
    with pytest.raises(FileNotFoundError, match="ECHOCANCEL_TOOL=.*nothing: not an executable file"):
        echocancel.tool_path()
