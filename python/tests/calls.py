"""Generated calls and the C++ interface's output for them, shared by the package's tests."""
import os
import subprocess

import numpy as np


def make_call(rate, seconds, seed=5):
    """A far end of noise bursts, its echo after 40 ms through a short room response, hiss, and near
    talk in the last second."""
    rng = np.random.default_rng(seed)
    n = int(rate * seconds)
    t = np.arange(n)
    rhythm = ((t % (rate * 13 // 20)) < rate * 2 // 5).astype(np.float64)
    far = np.convolve(rng.standard_normal(n), np.ones(4) / 4, mode="same") * 6000 * rhythm
    room = np.zeros(rate // 25 + 24)
    room[rate // 25] = 0.55
    room[rate // 25 + 7] = -0.2
    room[rate // 25 + 23] = 0.1
    echo = np.convolve(far, room)[:n]
    talk = rng.standard_normal(n) * 3000 * (t >= n - rate)
    near = echo + talk + rng.standard_normal(n) * 30
    return far.clip(-32768, 32767).astype(np.int16), near.clip(-32768, 32767).astype(np.int16)


def reference(tmp_path, rate, delay_ms, far, near):
    """Output and filter energy of the C++ interface, in a process of its own."""
    far_path, near_path, out_path = (tmp_path / name for name in ("far.raw", "near.raw", "out.raw"))
    far.astype("=i2").tofile(far_path)
    near.astype("=i2").tofile(near_path)
    printed = subprocess.run(
        [os.environ["ECHOCANCEL_REFERENCE"], str(rate), str(delay_ms), str(far_path), str(near_path), str(out_path)],
        check=True, capture_output=True, text=True).stdout.split()
    energy = np.array([int(printed[1])], dtype=np.uint32).view(np.float32)[0]
    return np.fromfile(out_path, dtype="=i2"), int(printed[0]), energy


def make_drifting_call(rate, seconds, ppm, seed=5):
    """make_call's far end heard on a microphone whose clock runs ppm fast: its echo 40 ms late at
    the start, later and later by ppm (linear interpolation between the far end's samples)."""
    rng = np.random.default_rng(seed)
    n = int(rate * seconds)
    t = np.arange(n)
    rhythm = ((t % (rate * 13 // 20)) < rate * 2 // 5).astype(np.float64)
    far = np.convolve(rng.standard_normal(n), np.ones(4) / 4, mode="same") * 6000 * rhythm
    heard = np.interp(t / (1.0 + ppm * 1e-6) - rate * 0.04, t, far, left=0.0)
    near = 0.55 * heard + rng.standard_normal(n) * 30
    return far.clip(-32768, 32767).astype(np.int16), near.clip(-32768, 32767).astype(np.int16)
