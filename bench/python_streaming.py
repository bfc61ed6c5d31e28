"""Cost per 10 ms frame of the Python package's streaming calls against the C++ loop they wrap.

    PYTHONPATH=build/python/package python3 bench/python_streaming.py [--seconds S] [--rounds N]

On the same call (noise bursts through a room after 40 ms, near talk at the end, 16000 and 8000 Hz):
- C++: Canceller.process on whole arrays, whose frame loop (PutFarEnd, ProcessNearEnd) runs in C++
  with the GIL released, as a C++ host runs it;
- Python streaming: one put_far and one process_near call per frame from a Python loop, with numpy
  int16 frames (float32 frames as a second row);
- the same streaming calls with four threads at once, one canceller each, against one thread, in
  10 ms frames and in 512-sample blocks (a sound device's), as frames per second in all, and the
  same for whole arrays, which shows what four threads of C++ get on the machine at the time.
Rounds of all cases are interleaved and each figure is the median. It prints figures and never
fails on them; the target is streaming at most 1.5x the C++ cost per frame.
"""
import argparse
import statistics
import sys
import threading
import time

import numpy as np

import echocancel


def make_call(rate, seconds, seed=5):
    rng = np.random.default_rng(seed)
    n = int(rate * seconds)
    t = np.arange(n)
    rhythm = ((t % (rate * 13 // 20)) < rate * 2 // 5).astype(np.float64)
    far = np.convolve(rng.standard_normal(n), np.ones(4) / 4, mode="same") * 6000 * rhythm
    room = np.zeros(rate // 25 + 24)
    room[rate // 25], room[rate // 25 + 7], room[rate // 25 + 23] = 0.55, -0.2, 0.1
    echo = np.convolve(far, room)[:n]
    near = echo + rng.standard_normal(n) * 3000 * (t >= n - rate) + rng.standard_normal(n) * 30
    return far.clip(-32768, 32767).astype(np.int16), near.clip(-32768, 32767).astype(np.int16)


def whole(rate, far, near):
    canceller = echocancel.Canceller(rate)
    start = time.perf_counter()
    canceller.process(far, near, delay_ms=40)
    return time.perf_counter() - start


def streaming(rate, far, near, block=None):
    canceller = echocancel.Canceller(rate)
    n = block or canceller.frame_length
    far_frames = [far[i:i + n] for i in range(0, len(near) - n + 1, n)]
    near_frames = [near[i:i + n] for i in range(0, len(near) - n + 1, n)]
    put, process = canceller.put_far, canceller.process_near
    start = time.perf_counter()
    for f, m in zip(far_frames, near_frames):
        put(f)
        process(m, 40)
    return time.perf_counter() - start


def threaded(rate, far, near, count, run=None):
    """Wall time of count threads, each streaming the call through its own canceller (or running
    run)."""
    run = run or streaming
    barrier = threading.Barrier(count + 1)
    times = []

    def body():
        barrier.wait()
        times.append(run(rate, far, near))

    threads = [threading.Thread(target=body) for _ in range(count)]
    for t in threads:
        t.start()
    start = time.perf_counter()
    barrier.wait()
    for t in threads:
        t.join()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=30.0, help="length of the call (default 30 s)")
    parser.add_argument("--rounds", type=int, default=7, help="rounds of every case (default 7)")
    options = parser.parse_args()

    calls = {rate: make_call(rate, options.seconds) for rate in (16000, 8000)}
    cases = []
    for rate, (far, near) in calls.items():
        cases += [(rate, "C++ loop (whole arrays)", lambda r=rate, f=far, m=near: whole(r, f, m)),
                  (rate, "Python streaming, int16", lambda r=rate, f=far, m=near: streaming(r, f, m)),
                  (rate, "Python streaming, float32",
                   lambda r=rate, f=far, m=near: streaming(r, (f / 32768).astype(np.float32),
                                                           (m / 32768).astype(np.float32)))]
    far16, near16 = calls[16000]
    blocks = lambda r, f, m: streaming(r, f, m, 512)
    cases += [(16000, "1 thread streaming", lambda: threaded(16000, far16, near16, 1)),
              (16000, "4 threads streaming", lambda: threaded(16000, far16, near16, 4)),
              (16000, "1 thread 512-sample blocks", lambda: threaded(16000, far16, near16, 1, blocks)),
              (16000, "4 threads 512-sample blocks", lambda: threaded(16000, far16, near16, 4, blocks)),
              (16000, "1 thread whole arrays", lambda: threaded(16000, far16, near16, 1, whole)),
              (16000, "4 threads whole arrays", lambda: threaded(16000, far16, near16, 4, whole))]
    samples = {(rate, name): [] for rate, name, _ in cases}
    for _ in range(options.rounds):
        for rate, name, run in cases:
            samples[(rate, name)].append(run())

    print(f"echocancel {echocancel.__version__}, Python {sys.version.split()[0]}, numpy {np.__version__}; "
          f"{options.seconds:g} s calls, median of {options.rounds} rounds")
    print(f"{'rate':>6}  {'case':<28} {'us/frame':>9} {'vs C++':>7}")
    for rate in (16000, 8000):
        frames = int(options.seconds * 100)
        base = statistics.median(samples[(rate, "C++ loop (whole arrays)")]) / frames * 1e6
        for name in ("C++ loop (whole arrays)", "Python streaming, int16", "Python streaming, float32"):
            us = statistics.median(samples[(rate, name)]) / frames * 1e6
            print(f"{rate:>6}  {name:<28} {us:9.2f} {us / base:6.2f}x")
    frames = int(options.seconds * 100)
    for name, what in (("streaming", "10 ms frames"), ("512-sample blocks", "512-sample blocks")):
        one = statistics.median(samples[(16000, f"1 thread {name}")])
        four = statistics.median(samples[(16000, f"4 threads {name}")])
        print(f"16000 Hz streaming {what}, each thread its own Canceller: 1 thread {frames / one:,.0f} frames/s, "
              f"4 threads {4 * frames / four:,.0f} frames/s in all ({4 * one / four:.2f}x one thread)")
    one = statistics.median(samples[(16000, "1 thread whole arrays")])
    four = statistics.median(samples[(16000, "4 threads whole arrays")])
    print(f"16000 Hz whole arrays on 4 threads: {four:.3f} s for 4 calls against {one:.3f} s for 1 "
          f"({4 * one / four:.2f}x; what the machine gives four threads of C++ now)")
    ratio = (statistics.median(samples[(16000, "Python streaming, int16")])
             / statistics.median(samples[(16000, "C++ loop (whole arrays)")]))
    print(f"target: streaming at most 1.5x the C++ cost per frame at 16000 Hz: {ratio:.2f}x, "
          f"{'met' if ratio <= 1.5 else 'NOT met'}")


if __name__ == "__main__":
    main()
