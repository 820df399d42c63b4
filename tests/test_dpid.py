"""dpid_resize against the literal float32 model, bit for bit, plus its failures."""

import os
import subprocess
import sys

import numpy as np
import pytest

import tresvale
from dpid_reference import dpid_reference, powf
from layouts import assert_same_bits, bits, layouts

# Bit-exact checks of the kernels: re-run on every instruction-set path.
pytestmark = pytest.mark.kernels

f32 = np.float32
L_VALUES = [0.0, -0.0, 0.5, 1.0, 2.0, -1.0, 128.0, float("nan"), float("inf")]


def expect_failure(fn, *needles):
    with pytest.raises(BaseException) as info:
        fn()
    assert not isinstance(info.value, Exception), repr(info.value)
    for needle in needles:
        assert needle in str(info.value)
    return str(info.value)


def random_image(rng, shape, extremes):
    scale = f32(rng.choice([1.0, 1e-3, 3e4, 1e36]))
    x = (rng.standard_normal(shape).astype(np.float32) * scale).astype(np.float32)
    if rng.random() < 0.3:
        x = np.round(x).astype(np.float32)  # ties and exact equalities with the guidance
    if extremes and x.size:
        for v in (np.nan, np.inf, -np.inf, f32(3e38), f32(-3e38)):
            if rng.random() < 0.3:
                x.flat[rng.integers(0, x.size)] = v
    return x


def random_case(rng, extremes):
    grey = rng.random() < 0.4
    H, W = (int(v) for v in rng.integers(0, 19, 2))
    if rng.random() < 0.85:
        H, W = max(H, 1), max(W, 1)
    # Output sizes: shrinking, enlarging, integer factors, 1 and 0.
    def out_size(n):
        kind = rng.integers(0, 6)
        if kind == 0 and n % 2 == 0 and n:
            return n // 2
        if kind == 1:
            return int(rng.integers(1, 3))
        if kind == 2:
            return int(rng.integers(n + 1, 2 * n + 4))
        if kind == 3 and rng.random() < 0.15:
            return 0
        return int(rng.integers(1, 23))

    h, w = out_size(H), out_size(W)
    shape = (H, W) if grey else (H, W, int(rng.choice([3, 4])))
    return random_image(rng, shape, extremes), h, w


def check_against_model(x, h, w, l):
    expected = dpid_reference(x, h, w, l)
    actual = tresvale.dpid_resize(x, h, w, l)
    assert actual.dtype == np.float32 and actual.flags.c_contiguous
    assert_same_bits(actual, expected, f"shape {x.shape} -> {h} x {w}, l = {l}")


@pytest.mark.parametrize("l", L_VALUES)
@pytest.mark.parametrize("extremes", [False, True])
def test_matches_model(l, extremes):
    rng = np.random.default_rng([int(np.array(l, f32).view(np.uint32)), extremes])
    for _ in range(18):
        x, h, w = random_case(rng, extremes)
        check_against_model(x, h, w, l)


@pytest.mark.parametrize(
    "shape, h, w",
    [
        ((24, 40, 3), 6, 10),    # factor 4 on both axes, several vector groups
        ((37, 53, 3), 11, 23),   # non-integer factors with a vector tail
        ((30, 45), 7, 19),       # grey
        ((9, 11, 4), 23, 29),    # enlarging, RGBA
        ((5, 70, 3), 5, 70),     # same size: every footprint one pixel
        ((1, 1, 3), 1, 1),
        ((40, 1), 3, 1),
        ((1, 40), 1, 17),
        ((30, 200), 2, 7),       # footprints wider than one load chunk
        ((20, 120, 3), 3, 9),
        ((3, 1300), 1, 2),       # very wide footprints
        ((16, 72), 4, 18),       # integer factors: every lane of a group alike
        ((8, 40), 4, 20),
        ((10, 90, 3), 2, 18),
        ((3, 3, 3), 30, 30),     # strong enlargement: equal footprints, inexact factors
        ((2, 5), 17, 50),
        ((4, 400, 3), 2, 170),   # footprints of 3 and 4 columns in many groups
        ((3, 333), 1, 140),
    ],
)
@pytest.mark.parametrize("l", [0.0, 0.5, 1.0, -1.0])
def test_matches_model_wider(shape, h, w, l):
    rng = np.random.default_rng(len(shape) * 1000 + h * 37 + w)
    check_against_model(random_image(rng, shape, extremes=True), h, w, l)


@pytest.mark.parametrize(
    "shape, h, w",
    [
        ((8, 64, 3), 2, 16),     # factor 4: every coverage exactly 1
        ((12, 48), 3, 12),
        ((6, 400, 3), 3, 170),   # footprints of 3 and 4 columns
        ((6, 90), 4, 40),
    ],
)
@pytest.mark.parametrize("l", [0.0, 0.5, 1.0])
def test_matches_model_on_moderate_values(shape, h, w, l):
    # Values in [0, 1): distances of ordinary size, so that a weight off by one
    # rounding changes the result.
    rng = np.random.default_rng(h * 1000 + w)
    check_against_model(rng.random(shape, dtype=np.float32), h, w, l)


@pytest.mark.parametrize("shape, h, w", [((13, 21, 4), 5, 9), ((17, 19), 7, 6), ((6, 9, 3), 11, 14)])
def test_layouts_give_the_same_bits(shape, h, w):
    rng = np.random.default_rng(7)
    x = random_image(rng, shape, extremes=True)
    for l in (0.0, 0.5):
        expected = dpid_reference(x, h, w, l)
        for name, view in layouts(x):
            assert_same_bits(tresvale.dpid_resize(view, h, w, l), expected, name)


def test_identity_size_with_zero_exponent_returns_the_input():
    x = random_image(np.random.default_rng(3), (7, 33, 3), extremes=False)
    assert np.array_equal(bits(tresvale.dpid_resize(x, 7, 33, 0.0)), bits(x))


def test_zero_exponent_is_the_block_mean_in_row_order():
    # Integer factor 2: each output is (((v00 + v01) + v10) + v11) / 4.
    x = random_image(np.random.default_rng(9), (6, 8), extremes=False)
    with np.errstate(all="ignore"):
        expected = ((x[0::2, 0::2] + x[0::2, 1::2]) + x[1::2, 0::2]) + x[1::2, 1::2]
        expected = (expected / f32(4)).astype(np.float32)
    assert np.array_equal(bits(tresvale.dpid_resize(x, 3, 4, 0.0)), bits(expected))


def test_constant_image_falls_back_to_the_guidance():
    # Every pixel equals its guidance, so every weight is 0 for l > 0.
    x = np.full((12, 12, 3), 0.3, dtype=np.float32)
    out = tresvale.dpid_resize(x, 4, 4, 1.0)
    assert_same_bits(out, dpid_reference(x, 4, 4, 1.0))


def test_huge_distance_power_overflows_to_nan():
    x = np.zeros((4, 4), dtype=np.float32)
    x[0, 0] = 8.0
    out = tresvale.dpid_resize(x, 1, 1, 128.0)
    assert np.isnan(out[0, 0])


@pytest.mark.parametrize("shape", [(0, 5), (5, 0), (0, 0, 3), (4, 0, 1), (0, 3, 0)])
def test_empty_input_gives_zeros(shape):
    x = np.zeros(shape, dtype=np.float32)
    out = tresvale.dpid_resize(x, 3, 2, 0.5)
    assert out.shape == ((3, 2) if len(shape) == 2 else (3, 2, 3))
    assert np.array_equal(bits(out), np.zeros(out.shape, np.uint32))


@pytest.mark.parametrize("h, w", [(0, 4), (4, 0), (0, 0), (0, 2**40), (2**40, 0)])
@pytest.mark.parametrize("shape", [(5, 6), (5, 6, 3), (5, 6, 1)])
def test_empty_output(shape, h, w):
    out = tresvale.dpid_resize(np.ones(shape, np.float32), h, w, 1.0)
    assert out.shape == ((h, w) if len(shape) == 2 else (h, w, 3))


@pytest.mark.parametrize("shape", [(6,), (2, 2, 3, 1), (1, 1, 1, 1, 1)])
@pytest.mark.parametrize("h, w", [(2, 2), (0, 0), (2**64 - 1, 2**64 - 1)])
def test_rank_is_checked_first(shape, h, w):
    msg = expect_failure(lambda: tresvale.dpid_resize(np.ones(shape, np.float32), h, w, 0.5), "incompatible shapes")
    assert f"rank {len(shape)}" in msg


@pytest.mark.parametrize("channels", [0, 1, 2])
@pytest.mark.parametrize("l", [0.0, 1.0])
def test_too_few_channels_fail_on_the_first_read(channels, l):
    x = np.ones((4, 5, channels), np.float32)
    expect_failure(lambda: tresvale.dpid_resize(x, 2, 3, l), "index out of bounds")


@pytest.mark.parametrize(
    "h, w, message",
    [
        (2**64 - 1, 2**64 - 1, "too large"),
        (2**63, 2, "too large"),
        (0, 2**64 - 1, "too large"),  # zero-length axes do not count
        (2**40, 2**21, "capacity overflow"),
    ],
)
@pytest.mark.parametrize("shape", [(3, 3), (3, 3, 3), (3, 3, 1)])
def test_result_allocation_failures(shape, h, w, message):
    expect_failure(lambda: tresvale.dpid_resize(np.ones(shape, np.float32), h, w, 0.5), message)


@pytest.mark.parametrize("axis", [0, 1])
def test_float_rounded_size_past_the_input_fails(axis):
    # 2^24 + 3 rounds up to 2^24 + 4 in float32, so the only footprint runs one
    # row (column) past the input.
    n = 2**24 + 3
    x = np.ones((n, 1) if axis == 0 else (1, n), np.float32)
    expect_failure(lambda: tresvale.dpid_resize(x, 1, 1, 0.0), "index out of bounds")


def test_float_rounded_size_that_rounds_down_is_fine():
    n = 2**24 + 1  # rounds down: the footprint stops one pixel short
    x = np.ones((1, n), np.float32)
    x[0, -1] = 1e30
    out = tresvale.dpid_resize(x, 1, 1, 0.0)
    assert out[0, 0] == f32(1.0)


def test_unit_power_is_the_identity_for_every_kind_of_value():
    # Skipping powf(d, 1) relies on it returning d exactly.
    rng = np.random.default_rng(11)
    samples = np.concatenate([
        rng.integers(0, 2**31, 200_000, dtype=np.uint32),  # all non-negative floats, NaN included
        np.arange(0, 2**23, 2**23 // 4096, dtype=np.uint32),  # subnormals
        np.array([0, 0x00000001, 0x007FFFFF, 0x00800000, 0x3F800000, 0x7F7FFFFF, 0x7F800000, 0x7FC00000],
                 dtype=np.uint32),
    ]).view(np.float32)
    for d in samples:
        p = powf(d, f32(1.0))
        if np.isnan(d):
            assert np.isnan(p)
        else:
            assert bits(p) == bits(d), d


def test_simd_paths_agree_on_large_images():
    # Larger than the model can take quickly: the portable path and the fastest
    # path must still agree bit for bit.
    script = (
        "import sys, numpy as np, tresvale\n"
        "rng = np.random.default_rng(5)\n"
        "x = rng.random((211, 307, 3), dtype=np.float32)\n"
        "x[5, 7] = np.nan\n"
        "g = rng.random((190, 250), dtype=np.float32)\n"
        "outs = []\n"
        "for l in (0.0, 0.5, 1.0, 3.0):\n"
        "    outs.append(tresvale.dpid_resize(x, 53, 77, l))\n"
        "    outs.append(tresvale.dpid_resize(x, 90, 131, l))\n"
        "    outs.append(tresvale.dpid_resize(g, 47, 62, l))\n"
        "    outs.append(tresvale.dpid_resize(g, 300, 411, l))\n"
        "np.savez(sys.argv[1], *outs)\n"
    )
    results = []
    for disable in ("", "AVX2"):
        env = dict(os.environ, TRESVALE_DISABLE_CPU_FEATURES=disable)
        path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"dpid_paths_{os.getpid()}_{disable or 'best'}.npz")
        subprocess.run([sys.executable, "-c", script, path], env=env, check=True)
        with np.load(path) as data:
            results.append([data[k] for k in sorted(data.files, key=lambda s: int(s.split("_")[1]))])
        os.remove(path)
    for a, b in zip(*results):
        assert_same_bits(a, b)
