"""The Python module against the C++ interface: same samples and filter energy, errors as ValueError."""
import os
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import echocancel
from calls import make_call, reference


@pytest.mark.parametrize("rate, delay_ms, near_extra, far_cut", [
    (8000, 60, 0, 0),
    (16000, 60, 37, 0),      # a last partial frame
    (16000, 120, 0, 4321),   # a far end that ends early
    (16000, 1200, 0, 0),     # delay limited on every frame
])
def test_process_gives_the_cxx_interface_output(tmp_path, rate, delay_ms, near_extra, far_cut):
    far, near = make_call(rate, 5.0)
    near = np.concatenate([near, near[:near_extra]])
    far = far[:len(far) - far_cut]
    expected, code, energy = reference(tmp_path, rate, delay_ms, far, near)

    canceller = echocancel.Canceller(rate)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = canceller.process(far, near, delay_ms)
    assert out.dtype == np.int16 and len(out) == len(near)
    assert out.tobytes() == expected.tobytes()
    assert np.float32(canceller.filter_energy).tobytes() == energy.tobytes()
    assert [w.category for w in caught] == ([echocancel.DelayLimitedWarning] if code == -2 else [])
    assert not np.array_equal(out, near)  # the canceller acted, it did not just pass through


def test_frame_calls_and_interleaved_cancellers_give_the_same_output(tmp_path):
    # Two cancellers driven alternately in one process must each give what a process of its own
    # gives: the comfort noise's uniform source must not run on from one into the other.
    rate = 16000
    far_a, near_a = make_call(rate, 4.0, seed=1)
    far_b, near_b = make_call(rate, 4.0, seed=2)
    expected_a = reference(tmp_path, rate, 80, far_a, near_a)[0]
    expected_b = reference(tmp_path, rate, 80, far_b, near_b)[0]

    a, b = echocancel.Canceller(rate), echocancel.Canceller(rate)
    assert a.frame_length == 160
    out_a, out_b = [], []
    for start in range(0, len(near_a), a.frame_length):
        frame = slice(start, start + a.frame_length)
        a.put_far(far_a[frame], tag=1)
        out_a.append(a.process_near(near_a[frame], 80))
        b.put_far(far_b[frame])
        out_b.append(b.process_near(near_b[frame], delay_ms=80))
    assert np.concatenate(out_a).tobytes() == expected_a.tobytes()
    assert np.concatenate(out_b).tobytes() == expected_b.tobytes()
    # And a third canceller afterwards, on the same Python thread, still starts afresh.
    far_c, near_c = make_call(rate, 4.0, seed=1)
    assert echocancel.Canceller(rate).process(far_c, near_c, 80).tobytes() == expected_a.tobytes()


def test_float_samples_are_scaled_rounded_and_saturated():
    canceller = echocancel.Canceller(8000)  # start-up passes near-end frames through unchanged
    ints = np.arange(-32768, 32768, 820, dtype=np.int16)[:80]
    assert np.array_equal(canceller.process_near(ints.astype(">i2"), 100), ints)
    assert np.array_equal(canceller.process_near(np.repeat(ints, 2)[::2], 100), ints)
    for dtype in (np.float32, np.float64, ">f8", ">f4"):
        out = canceller.process_near((ints / 32768.0).astype(dtype), 100)
        assert out.dtype == np.dtype(dtype).newbyteorder("=")
        assert np.array_equal((out * 32768).astype(np.int16), ints)
    edge = np.zeros(80)
    edge[:8] = [1.0, 1.5, -1.0, -2.0, np.nan, 0.5 / 32768, 1.5 / 32768, -0.6 / 32768]
    expected = [32767, 32767, -32768, -32768, 0, 0, 2, -1]
    assert list((canceller.process_near(edge, 100)[:8] * 32768).astype(int)) == expected


def test_int32_and_list_samples():
    canceller = echocancel.Canceller(8000)  # still passing frames through
    ints = np.arange(-32768, 32768, 820, dtype=np.int16)[:80]
    # 32-bit PCM: the upper 16 bits, rounded through single precision as a 32-bit file is read.
    wide = ints.astype(np.int32) * 65536
    wide[:4] = [0x7FFFFFFF, 32767 * 65536 + 32767, 5 * 65536 + 32768, -0x80000000]
    for dtype in ("=i4", ">i4"):
        out = canceller.process_near(wide.astype(dtype), 100)
        assert out.dtype == np.int32
        assert list(out[:4] // 65536) == [32767, 32767, 6, -32768]
        assert np.array_equal(out[4:] // 65536, ints[4:])
    for as_ints in (ints.tolist(), np.array(ints.tolist()), np.array(ints.tolist(), dtype=">i8")):
        out = canceller.process_near(as_ints, 100)
        assert out.dtype == np.int16 and np.array_equal(out, ints)
    out = canceller.process_near((ints / 32768.0).tolist(), 100)
    assert out.dtype == np.float64 and np.array_equal((out * 32768).astype(np.int16), ints)


def test_invalid_arguments_raise_value_error():
    for rate in (0, 11025, 44100, -8000, 1 << 40):
        with pytest.raises(ValueError, match="8000 or 16000"):
            echocancel.Canceller(rate)
    canceller = echocancel.Canceller(8000)
    frame = np.zeros(80, dtype=np.int16)
    bad_frames = [
        (np.zeros((2, 80), dtype=np.int16), "one-dimensional"),
        (np.zeros(80, dtype=np.float16), "not float16"),
        (np.zeros(80, dtype=np.uint16), "not uint16"),
        (np.zeros(80, dtype=bool), "not bool"),
        ([0] * 79 + [40000], "holds 40000 at index 79; integer samples must lie in -32768..32767"),
        (np.array([0] * 79 + [-40000]), "holds -40000 at index 79; integer samples must lie in -32768..32767"),
        ([[0] * 80], "one-dimensional"),
    ]
    for bad, message in bad_frames:
        with pytest.raises(ValueError, match="^far end .*" + message):
            canceller.put_far(bad)
        with pytest.raises(ValueError, match="^near end .*" + message):
            canceller.process_near(bad, 100)
    # Wrong types name what was expected, not pybind11's list of signatures.
    for call, message in [
        (lambda: canceller.put_far("0" * 80), "far end must be a numpy array or a list of samples, not str"),
        (lambda: canceller.process_near(None, 100), "near end must be a numpy array or a list of samples, not NoneType"),
        (lambda: canceller.process_near(frame, "100"), "delay_ms must be an int, not str"),
        (lambda: canceller.process_near(frame, 100.0), "delay_ms must be an int, not float"),
        (lambda: canceller.put_far(frame, tag=True), "tag must be an int, not bool"),
        (lambda: echocancel.Canceller("16000"), "rate must be an int, not str"),
        (lambda: echocancel.estimate_delay(frame, frame, None), "rate must be an int \\(Hz\\), not NoneType"),
    ]:
        with pytest.raises(TypeError, match="^" + message + "$"):
            call()
    for tag in (-32769, 32768):
        with pytest.raises(ValueError, match="tag"):
            canceller.put_far(frame, tag=tag)
    for delay in (40000, 1 << 70):
        with pytest.raises(ValueError, match="delay_ms"):
            canceller.process_near(frame, delay)
    with pytest.raises(ValueError, match="near end must hold .* not uint8"):
        canceller.process(frame, frame.astype(np.uint8), 100)
    with pytest.warns(echocancel.DelayLimitedWarning):
        assert np.array_equal(canceller.process_near(frame + 7, 5), frame + 7)


def test_blocks_of_any_length_give_as_many_samples_back():
    # Lengths past 16 bits too: the canceller is fed frames, never the block's length.
    canceller = echocancel.Canceller(8000)
    for length in (79, 0, 1, 65536 + 80, 160, 81):
        assert len(canceller.process_near(np.zeros(length, dtype=np.int16), 100)) == length
        if length > canceller.far_queue_limit:
            with pytest.raises(echocancel.FarQueueFullError):
                canceller.put_far(np.zeros(length))
        else:
            canceller.put_far(np.zeros(length))
    assert canceller.latency_samples == 79
    canceller.reset()
    assert canceller.latency_samples == 0


def test_far_end_fed_without_microphone_frames_is_bounded():
    # A block that would pass the limit is refused whole; what was queued stays as it was, and
    # microphone frames make room again.
    canceller = echocancel.Canceller(16000)
    limit = canceller.far_queue_limit
    assert limit == 32768
    canceller.put_far(np.zeros(limit - 100, dtype=np.int16))
    assert canceller.far_queued == limit - 100
    with pytest.raises(echocancel.FarQueueFullError, match=f"{limit - 100} samples wait .* pass the {limit}"):
        canceller.put_far(np.zeros(101, dtype=np.int16))
    assert issubclass(echocancel.FarQueueFullError, BufferError)
    assert canceller.far_queued == limit - 100
    canceller.put_far([0] * 100)
    with pytest.raises(BufferError):
        canceller.put_far([0])
    canceller.process_near(np.zeros(1600, dtype=np.int16), 100)
    assert canceller.far_queued == limit - 1600
    canceller.put_far(np.zeros(1600, dtype=np.int16))
    # Refusals leave no trace in the output: the same frames as a canceller fed only what was queued.
    far, near = make_call(16000, 2.0, seed=4)
    a, b = echocancel.Canceller(16000), echocancel.Canceller(16000)
    a.put_far(far)
    b.put_far(far)
    with pytest.raises(echocancel.FarQueueFullError):
        a.put_far(np.zeros(limit, dtype=np.int16))
    assert a.process_near(near, 60).tobytes() == b.process_near(near, 60).tobytes()


def test_flush_ends_the_stream():
    canceller = echocancel.Canceller(8000)
    assert len(canceller.flush()) == 0  # nothing streamed
    far, near = make_call(8000, 1.0, seed=6)
    # Whole frames: nothing held back.
    canceller.put_far(far[:800])
    out = canceller.process_near(near[:800].astype(np.float32) / 32768, 60)
    rest = canceller.flush()
    assert (len(rest), rest.dtype) == (0, np.float32)
    # A part-frame: latency_samples come back, in the last block's type, and the next stream starts
    # on a frame boundary again.
    canceller.put_far(far[800:1003])
    canceller.process_near(near[800:1003].astype(np.int32) * 65536, 60)
    assert canceller.latency_samples == 79
    rest = canceller.flush()
    assert (len(rest), rest.dtype, canceller.latency_samples) == (79, np.int32, 0)
    canceller.put_far(far[1003:1083])
    assert len(canceller.process_near(near[1003:1083], 60)) == 80 and canceller.latency_samples == 0
    assert len(out) == 800
    # Fewer samples than the latency in all: the zeros still owed come first.
    short = echocancel.Canceller(8000)
    assert not short.process_near(near[:30], 60).any()
    rest = short.flush()
    assert len(rest) == 79 and not rest[:49].any()


def test_a_canceller_never_initialised_or_closed_raises():
    frame = np.zeros(80, dtype=np.int16)
    blank = echocancel.Canceller.__new__(echocancel.Canceller)
    calls = [
        lambda c: c.filter_energy, lambda c: c.version, lambda c: c.rate, lambda c: c.frame_length,
        lambda c: c.put_far(frame), lambda c: c.process_near(frame, 100),
        lambda c: c.process(frame, frame, 100), lambda c: c.reset(), lambda c: c.__enter__(),
    ]
    for call in calls + [lambda c: c.close(), repr]:
        with pytest.raises(RuntimeError, match="never initialised"):
            call(blank)
    with pytest.raises(TypeError, match="expected an echocancel.Canceller, got int"):
        echocancel.Canceller.reset(5)

    with echocancel.Canceller(8000) as canceller:
        assert not canceller.closed
    assert canceller.closed and repr(canceller) == "<echocancel.Canceller rate=8000 closed>"
    canceller.close()  # closing twice is harmless
    for call in calls[:2] + calls[4:]:
        with pytest.raises(RuntimeError, match="closed"):
            call(canceller)


def test_reset_starts_afresh(tmp_path):
    rate = 8000
    far, near = make_call(rate, 3.0, seed=3)
    canceller = echocancel.Canceller(rate)
    first = canceller.process(far, near, 60)
    canceller.reset()
    assert np.float32(canceller.filter_energy) == np.float32(0.01)
    assert canceller.process(far, near, 60).tobytes() == first.tobytes()
    assert first.tobytes() == reference(tmp_path, rate, 60, far, near)[0].tobytes()


def test_the_gil_is_released_while_audio_is_processed():
    # Another thread counts, giving the GIL up after each step. With a switch interval far above the
    # call's length the calling thread, once it holds the GIL, keeps it unless the call lets go of it:
    # a call that held it would leave the count where it was.
    rate = 16000
    far, near = make_call(rate, 30.0, seed=4)
    canceller = echocancel.Canceller(rate)
    started, stop = threading.Event(), threading.Event()
    progress = [0]

    def count():
        started.set()
        while not stop.is_set():
            progress[0] += 1
            time.sleep(0)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(5.0)
    counter = threading.Thread(target=count)
    try:
        counter.start()
        started.wait()
        before = progress[0]
        canceller.process(far, near, 60)
        during = progress[0] - before
    finally:
        stop.set()
        counter.join()
        sys.setswitchinterval(interval)
    assert during > 100


@pytest.mark.parametrize("read", [
    lambda c: c.filter_energy, lambda c: c.version, lambda c: c.last_delay_ms, lambda c: c.closed, repr,
], ids=["filter_energy", "version", "last_delay_ms", "closed", "repr"])
def test_a_read_waiting_for_a_busy_canceller_lets_other_threads_run(read):
    # One thread runs a long process() on the canceller; the main thread reads from it and has to
    # wait for the call to end. A third thread counts meanwhile: a read that waited with the GIL held
    # would stop it for the rest of the call.
    rate = 16000
    far, near = make_call(rate, 60.0, seed=5)
    canceller = echocancel.Canceller(rate)
    stop = threading.Event()
    progress = [0]

    def count():
        while not stop.is_set():
            progress[0] += 1
            time.sleep(0)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(5.0)
    worker = threading.Thread(target=lambda: canceller.process(far, near, 60))
    counter = threading.Thread(target=count)
    try:
        worker.start()
        time.sleep(0.05)
        counter.start()
        busy = worker.is_alive()
        before = progress[0]
        read(canceller)
        during = progress[0] - before
    finally:
        worker.join()
        stop.set()
        counter.join()
        sys.setswitchinterval(interval)
    assert busy, "the call ended before the read: make the call longer"
    assert during > 100
    assert canceller.last_delay_ms == 60


def test_a_second_init_raises_and_changes_nothing():
    canceller = echocancel.Canceller(16000)
    with pytest.raises(RuntimeError, match=r"initialised already \(16000 Hz\); create a new"):
        canceller.__init__(8000)
    assert canceller.rate == 16000 and canceller.frame_length == 160
    assert canceller.process_near(np.zeros(160, dtype=np.int16), 60).size == 160
    # __new__ then __init__ and a subclass calling the base's __init__ still make a canceller.
    blank = echocancel.Canceller.__new__(echocancel.Canceller)
    blank.__init__(8000)

    class Sub(echocancel.Canceller):
        def __init__(self):
            super().__init__(8000)

    assert blank.rate == Sub().rate == 8000


def test_version_and_filter_energy_after_creation():
    canceller = echocancel.Canceller(16000)
    assert canceller.version == "AEC FLOAT PC 0.3.6"
    assert np.float32(canceller.filter_energy) == np.float32(0.01)
    assert canceller.rate == 16000
    assert echocancel.__version__ == "0.3.6"


def test_the_package_documentation_examples_run():
    import doctest
    assert doctest.testmod(echocancel).failed == 0
    assert "estimate_delay" in echocancel.__doc__ and echocancel.Canceller.__doc__.startswith("Canceller(rate)")
