#!/usr/bin/env python3
"""Prints the rows of the fast paths' tables (python3-mpmath): src/dsp/portable_log_table.inc and
src/dsp/portable_sine_table.inc hold them, and the pi/2 words of portable_sine_four.h.

Every constant is an exact double or a double-double rounded from 200-bit values, so the error
bounds in the C++ code rest on these being within 2^-106 of the exact value.
"""
import mpmath

mpmath.mp.prec = 200


def dd(v):
    hi = float(v)
    lo = float(v - mpmath.mpf(hi))
    return hi, lo


def rounded(v, bits_after_point):
    return float(mpmath.nint(v * 2**bits_after_point) / 2**bits_after_point)


print("// ---- log table: index i = top 7 mantissa bits; c, -ln(c) ----")
worst_r = 0.0
for i in range(128):
    if i < 64:
        lo_m, hi_m = 1 + mpmath.mpf(i) / 128, 1 + mpmath.mpf(i + 1) / 128
    else:
        lo_m, hi_m = mpmath.mpf(i) / 256 + mpmath.mpf(1) / 2, mpmath.mpf(i + 1) / 256 + mpmath.mpf(1) / 2
    if i in (0, 127):
        c = 1.0
    else:
        c = rounded(2 / (lo_m + hi_m), 20)
    worst_r = max(worst_r, abs(float(lo_m * c - 1)), abs(float(hi_m * c - 1)))
    h, l = dd(-mpmath.log(mpmath.mpf(c)))
    print(f"    {{{c.hex()}, {{{h.hex()}, {l.hex()}}}}},")
print(f"// largest |m c - 1| = 2^{float(mpmath.log(worst_r, 2)):.3f}")

print("// ---- sine table: sin(j/64), cos(j/64) ----")
for j in range(52):
    a = mpmath.mpf(j) / 64
    sh, sl = dd(mpmath.sin(a))
    ch, cl = dd(mpmath.cos(a))
    print(f"    {{{{{sh.hex()}, {sl.hex()}}}, {{{ch.hex()}, {cl.hex()}}}}},")

print("// ---- pi/2 in three 50-bit words ----")
half_pi = mpmath.pi / 2
c1 = rounded(half_pi, 49)
c2 = rounded(half_pi - c1, 99)
c3 = rounded(half_pi - c1 - c2, 149)
rest = half_pi - c1 - c2 - c3
print(f"    {c1.hex()}, {c2.hex()}, {c3.hex()}  // remainder 2^{float(mpmath.log(abs(rest), 2)):.1f}")
