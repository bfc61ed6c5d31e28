#!/usr/bin/env python3
"""Writes the seed scripts of fuzz/corpus (see interface_fuzz.cpp for the byte format)."""
import pathlib

INIT, PUT, PROCESS, ENERGY, VERSION, RECREATE = range(6)
ENERGY_NULL, STRETCH = 9, 11  # op % 6 as above, with bit 3 set
SILENCE, CONSTANT, SQUARE, MINIMUM, RAW, TONE, OTHER, NOISE = range(8)
DELAY_80, DELAY_10, DELAY_1100, DELAY_1090, DELAY_9, DELAY_1101, DELAY_0, DELAY_2000 = range(8)


def i16(v):
    return bytes([v & 0xFF, (v >> 8) & 0xFF])


def put(shape_bytes, tag=1, repeats=1, length=None):
    """shape, control, [length], [tag], shape parameters; tags other than 1, 0, 2 go as int16."""
    index = {1: 0, 0: 1, 2: 2}.get(tag, 3)
    control = (repeats - 1) << 4 | index << 2 | (0 if length is None else 3)
    out = bytes([PUT]) + shape_bytes[:1] + bytes([control])
    out += b"" if length is None else i16(length)
    out += b"" if index < 3 else i16(tag)
    return out + shape_bytes[1:]


def process(shape_bytes, delay=DELAY_80, in_place=False, length=None):
    """shape, control, delay index, [length], shape parameters."""
    control = (4 if in_place else 0) | (0 if length is None else 3)
    out = bytes([PROCESS]) + shape_bytes[:1] + bytes([control, delay])
    out += b"" if length is None else i16(length)
    return out + shape_bytes[1:]


def noise(seed, shift=2):
    return bytes([NOISE, seed & 0xFF, shift])


def seeds():
    s = {}
    call = bytes([INIT, 1])
    for i in range(60):
        call += put(noise(i)) + process(bytes([OTHER]))
    s["call_16k"] = call + bytes([ENERGY])

    hostile = bytes([INIT, 0])
    for i in range(60):
        hostile += put(bytes([SQUARE, 5]), tag=(0, 1, 2, -1)[i % 4]) + process(noise(i, 4), delay=DELAY_0 if i % 2 else DELAY_2000)
    s["square_delays_tags_8k"] = hostile + bytes([ENERGY])

    life = process(bytes([SILENCE])) + put(bytes([SILENCE])) + bytes([ENERGY])
    life += bytes([INIT, 3, INIT, 7, INIT, 2]) + i16(8001) + bytes([INIT, 2]) + i16(16000)
    life += bytes([VERSION]) + i16(17) + bytes([VERSION]) + i16(18) + bytes([VERSION]) + i16(-1) + bytes([VERSION]) + i16(100)
    for i in range(20):
        life += put(noise(i)) + process(noise(i + 50), delay=DELAY_9 if i % 3 == 0 else DELAY_1101)
    life += bytes([INIT, 0]) + put(noise(1), length=160) + process(noise(2), length=160)
    life += process(noise(3), length=79) + bytes([ENERGY_NULL, RECREATE, ENERGY])
    life += bytes([INIT, 0]) + process(bytes([0xFF])) + put(bytes([0xFF]))
    s["lifecycle"] = life

    bursts = bytes([INIT, 1])
    for i in range(30):
        bursts += put(noise(i), repeats=16 if i % 3 == 0 else 1) + process(noise(i + 7, 5))
        bursts += process(bytes([SILENCE]), delay=DELAY_1090)
    s["bursts_16k"] = bursts

    extremes = bytes([INIT, 0])
    for i in range(25):
        extremes += put(bytes([MINIMUM])) + process(bytes([CONSTANT]) + i16(-9000), in_place=True)
        extremes += put(bytes([TONE, 40, 200])) + process(bytes([TONE, 40, 3]))
        extremes += put(bytes([CONSTANT]) + i16(32767)) + process(bytes([MINIMUM]))
    s["extremes_8k"] = extremes

    # Long stretches of hostile scenarios, then single calls on the settled state.
    # 250 frames of a plain call at 16000 Hz (the step-size rule is then active), then seven short
    # hostile stretches; together the 320 frames a script may spend on stretches.
    long = bytes([INIT, 1, STRETCH, 6, 24])
    for scenario in (1, 3, 5, 7, 9, 10, 12):
        long += bytes([STRETCH, scenario, 0]) + put(noise(scenario)) + process(noise(scenario + 1, 3))
    long += bytes([ENERGY])
    s["stretches"] = long
    return s


if __name__ == "__main__":
    out = pathlib.Path(__file__).resolve().parent / "corpus"
    out.mkdir(exist_ok=True)
    for name, data in seeds().items():
        (out / name).write_bytes(data)
        print(f"{name}: {len(data)} bytes")
