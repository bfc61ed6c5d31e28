"""Streaming with delay_ms="track": the live hosts' adapter tracks the delay, measures the clocks'
drift on it and resamples the far end, on calls generated across two devices (tests/live)."""
import os
import subprocess

import numpy as np
import pytest

import echocancel


def two_device_call(tmp_path, rate, ppm, seconds):
    """The live drift test's call: the far end, and the microphone on a clock ppm fast."""
    folder = tmp_path / f"{rate}_{ppm}"
    folder.mkdir()
    subprocess.run([os.environ["ECHOCANCEL_TWO_DEVICE_CALL"], str(rate), str(ppm), str(seconds), str(folder)],
                   check=True, timeout=60)
    return np.fromfile(folder / "far.raw", dtype="=i2"), np.fromfile(folder / "near.raw", dtype="=i2")


def stream(rate, ppm, far, near, delay_ms):
    """Blocks of 512 microphone samples, the far end put at its own clock's pace two frames ahead;
    the ERLE over the frames holding echo in the call's second half, and the canceller."""
    canceller = echocancel.Canceller(rate)
    block, pushed, out = 512, 0, []
    for start in range(0, len(near) - block + 1, block):
        due = min(len(far), int((start + block) / (1 + ppm * 1e-6)) + 2 * canceller.frame_length)
        if due > pushed:
            canceller.put_far(far[pushed:due])
            pushed = due
        out.append(canceller.process_near(near[start:start + block], delay_ms))
    out = np.concatenate(out)[canceller.latency_samples:].astype(np.float64)
    length = canceller.frame_length
    frames = len(out) // length
    near_energy = (near[:frames * length].astype(np.float64).reshape(frames, length) ** 2).sum(axis=1)
    out_energy = (out[:frames * length].reshape(frames, length) ** 2).sum(axis=1)
    judged = (near_energy > 100 * 900 * length) & (np.arange(frames) >= frames // 2)
    return 10 * np.log10(near_energy[judged].sum() / max(out_energy[judged].sum(), 1.0)), canceller


@pytest.mark.parametrize("rate, ppm", [(16000, 200), (8000, -200)])
def test_a_call_across_two_devices_is_cancelled_as_on_one_clock(tmp_path, rate, ppm):
    # Four minutes: the drift within max(2 ppm, 3 %) and the second half within 1.5 dB of the same
    # call on one clock, which measures no drift; a fixed delay loses the echo at -200 ppm.
    far, near = two_device_call(tmp_path, rate, ppm, 240)
    twin_far, twin_near = two_device_call(tmp_path, rate, 0, 240)
    erle, tracked = stream(rate, ppm, far, near, "track")
    twin_erle, twin = stream(rate, 0, twin_far, twin_near, "track")
    assert tracked.drift_ppm == pytest.approx(ppm, abs=max(2.0, 0.03 * abs(ppm)))
    assert twin.drift_ppm == 0.0
    assert erle >= twin_erle - 1.5
    assert 100 <= tracked.last_delay_ms <= 140 and twin.last_delay_ms in (118, 119, 120)
    fixed_erle, fixed = stream(rate, ppm, far, near, 120)
    assert fixed.drift_ppm is None
    if ppm < 0:
        assert fixed_erle < twin_erle - 10


def test_tracking_is_chosen_per_stream():
    far = np.random.default_rng(3).integers(-3000, 3000, 16000).astype(np.int16)
    near = far // 4
    canceller = echocancel.Canceller(16000)
    assert canceller.drift_ppm is None
    with pytest.raises(TypeError, match="delay_ms must be an int, not str"):
        canceller.process_near(near[:160], "auto")
    # The far end queued before the first tracked block goes with it.
    canceller.put_far(far[:1000])
    assert len(canceller.process_near(near[:500], "track")) == 500
    assert canceller.drift_ppm == 0.0 and canceller.last_delay_ms == 100
    assert canceller.far_queued == 1000 - 480 and canceller.latency_samples == 159
    with pytest.raises(echocancel.FarQueueFullError):
        canceller.put_far(np.zeros(canceller.far_queue_limit, dtype=np.int16))
    # An int holds a delay, "track" follows the tracker again; process() waits for reset().
    canceller.process_near(near[500:820], 60)
    assert canceller.last_delay_ms == 60
    with pytest.warns(echocancel.DelayLimitedWarning):
        canceller.process_near(near[820:980], 5000)
    canceller.process_near(near[980:1140], "track")
    assert canceller.last_delay_ms == 100
    with pytest.raises(RuntimeError, match="delay_ms='track'"):
        canceller.process(far, near)
    # flush gives back what is held, and the next stream starts on a frame boundary, still tracked.
    rest = canceller.flush()
    assert len(rest) == 159 and canceller.latency_samples == 0 and canceller.far_queued == 0
    assert len(canceller.process_near(near[:320], "track")) == 320 and canceller.latency_samples == 0
    assert canceller.filter_energy > 0
    # After blocks at a fixed delay tracking needs a fresh canceller.
    canceller.reset()
    assert canceller.drift_ppm is None
    canceller.process_near(near[:160], 60)
    with pytest.raises(ValueError, match="reset"):
        canceller.process_near(near[160:320], "track")
    canceller.reset()
    canceller.process_near(near[:160], "track")
    assert canceller.drift_ppm == 0.0
    canceller.close()
