#!/usr/bin/env python3
"""Writes the seeds of fuzz/tool_corpus (see tool_input_fuzz.cpp for how an input is read).

    fuzz/make_tool_seeds.py build/echocancel

The tool itself writes the seeds in each container it can write and a short run's JSON; the
hostile variants (a truncated header, NaN samples, a 0 Hz rate, raw audio) are made here.
"""
import math
import pathlib
import struct
import subprocess
import sys
import tempfile

RATE = 8000


def riff(rate, data, fmt=1, bits=16, channels=1, declared=None):
    size = len(data) if declared is None else declared
    block = channels * bits // 8
    header = b"RIFF" + struct.pack("<I", 36 + size) + b"WAVEfmt "
    header += struct.pack("<IHHIIHH", 16, fmt, channels, rate, rate * block, block, bits)
    return header + b"data" + struct.pack("<I", size) + data


def tone(n, scale=8000.0):
    return [scale * math.sin(0.07 * i) * math.exp(-i / 900.0) for i in range(n)]


def pcm16(values):
    return b"".join(struct.pack("<h", int(v)) for v in values)


def main():
    tool = sys.argv[1]
    out = pathlib.Path(__file__).resolve().parent / "tool_corpus"
    out.mkdir(exist_ok=True)
    n = RATE * 3 // 10  # 0.3 s: enough for a few frames and a report with every plot
    seeds = {
        "mono_8k.wav": riff(RATE, pcm16(tone(n))),
        "stereo_48k.wav": riff(48000, pcm16([v for x in tone(n) for v in (x, -x)]), channels=2),
        "float_nan_inf.wav": riff(RATE, b"".join(
            struct.pack("<f", math.nan if i % 50 == 0 else (math.inf if i % 77 == 0 else x / 32768.0))
            for i, x in enumerate(tone(n))), fmt=3, bits=32),
        "truncated.wav": riff(RATE, pcm16(tone(n)), declared=4 * n),
        "rate_zero.wav": riff(0, pcm16(tone(n // 4))),
        "rate_max.wav": riff(0x7FFFFFFF, pcm16(tone(n // 4))),
        # Raw: top bit set, then format (s16), channels (1), rate index (16000).
        "raw_s16_16k": bytes([0x80, 2, 0, 2]) + pcm16(tone(n)),
        "raw_f32_stereo_48k": bytes([0x81, 5, 1, 5]) + b"".join(struct.pack("<f", x / 32768.0) for x in tone(n)),
        # Manifests start with '#': a header, quotes, CRLF, rows that meet in one file; then bad rows.
        "manifest.csv": b'# a manifest: header, quotes, a BOM-less CRLF row, a delay\r\nFar,Near,Output,Delay\r\n'
                        b'"a, far.wav","say ""hi"".wav",out/a.wav,120\r\nb_far.wav , b_near.wav ,out/a.wav\n'
                        b'c.wav,c.wav,manifest.csv,auto\nd.wav,e.wav,batch.json,\n',
        "manifest_bad_rows.csv": b'#\n"a.wav,b.wav,c.wav\n"a"x.wav,b.wav,c.wav\n-,b.wav,c.wav\na.wav,,c.wav\n'
                                 b'a.wav,b.wav,c.wav,12ms\na.wav,b.wav,c.wav,99999999999\na.wav,b.wav\n,,,,,\n'
                                 b'\xef\xbb\xbf\xff\xfe,\xc3\x28,x\n',
    }
    for name, data in seeds.items():
        (out / name).write_bytes(data)

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        far, near = tmp / "far.wav", tmp / "near.wav"
        far.write_bytes(riff(RATE, pcm16(tone(n))))
        near.write_bytes(riff(RATE, pcm16([0.3 * x for x in tone(n)])))
        common = [tool, "process", "-q", "--far", str(far), "--near", str(near), "--delay", "20"]
        subprocess.run(common + ["-o", str(tmp / "out.wav"), "--json", str(out / "run.json")], check=True)
        for kind in ("flac", "aiff", "au"):
            subprocess.run(common + ["-o", str(out / ("written." + kind))], check=True)
    # A FLAC cut in the middle: the header declares more than the stream holds.
    flac = (out / "written.flac").read_bytes()
    (out / "truncated.flac").write_bytes(flac[: len(flac) * 2 // 3])


if __name__ == "__main__":
    main()
