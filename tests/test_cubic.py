"""cubic_resize: the literal model against the stated numbers, the extension
against the model bit for bit, layouts, pass order, channels and failures."""

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tresvale
from cubic_reference import REM_BY_ZERO, ModelFailure, contributions, cubic_kernel, int_to_f32
from cubic_reference import cubic_resize as model
from layouts import assert_same_bits, bits, layouts

# Bit-exact checks of the kernels: re-run on every instruction-set path.
pytestmark = pytest.mark.kernels

F = np.float32
RNG = np.random.default_rng(20240611)


def internal_failure(call):
    with pytest.raises(BaseException) as info:
        call()
    assert not isinstance(info.value, Exception), repr(info.value)
    return str(info.value)


def sample_image(rng, shape, specials=0):
    a = rng.standard_normal(shape).astype(F) * F(2.0)
    if specials and a.size:
        where = rng.integers(0, a.size, specials)
        a.flat[where] = rng.choice(np.array([np.nan, np.inf, -np.inf, -0.0], F), specials)
    return a


# ---- the model against the numbers it must reproduce ---------------------------------------------

STATED_TABLES = {
    (4, 2): (
        [[-0.01171875, -0.03515625, 0.11328125, 0.43359375, 0.43359375, 0.11328125, -0.03515625, -0.01171875]] * 2,
        [[2, 1, 0, 0, 1, 2, 3, 3], [0, 0, 1, 2, 3, 3, 2, 1]],
    ),
    (2, 4): (
        [[-0.0234375, 0.2265625, 0.8671875, -0.0703125], [-0.0703125, 0.8671875, 0.2265625, -0.0234375]] * 2,
        [[1, 0, 0, 1], [0, 0, 1, 1], [0, 0, 1, 1], [0, 1, 1, 0]],
    ),
}


@pytest.mark.parametrize("n, m", sorted(STATED_TABLES))
def test_model_tables_match_the_stated_examples(n, m):
    weights, indices = contributions(n, m, int_to_f32(m) / int_to_f32(n))
    want_w, want_i = STATED_TABLES[(n, m)]
    assert np.array_equal(bits(weights), bits(np.array(want_w, F)))
    assert indices.tolist() == want_i
    for row in weights:
        total = F(0.0)
        for v in row:
            total = total + v
        assert total == F(1.0)


def test_model_four_to_three_keeps_a_column_zero_in_two_rows():
    weights, indices = contributions(4, 3, F(0.75))
    assert F(4.0) / F(0.75) == F(5.3333335)
    assert weights.shape == (3, 6)  # 8 taps, first and last pruned
    last = weights[:, -1]
    assert last[0] == 0 and last[2] == 0 and last[1] != 0


def test_model_kernel_points():
    assert cubic_kernel(F(0.0)) == F(1.0)
    for x in (1.0, -1.0, 2.0, -2.0, 2.5, np.inf, np.nan):
        assert cubic_kernel(F(x)) == F(0.0)
    assert cubic_kernel(F(0.5)) == F(0.5625) and cubic_kernel(F(-1.5)) == F(-0.0625)


def test_model_special_lengths():
    weights, indices = contributions(7, 7, F(1.0))
    assert weights.tolist() == [[1.0]] * 7 and indices[:, 0].tolist() == list(range(7))
    weights, indices = contributions(1, 5, F(5.0))
    assert not indices.any()
    assert contributions(0, 0, F(np.nan))[0].shape == (0, 0)
    with pytest.raises(ModelFailure, match=REM_BY_ZERO):
        contributions(0, 3, F(np.inf))


def test_model_is_not_float64():
    # 2^24 + 1 has no float32; a float64 path would keep it.
    assert int_to_f32(2**24 + 1) == F(2**24) and int_to_f32(2**25 + 3) == F(2**25 + 4)
    assert int_to_f32(2**64 - 1) == F(2.0**64) and int_to_f32(-(2**24 + 3)) == F(-(2**24 + 4))


# ---- the extension against the stated examples ---------------------------------------------------


def test_one_by_two_to_one_by_four():
    a = np.array([[0.0, 1.0]], F)
    want = np.array([[-0.09375, 0.203125, 0.796875, 1.09375]], F)
    assert_same_bits(model(a, 1, 4), want, "model")
    assert_same_bits(tresvale.cubic_resize(a, 1, 4), want, "extension")


@pytest.mark.parametrize("shape", [(5, 7), (4, 6, 3), (3, 9, 1)])
def test_unchanged_size_copies_with_positive_zero(shape):
    a = sample_image(RNG, shape, specials=6)
    a.flat[0] = -0.0
    out = tresvale.cubic_resize(a, shape[0], shape[1])
    want = a if len(shape) == 2 or shape[2] == 3 else np.repeat(a, 3, axis=2)
    want = want + F(0.0)  # -0.0 becomes +0.0, everything else unchanged
    assert_same_bits(out, want)
    assert bits(out).flat[0] == 0


@pytest.mark.parametrize("special", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("axis", [0, 1])
@pytest.mark.parametrize("channels", [None, 1, 3])
def test_zero_weight_tap_still_multiplies(special, axis, channels):
    # 4 -> 3 samples: input 3 reaches output 0 only through a weight of exactly 0.0.
    line = np.array([1.0, 2.0, 3.0, special], F)
    a = np.tile(line[:, None] if axis == 0 else line[None, :], (1, 5) if axis == 0 else (5, 1))
    if channels:
        a = np.repeat(a[:, :, None], channels, axis=2)
    h, w = (3, 5) if axis == 0 else (5, 3)
    out = tresvale.cubic_resize(a, h, w)
    first = out[0] if axis == 0 else out[:, 0]
    assert np.isnan(first).all()
    assert_same_bits(out, model(a, h, w))


# ---- bit for bit against the model ---------------------------------------------------------------


@st.composite
def resize_cases(draw):
    rank3 = draw(st.booleans())
    H, W = draw(st.integers(1, 24)), draw(st.integers(1, 24))
    h, w = draw(st.integers(0, 40)), draw(st.integers(0, 40))
    shape = (H, W, draw(st.sampled_from([1, 3]))) if rank3 else (H, W)
    seed = draw(st.integers(0, 2**32 - 1))
    specials = draw(st.sampled_from([0, 0, 1, 4]))
    order = draw(st.sampled_from(["c", "f", "neg", "slice"]))
    return shape, h, w, seed, specials, order


def relayout(a, order):
    if order == "f":
        return np.asfortranarray(a)
    if order == "neg":
        return np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1]
    if order == "slice":
        big = np.full((a.shape[0], 2 * a.shape[1]) + a.shape[2:], np.nan, F)
        big[:, ::2] = a
        return big[:, ::2]
    return a


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(resize_cases())
def test_random_cases_match_the_model(case):
    shape, h, w, seed, specials, order = case
    a = sample_image(np.random.default_rng(seed), shape, specials)
    assert_same_bits(tresvale.cubic_resize(relayout(a, order), h, w), model(a, h, w), str(case))


# Large enough for several chunks, stripes and ring turns, and for both pass orders.
BIG_CASES = [
    ((40, 2000, 3), 20, 1000),   # width first, several stripes
    ((60, 2900, 3), 10, 2000),   # height first, several stripes
    ((20, 6000, 3), 10, 3000),   # width first, two stripes of wide rows
    ((12, 17000), 4, 16000),     # height first, two stripes of wide rows
    ((200, 50), 37, 30),         # ring of row groups wraps many times
    ((300, 20, 3), 40, 150),
    ((33, 700), 70, 1500),       # enlarging both ways
    ((5, 3000), 3, 1),           # one output column reads the whole row
    ((3000, 3), 1, 5),
    ((17, 900, 1), 50, 800),     # one channel spread to three
    ((129, 77, 3), 31, 29),
]


@pytest.mark.parametrize("shape, h, w", BIG_CASES)
def test_larger_cases_match_the_model(shape, h, w):
    a = sample_image(RNG, shape, specials=5)
    want = model(a, h, w)
    assert_same_bits(tresvale.cubic_resize(a, h, w), want, "c order")
    assert_same_bits(tresvale.cubic_resize(np.asfortranarray(a), h, w), want, "fortran order")


@pytest.mark.parametrize("shape, h, w", [((6, 7), 3, 11), ((9, 5, 3), 4, 4), ((6, 8, 1), 13, 3)])
def test_every_layout_gives_the_same_bits(shape, h, w):
    a = sample_image(RNG, shape, specials=2)
    want = model(a, h, w)
    for name, view in layouts(a):
        assert_same_bits(tresvale.cubic_resize(view, h, w), want, name)


def _stored(a, order):
    """The values of `a` stored in memory in the axis order / directions given."""
    view = a[order]
    return np.ascontiguousarray(view)[order]


def memory_orders(a):
    """Views of `a`'s values whose memory runs along each way the resize walks:
    rows or columns first, channels interleaved (either way round) or in planes,
    each axis forwards or backwards."""
    rev = slice(None, None, -1)
    out = {
        "fortran": np.asfortranarray(a),
        "fortran_reversed": np.asfortranarray(a[rev, rev])[rev, rev],
        "columns_reversed": _stored(a, (slice(None), rev)),
        "all_reversed": _stored(a, (rev,) * a.ndim),
        "swapped_storage": np.ascontiguousarray(np.swapaxes(a, 0, 1)).swapaxes(0, 1),
    }
    if a.ndim == 3:
        planes = np.ascontiguousarray(np.moveaxis(a, 2, 0))
        out["planar"] = np.moveaxis(planes, 0, 2)
        out["planar_reversed"] = np.moveaxis(np.ascontiguousarray(planes[:, ::-1, ::-1])[:, ::-1, ::-1], 0, 2)
        out["channels_reversed"] = _stored(a, (slice(None), slice(None), rev))
        out["pixels_reversed"] = _stored(a, (rev, rev, slice(None)))
        out["swapped_channels_reversed"] = np.ascontiguousarray(np.swapaxes(a, 0, 1)[:, :, ::-1])[:, :, ::-1].swapaxes(0, 1)
    return out


# Line counts and pixel counts with partial groups of 16 lines and partial
# blocks of 8 values, several chunks of output columns; each pass order, on the
# image as stored and turned (column-major storage), and the spread channel.
ORDER_CASES = [
    ((150, 37, 3), 131, 20),    # width first
    ((37, 150, 3), 20, 131),    # height first
    ((150, 37, 3), 300, 50),    # enlarging, width first
    ((37, 150, 3), 50, 300),    # enlarging, height first
    ((70, 41), 33, 150),
    ((41, 70, 1), 150, 33),
    ((19, 700, 3), 17, 260),    # several chunks across the rows
]


@pytest.mark.parametrize("shape, h, w", ORDER_CASES)
def test_every_memory_order_gives_the_same_bits(shape, h, w):
    a = sample_image(RNG, shape, specials=3)
    want = model(a, h, w)
    assert_same_bits(tresvale.cubic_resize(a, h, w), want, "c order")
    for name, view in memory_orders(a).items():
        assert np.array_equal(bits(view), bits(a)), name
        assert_same_bits(tresvale.cubic_resize(view, h, w), want, name)


def test_zero_strides_read_one_element_many_times():
    a = np.broadcast_to(F(0.75), (6, 9, 3))
    out = tresvale.cubic_resize(a, 4, 5)
    assert_same_bits(out, model(np.ascontiguousarray(a), 4, 5))


# ---- pass order ----------------------------------------------------------------------------------


@pytest.mark.parametrize("shape, h, w, first", [
    ((8, 6), 4, 3, "width"),      # equal scales: width first
    ((12, 6), 3, 5, "height"),    # height shrinks more
    ((6, 12), 5, 3, "width"),     # width shrinks more
    ((5, 4, 3), 15, 13, "height"),  # height grows less (3.0 against 3.25)
    ((4, 5, 3), 13, 15, "width"),
])
def test_the_axis_with_the_smaller_scale_goes_first(shape, h, w, first):
    other = "height" if first == "width" else "width"
    for seed in range(20):
        a = sample_image(np.random.default_rng(seed), shape)
        right, wrong = model(a, h, w, order=first), model(a, h, w, order=other)
        if not np.array_equal(bits(right), bits(wrong)):
            break
    else:
        pytest.fail("the two orders never differ for this shape")
    assert_same_bits(model(a, h, w), right, "model rule")
    assert_same_bits(tresvale.cubic_resize(a, h, w), right, "extension")


# ---- channels and empty results ------------------------------------------------------------------


def test_one_channel_is_spread_to_three():
    a = sample_image(RNG, (7, 9, 1), specials=2)
    out = tresvale.cubic_resize(a, 5, 12)
    assert out.shape == (5, 12, 3)
    grey = tresvale.cubic_resize(np.ascontiguousarray(a[:, :, 0]), 5, 12)
    for k in range(3):
        assert_same_bits(out[:, :, k], grey, f"channel {k}")


@pytest.mark.parametrize("shape, h, w, out_shape", [
    ((5, 4), 0, 3, (0, 3)),
    ((5, 4), 2, 0, (2, 0)),
    ((0, 4), 0, 3, (0, 3)),
    ((5, 0, 3), 2, 0, (2, 0, 3)),
    ((5, 4, 1), 0, 0, (0, 0, 3)),
])
def test_empty_results(shape, h, w, out_shape):
    out = tresvale.cubic_resize(np.ones(shape, F), h, w)
    assert out.shape == out_shape and out.dtype == F


# ---- failures, in their order --------------------------------------------------------------------

RANK = "incompatible shapes: expected an array of rank 2 or 3, got rank {}"
TOO_LARGE = "shape too large"
CAPACITY = "capacity overflow"


def broadcast(h, w, c):
    return f"could not broadcast array from shape [{h}, {w}, {c}] into shape [{h}, {w}, 3]"


@pytest.mark.parametrize("shape, h, w, message", [
    ((), 2, 2, RANK.format(0)),
    ((4,), 2, 2, RANK.format(1)),
    ((2, 3, 3, 1), 2, 2, RANK.format(4)),
    ((4,), 2**40, 2**40, TOO_LARGE),                 # the result is allocated before the rank check
    ((2, 2, 4), 2**32, 2**32, TOO_LARGE),
    ((2, 2, 4), 2**31, 2**30, CAPACITY),             # before the channel check
    ((0, 5), 1, 3, REM_BY_ZERO),
    ((5, 0), 3, 1, REM_BY_ZERO),
    ((0, 0), 1, 1, REM_BY_ZERO),
    ((0, 5, 4), 1, 3, REM_BY_ZERO),                  # tables fail before the channels
    ((5, 0, 2), 3, 1, REM_BY_ZERO),
    ((2, 3, 4), 2, 3, broadcast(2, 3, 4)),
    ((4, 5, 2), 0, 3, broadcast(0, 3, 2)),           # also when nothing is computed
    ((4, 5, 0), 3, 0, broadcast(3, 0, 0)),
    ((0, 5), 2**64 - 1, 0, TOO_LARGE),
    ((0, 5), 2**62, 0, CAPACITY),                    # empty result, table size overflows
    ((5, 5), 2**62, 0, CAPACITY),
])
def test_failures(shape, h, w, message):
    a = np.zeros(shape, F)
    text = internal_failure(lambda: tresvale.cubic_resize(a, h, w))
    assert message in text


@pytest.mark.parametrize("make, h, w", [
    (lambda: np.zeros(4, F), 2**20, 2**20),                        # 4 TiB result
    (lambda: np.broadcast_to(F(1.0), (2**40, 1)), 1, 1),            # 2^41-entry mirror table
    (lambda: np.zeros((0, 3), F), 2**40, 0),                        # tables of 6 * 2^40 weights
])
def test_impossible_allocations_fail_cleanly(make, h, w):
    a = make()
    with pytest.raises(MemoryError):
        tresvale.cubic_resize(a, h, w)
    assert tresvale.cubic_resize(np.ones((2, 2), F), 1, 1).shape == (1, 1)


def test_model_failures_match():
    with pytest.raises(ModelFailure, match="rank 4"):
        model(np.zeros((1, 1, 1, 1), F), 1, 1)
    with pytest.raises(ModelFailure, match=REM_BY_ZERO):
        model(np.zeros((0, 2), F), 1, 1)
    with pytest.raises(ModelFailure, match=r"\[2, 3, 4\] into shape \[2, 3, 3\]"):
        model(np.zeros((5, 5, 4), F), 2, 3)
