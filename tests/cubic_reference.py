"""Slow, literal model of cubic_resize in NumPy float32.

Every float operation is one float32 operation, in the order the algorithm
states it, so results can be compared with the extension bit for bit. The only
vectorisation is across independent output elements (a whole line of a pass at
once); each element's sum still takes its taps one at a time, in order.
"""

import numpy as np

F = np.float32
REM_BY_ZERO = "attempt to calculate the remainder with a divisor of zero"


class ModelFailure(Exception):
    """What the extension reports as an internal failure."""


def int_to_f32(n):
    """Nearest float32 to the integer n (ties to even), without double rounding."""
    n = int(n)
    if n == 0:
        return F(0.0)
    sign, m = (-1, -n) if n < 0 else (1, n)
    shift = m.bit_length() - 24
    if shift > 0:
        q, rem = divmod(m, 1 << shift)
        halfway = 1 << (shift - 1)
        if rem > halfway or (rem == halfway and q & 1):
            q += 1
        m = q << shift
    return F(sign * float(m))  # m has at most 24 significant bits: exact


def cubic_kernel(x):
    x = F(x)
    t = np.abs(x)
    x2 = x * x
    x3 = x2 * t
    if t <= F(1.0):
        return ((F(-2.5) * x2) + (F(1.5) * x3)) + F(1.0)
    if t <= F(2.0):
        return ((F(-4.0) * t) + ((F(2.5) * x2) + (F(-0.5) * x3))) + F(2.0)
    return F(0.0)


def _trunc_rem(a, b):
    if b == 0:
        raise ModelFailure(REM_BY_ZERO)
    r = abs(a) % abs(b)
    return r if a >= 0 else -r


def contributions(in_len, out_len, scale):
    """(weights, indices), each out_len x K, for one axis."""
    if out_len == 0:
        return np.zeros((0, 0), F), np.zeros((0, 0), np.uint64)
    scale = F(scale)
    with np.errstate(all="ignore"):
        width = F(4.0)
        if scale < F(1.0):
            width = F(4.0) / scale
        taps = int(np.ceil(width)) + 2
        inv = F(1.0) / scale
        offset = (F(1.0) - inv) * F(0.5)
        half = width * F(0.5)
        mirror = list(range(in_len)) + list(range(in_len - 1, -1, -1))
        weights = np.zeros((out_len, taps), F)
        indices = np.zeros((out_len, taps), np.uint64)
        for r in range(out_len):
            u = ((int_to_f32(r) + F(1.0)) * inv) + offset
            left = int(np.floor(u - half))
            total = F(0.0)
            for j in range(taps):
                m = left - 1 + j
                x = (u - int_to_f32(m)) + F(-1.0)
                if scale < F(1.0):
                    weight = scale * cubic_kernel(x * scale)
                else:
                    weight = cubic_kernel(x)
                period = 2 * in_len
                q = _trunc_rem(_trunc_rem(m, period) + period, period)
                weights[r, j] = weight
                indices[r, j] = mirror[q]
                total = total + weight
            if total != F(0.0):
                for j in range(taps):
                    weights[r, j] = weights[r, j] / total
    keep = [j for j in range(taps) if any(weights[r, j] != F(0.0) for r in range(out_len))]
    return weights[:, keep], indices[:, keep]


def resize_along_axis(src, weights, indices, axis):
    rows, taps = weights.shape
    shape = list(src.shape)
    shape[axis] = rows
    out = np.zeros(shape, F)
    moved_src = np.moveaxis(src, axis, 0)
    moved_out = np.moveaxis(out, axis, 0)
    with np.errstate(all="ignore"):
        for r in range(rows):
            total = np.zeros(moved_src.shape[1:], F)
            for c in range(taps):
                sample = moved_src[int(indices[r, c])]
                total = total + (weights[r, c] * sample)
            moved_out[r] = total
    return out


def scales(shape, h, w):
    with np.errstate(all="ignore"):
        return int_to_f32(h) / int_to_f32(shape[0]), int_to_f32(w) / int_to_f32(shape[1])


def cubic_resize(a, h, w, order=None):
    """The model's result; `order` ("height" or "width" first) overrides the rule."""
    a = np.asarray(a)
    assert a.dtype == F
    if a.ndim not in (2, 3):
        raise ModelFailure(f"incompatible shapes: expected an array of rank 2 or 3, got rank {a.ndim}")
    H, W = a.shape[:2]
    scale_h, scale_w = scales(a.shape, h, w)
    height_first = scale_h < scale_w if order is None else order == "height"
    th = contributions(H, h, scale_h)
    tw = contributions(W, w, scale_w)
    work = np.array(a, dtype=F, copy=True)
    passes = [(th, 0), (tw, 1)] if height_first else [(tw, 1), (th, 0)]
    for (weights, indices), axis in passes:
        work = resize_along_axis(work, weights, indices, axis)
    if a.ndim == 2:
        return work
    C = a.shape[2]
    if C == 3:
        return work
    if C == 1:
        return np.repeat(work, 3, axis=2)
    raise ModelFailure(f"could not broadcast array from shape [{h}, {w}, {C}] into shape [{h}, {w}, 3]")
