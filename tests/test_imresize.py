"""tresvale_resize.imresize: MATLAB's bicubic imresize, one dimension at a
time on cubic_resize, rounded after each pass for integer classes."""

import math
import re

import numpy as np
import pytest

import imresize_reference as matlab
from cubic_reference import contributions, int_to_f32, resize_along_axis
from tresvale_resize import imresize

RNG = np.random.default_rng(20)


def random_image(dtype, shape):
    if np.dtype(dtype).kind == "f":
        return RNG.standard_normal(shape).astype(dtype)
    info = np.iinfo(dtype)
    return RNG.integers(info.min, info.max, shape, dtype=dtype, endpoint=True)


def literal(a, rows, cols, rows_first):
    """The float32 rule, one axis per pass in the given order, each pass
    rounded and saturated for integer classes; kept axes are left alone."""
    work = a.astype(np.float32)
    for axis in ((0, 1) if rows_first else (1, 0)):
        old, new = work.shape[axis], (rows, cols)[axis]
        if old == new:
            continue
        weights, indices = contributions(old, new, int_to_f32(new) / int_to_f32(old))
        work = resize_along_axis(work, weights, indices, axis)
        if a.dtype.kind in "iu":
            work = matlab.round_saturate(work.astype(np.float64), a.dtype).astype(np.float32)
    return work.astype(a.dtype)


# (dtype, input shape, scale_or_shape, output shape, rows first)
CASES = [
    (np.uint8, (17, 23, 3), (9, 31), (9, 31), True),        # rows shrink, columns grow
    (np.uint8, (16, 12), 0.5, (8, 6), True),                # equal scales: rows first
    (np.uint16, (13, 40, 2), (None, 17), (6, 17), False),   # 17/40 < 6/13: columns first
    (np.int16, (11, 9), (25, 4), (25, 4), False),
    (np.uint8, (5, 7, 5), (5, 3), (5, 3), True),            # rows kept; five channels
    (np.uint8, (6, 8, 1), 2, (12, 16), True),
    (np.float32, (10, 12, 4), (7, 5), (7, 5), False),
    (np.float64, (9, 14), 1.5, (14, 21), True),
]


@pytest.mark.kernels
@pytest.mark.parametrize("dtype, shape, arg, out_shape, rows_first", CASES)
def test_float32_rule_bit_for_bit(dtype, shape, arg, out_shape, rows_first):
    a = random_image(dtype, shape)
    before = a.copy()
    got = imresize(a, arg)
    assert got.dtype == a.dtype and got.shape == out_shape + shape[2:]
    np.testing.assert_array_equal(a, before)
    expected = literal(a, *out_shape, rows_first)
    assert got.tobytes() == expected.tobytes()


def test_equal_scales_go_rows_first():
    # The order matters for integer classes: columns first gives other codes here.
    a = random_image(np.uint8, (12, 12))
    got = imresize(a, (5, 5))
    np.testing.assert_array_equal(got, literal(a, 5, 5, True))
    assert not np.array_equal(got, literal(a, 5, 5, False))


# MATLAB's results by hand for 1-D inputs (one row). 4 -> 2 has the weights
# 0.546875, 0.3984375, 0.1015625, -0.046875 over x0..x3 (mirrored), 2 -> 4
# has (1.09375, -0.09375), (0.796875, 0.203125) and the mirror images.
HAND = [
    (np.uint8, [255, 255, 0, 0], [241, 14]),            # 241.0546875, 13.9453125
    (np.uint8, [0, 100, 200, 255], [48, 229]),          # 48.203125, 229.296875
    (np.uint8, [0, 32], [0, 7, 26, 35]),                # -3, 6.5, 25.5, 35: half away from zero
    (np.int16, [0, -32], [3, -7, -26, -35]),            # 3, -6.5, -25.5, -35
    (np.uint8, [255, 0], [255, 203, 52, 0]),            # 278.90625 and -23.90625 saturate
    (np.int16, [-32768, 32767], [-32768, -19456, 19455, 32767]),  # -19456.203125, 19455.203125
    (np.uint16, [65535, 0], [65535, 52223, 13312, 0]),  # 52223.203125, 13311.796875
    (np.float32, [255, 0], [278.90625, 203.203125, 51.796875, -23.90625]),  # unclipped
    (np.float64, [1, 0], [1.09375, 0.796875, 0.203125, -0.09375]),
]


@pytest.mark.parametrize("dtype, row, expected", HAND)
def test_hand_computed_rows(dtype, row, expected):
    a = np.array([row], dtype=dtype)
    got = imresize(a, (1, len(expected)))
    assert got.dtype == a.dtype
    np.testing.assert_array_equal(got, np.array([expected], dtype=dtype))
    # The same along the columns of a column vector.
    np.testing.assert_array_equal(imresize(a.T, (len(expected), 1)), got.T)


# Against MATLAB's double arithmetic (the float64 model): scales here are
# new / old, so MATLAB's weights are the ones these are rounded from.
MODEL_CASES = [
    (np.uint8, (64, 80, 3), (23, 47)),
    (np.uint8, (48, 64, 3), (12, 16)),
    (np.uint16, (40, 50), (100, 33)),
    (np.int16, (30, 31), (61, 9)),
]


@pytest.mark.parametrize("dtype, shape, out_shape", MODEL_CASES)
def test_integer_classes_against_matlab_double(dtype, shape, out_shape):
    a = random_image(dtype, shape)
    rows, cols = out_shape
    value_range = float(np.iinfo(dtype).max) - float(np.iinfo(dtype).min)
    rows_first = rows / shape[0] <= cols / shape[1]
    previous = a
    for axis in ((0, 1) if rows_first else (1, 0)):
        size = list(previous.shape[:2])
        size[axis] = out_shape[axis]
        ours = imresize(previous, tuple(size))
        unrounded = imresize(previous.astype(np.float32), tuple(size)).astype(np.float64)
        double = matlab.resize_dimension(previous, axis, size[axis])
        # The pass is MATLAB's to float32 rounding, and the codes are its rounding:
        # they differ from MATLAB's only where that difference straddles k + 0.5.
        assert np.abs(unrounded - double).max() <= 4e-6 * value_range
        np.testing.assert_array_equal(ours, matlab.round_saturate(unrounded, dtype))
        previous = ours
    final = previous.astype(np.float64)
    expected = matlab.imresize(a, rows, cols)
    assert np.abs(final - expected).max() <= 1
    assert np.mean(final == expected) >= 0.97


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_floats_against_matlab_double(dtype):
    a = RNG.random((37, 29, 3)).astype(dtype)
    got = imresize(a, (16, 70))
    assert got.dtype == dtype
    assert np.abs(got - matlab.imresize(a, 16, 70)).max() <= 4e-6
    if dtype == np.float64:  # computed with the float32 rule
        np.testing.assert_array_equal(got, imresize(a.astype(np.float32), (16, 70)))


@pytest.mark.parametrize("shape, arg, out_shape", [
    ((25, 50), 0.28, (8, 15)),         # 0.28 * 25 in double is 7.000000000000001
    ((10, 20), 0.25, (3, 5)),
    ((21, 30), (None, 13), (10, 13)),  # ceil(13 * 21 / 30)
    ((21, 30), (7, None), (7, 10)),
    ((21, 30), np.array([5, 6]), (5, 6)),
    ((3, 4, 2, 5), 2, (6, 8)),         # planes beyond the third dimension
])
def test_output_shape(shape, arg, out_shape):
    a = RNG.integers(0, 256, shape, dtype=np.uint8)
    got = imresize(a, arg)
    assert got.shape == out_shape + shape[2:]
    if len(shape) == 4:
        np.testing.assert_array_equal(got[:, :, 1, 3], imresize(a[:, :, 1, 3], arg))


def test_unchanged_size_is_a_copy():
    a = random_image(np.float32, (5, 6, 3))
    got = imresize(a, 1.0)
    assert got.tobytes() == a.tobytes() and not np.shares_memory(got, a)


@pytest.mark.parametrize("a, arg, method, error, message", [
    ([[1, 2]], 2, "bicubic", TypeError, "A must be a numpy array"),
    (np.zeros((4, 4), np.int32), 2, "bicubic", TypeError, "A must be uint8, uint16, int16"),
    (np.zeros((4, 4), bool), 2, "bicubic", TypeError, "A must be"),
    (np.zeros(4, np.uint8), 2, "bicubic", ValueError, "A must have rows and columns"),
    (np.zeros((0, 4), np.uint8), 2, "bicubic", ValueError, "A must not be empty"),
    (np.zeros((4, 4), np.uint8), 2, "bilinear", ValueError, "method must be 'bicubic'"),
    (np.zeros((4, 4), np.uint8), 2, None, TypeError, "method must be a string"),
    (np.zeros((4, 4), np.uint8), 0, "bicubic", ValueError, "scale_or_shape: the scale must be"),
    (np.zeros((4, 4), np.uint8), math.inf, "bicubic", ValueError, "scale_or_shape: the scale must"),
    (np.zeros((4, 4), np.uint8), True, "bicubic", TypeError, "scale_or_shape must be"),
    (np.zeros((4, 4), np.uint8), "2", "bicubic", TypeError, "scale_or_shape must be"),
    (np.zeros((4, 4), np.uint8), (2, 3, 4), "bicubic", ValueError, "scale_or_shape must be (rows"),
    (np.zeros((4, 4), np.uint8), (None, None), "bicubic", ValueError, "cannot both be None"),
    (np.zeros((4, 4), np.uint8), (2.0, 3), "bicubic", TypeError, "rows must be an integer"),
    (np.zeros((4, 4), np.uint8), (2, 0), "bicubic", ValueError, "cols must be at least 1"),
    (np.zeros((4, 4), np.uint8), 1e300, "bicubic", ValueError, "too large"),
    (np.zeros((4, 4), np.uint8), (2**40, 2**40), "bicubic", ValueError, "too large"),
])
def test_arguments(a, arg, method, error, message):
    with pytest.raises(error, match=re.escape(message)):
        imresize(a, arg, method)


def test_cubic_is_bicubic_and_byte_order_is_read():
    a = random_image(np.uint16, (9, 7))
    got = imresize(a, (4, 11), "cubic")
    np.testing.assert_array_equal(got, imresize(a.astype(">u2"), (4, 11)))
    np.testing.assert_array_equal(got, imresize(a, (4, 11), method="BICUBIC"))
