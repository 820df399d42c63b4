"""Slow, literal model of dpid_resize in NumPy float32.

Every value is a NumPy float32 scalar and every operation is written out one at
a time, in the order the downscaler performs it. The power is the C library's
powf, reached through ctypes. The model recomputes each cell's region average
on first use and remembers it (the average of a cell is the same deterministic
computation wherever it is needed), so it visits cells in the same order as a
sweep that recomputes them for every output pixel.
"""

import ctypes
import ctypes.util
import math

import numpy as np

f32 = np.float32
ZERO = f32(0.0)
ONE = f32(1.0)
EPS = f32(1.1920929e-07)
KERNEL = ((f32(1), f32(2), f32(1)), (f32(2), f32(4), f32(2)), (f32(1), f32(2), f32(1)))

_libm = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")
_libm.powf.restype = ctypes.c_float
_libm.powf.argtypes = [ctypes.c_float, ctypes.c_float]


def powf(x, y):
    return f32(_libm.powf(float(x), float(y)))


class ReferenceFailure(Exception):
    """A failure the downscaler reports as an internal failure."""


def f32_of_size(n):
    """Nearest float32 of a non-negative integer (ties to even), without double rounding."""
    n = int(n)
    if n < (1 << 24):
        return f32(n)
    shift = n.bit_length() - 24
    mant = n >> shift
    rem = n - (mant << shift)
    half = 1 << (shift - 1)
    if rem > half or (rem == half and mant & 1):
        mant += 1
    return f32(float(mant << shift))  # mant << shift has at most 25 significant bits


def saturate(v):
    """float32 -> unsigned 64-bit index: NaN and negatives give 0, huge values the maximum."""
    if math.isnan(v) or v <= 0:
        return 0
    if v >= f32(18446744073709551616.0):
        return (1 << 64) - 1
    return int(v)


def fmin(a, b):
    if math.isnan(a):
        return b
    if math.isnan(b):
        return a
    return b if b < a else a


def fmax(a, b):
    if math.isnan(a):
        return b
    if math.isnan(b):
        return a
    return b if b > a else a


def dpid_reference(x, h, w, l):
    with np.errstate(all="ignore"):
        return _dpid(np.asarray(x), int(h), int(w), f32(l))


def _dpid(x, h, w, l):
    if x.ndim == 2:
        grey = True
        H, W = x.shape
        C = 1
    elif x.ndim == 3:
        grey = False
        H, W, C = x.shape
    else:
        raise ReferenceFailure(f"incompatible shapes: rank {x.ndim}")
    nch = 1 if grey else 3
    out = np.zeros((h, w) if grey else (h, w, 3), dtype=np.float32)
    if h == 0 or w == 0:
        return out

    fH, fW = f32_of_size(H), f32_of_size(W)
    sy = fH / f32_of_size(h)
    sx = fW / f32_of_size(w)

    def footprint(q, p):
        y0 = f32_of_size(q) * sy
        y1 = sy + y0
        x0 = f32_of_size(p) * sx
        x1 = sx + x0
        rs = saturate(np.floor(y0))
        re = saturate(fmin(np.ceil(y1), fH))
        cs = saturate(np.floor(x0))
        ce = saturate(fmin(np.ceil(x1), fW))
        empty = not (rs < re) or not (cs < ce)
        return y0, y1, x0, x1, rs, re, cs, ce, empty

    def check(rs, re, cs, ce):
        for r in range(rs, re):
            if r >= H:
                raise ReferenceFailure(f"index out of bounds: row {r}")
        if ce - 1 >= W:
            raise ReferenceFailure(f"index out of bounds: column {ce - 1}")

    def value(r, c):
        if grey:
            return [x[r, c]]
        if C < 3:
            raise ReferenceFailure("index out of bounds: channel")
        return [x[r, c, 0], x[r, c, 1], x[r, c, 2]]

    def coverage(r, c, y0, y1, x0, x1):
        fy0 = fmin(ONE, ONE - fmax(ZERO, y0 - f32_of_size(r)))
        fy1 = fmin(ONE, ONE - fmax(ZERO, f32_of_size(r + 1) - y1))
        fx0 = fmin(ONE, ONE - fmax(ZERO, x0 - f32_of_size(c)))
        fx1 = fmin(ONE, ONE - fmax(ZERO, f32_of_size(c + 1) - x1))
        return ((fx1 * fx0) * fy0) * fy1

    averages = {}

    def average(q, p):
        if (q, p) in averages:
            return averages[(q, p)]
        y0, y1, x0, x1, rs, re, cs, ce, empty = footprint(q, p)
        if empty:
            a = [ZERO] * nch
        else:
            check(rs, re, cs, ce)
            s = [ZERO] * nch
            sw = ZERO
            for r in range(rs, re):
                for c in range(cs, ce):
                    v = value(r, c)
                    cov = coverage(r, c, y0, y1, x0, x1)
                    for k in range(nch):
                        s[k] = s[k] + v[k] * cov
                    sw = sw + cov
            inv = ONE / fmax(sw, EPS)
            a = [s[k] * inv for k in range(nch)]
        averages[(q, p)] = a
        return a

    for i in range(h):
        for j in range(w):
            g = [ZERO] * nch
            ksum = ZERO
            for a in (-1, 0, 1):
                for b in (-1, 0, 1):
                    ni = min(max(i + a, 0), h - 1)
                    nj = min(max(j + b, 0), w - 1)
                    avg = average(ni, nj)
                    kv = KERNEL[a + 1][b + 1]
                    for k in range(nch):
                        g[k] = g[k] + avg[k] * kv
                    ksum = ksum + kv
            inv = ONE / fmax(ksum, EPS)
            g = [g[k] * inv for k in range(nch)]

            t = [ZERO] * nch
            tw = ZERO
            y0, y1, x0, x1, rs, re, cs, ce, empty = footprint(i, j)
            if not empty:
                check(rs, re, cs, ce)
                for r in range(rs, re):
                    for c in range(cs, ce):
                        v = value(r, c)
                        cov = coverage(r, c, y0, y1, x0, x1)
                        if l == 0:
                            weight = cov
                        else:
                            if grey:
                                d = abs(g[0] - v[0])
                            else:
                                d0 = g[0] - v[0]
                                d1 = g[1] - v[1]
                                d2 = g[2] - v[2]
                                d = np.sqrt((d0 * d0 + d1 * d1) + d2 * d2)
                            weight = cov * powf(d, l)
                        for k in range(nch):
                            t[k] = t[k] + v[k] * weight
                        tw = tw + weight
            res = [t[k] / tw for k in range(nch)] if tw > 0 else g
            if grey:
                out[i, j] = res[0]
            else:
                out[i, j, :] = res
    return out
