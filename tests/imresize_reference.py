"""A small float64 model of MATLAB's imresize(A, ..., 'bicubic'), written from
the algorithm's description: what MATLAB computes, in its own (double)
arithmetic, against which the float32 imresize is measured.

Per dimension, with scale s = new / old (or a given scale): the cubic kernel
with a = -0.5, widened to 4 / s and scaled by s when shrinking; output sample
x = 1..out has its centre at u = x / s + 0.5 * (1 - 1 / s) in input units;
left = floor(u - width / 2); P = ceil(width) + 2 taps at left, left + 1, ...;
weights h(u - tap) normalised to sum 1; tap positions folded into 1..in by
the symmetric (mirror) pattern 1..in, in..1; columns that are zero in every
row dropped. Dimensions go in order of their scale, rows first on a tie; for
integer classes each pass is rounded half away from zero and saturated.
"""

import math

import numpy as np

INTEGER_RANGES = {np.dtype(np.uint8): (0, 255), np.dtype(np.uint16): (0, 65535),
                  np.dtype(np.int16): (-32768, 32767)}


def cubic(x):
    t = np.abs(x)
    near = (1.5 * t**3 - 2.5 * t**2 + 1.0) * (t <= 1)
    far = (-0.5 * t**3 + 2.5 * t**2 - 4.0 * t + 2.0) * ((t > 1) & (t <= 2))
    return near + far


def contributions(in_len, out_len, scale):
    """(weights, zero-based indices), each out_len x K, in double."""
    if scale < 1:
        width = 4.0 / scale

        def kernel(x):
            return scale * cubic(scale * x)
    else:
        width, kernel = 4.0, cubic
    x = np.arange(1, out_len + 1, dtype=np.float64)
    u = x / scale + 0.5 * (1 - 1 / scale)
    left = np.floor(u - width / 2)
    taps = int(math.ceil(width)) + 2
    positions = left[:, None] + np.arange(taps)[None, :]  # one-based
    weights = kernel(u[:, None] - positions)
    weights = weights / weights.sum(axis=1, keepdims=True)
    mirror = np.concatenate([np.arange(in_len), np.arange(in_len - 1, -1, -1)])
    indices = mirror[np.mod(positions - 1, 2 * in_len).astype(np.int64)]
    keep = np.any(weights != 0, axis=0)
    return weights[:, keep], indices[:, keep]


def round_saturate(values, dtype):
    low, high = INTEGER_RANGES[np.dtype(dtype)]
    whole = np.trunc(values)
    fraction = values - whole
    whole = whole + (fraction >= 0.5) - (fraction <= -0.5)
    return np.clip(whole, low, high)


def resize_dimension(image, axis, out_len, scale=None):
    """One pass along `axis` (0 rows, 1 columns), in double, unrounded."""
    in_len = image.shape[axis]
    weights, indices = contributions(in_len, out_len, out_len / in_len if scale is None else scale)
    moved = np.moveaxis(np.asarray(image, np.float64), axis, 0)
    out = np.einsum("rk,rk...->r...", weights, moved[indices])
    return np.moveaxis(out, 0, axis)


def imresize(a, rows, cols, scale=None):
    """MATLAB's result (as float64 values of its class) for A resized to
    rows x cols; `scale` is the scale MATLAB was given, if any."""
    dtype = np.dtype(a.dtype)
    scales = (rows / a.shape[0], cols / a.shape[1]) if scale is None else (scale, scale)
    order = sorted((0, 1), key=lambda axis: scales[axis])  # stable: rows first on a tie
    work = np.asarray(a, np.float64)
    for axis in order:
        work = resize_dimension(work, axis, (rows, cols)[axis], scale)
        if dtype in INTEGER_RANGES:
            work = round_saturate(work, dtype)
    return work
