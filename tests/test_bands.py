"""The band entry of the batch tool (tresvale_resize._bands): output rows
computed band by band from just the input rows they need must be the bytes of
the whole-image functions on the converted image, for every split."""

import hashlib
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tresvale
from layouts import sample_layouts
from support import SANITIZED, run_python
from tresvale_resize import _bands
from tresvale_resize.convert import from_float, to_float

pytestmark = pytest.mark.kernels

MAXIMUM = {np.uint8: 255, np.uint16: 65535}


def samples(rng, shape, dtype, specials=False):
    if dtype is np.float32:
        x = rng.uniform(-0.25, 1.25, shape).astype(np.float32)
        if specials and x.size > 4:
            x.reshape(-1)[rng.integers(0, x.size, 2)] = [np.nan, np.inf]
        return x
    x = rng.integers(0, MAXIMUM[dtype] + 1, shape, dtype=dtype)
    x.reshape(-1)[:2] = [0, MAXIMUM[dtype]][: x.size]
    return x


def whole_image(method, x, h, w, lam, out=None):
    """What the tool computes for the whole image: convert, resize, convert
    back (to the input's type, or to `out`)."""
    dtype = x.dtype.type
    f = x if dtype is np.float32 else to_float(x, MAXIMUM[dtype])
    result = tresvale.dpid_resize(f, h, w, lam) if method == "dpid" else tresvale.cubic_resize(f, h, w)
    out = dtype if out is None else out
    return result if out is np.float32 else from_float(result, MAXIMUM[out]).astype(out)


def plan_for(method, shape, h, w, lam):
    return _bands.dpid_plan(shape, h, w, lam) if method == "dpid" else _bands.cubic_plan(shape, h, w)


def in_bands(plan, x, cuts, extra=0, poison=False):
    """The output rows band by band, each from a slice of `x` holding the rows
    input_rows names plus up to `extra` more on each side (NaN or garbage
    there when `poison`: they must not be read)."""
    parts = []
    for r0, r1 in zip(cuts, cuts[1:]):
        first, end = _bands.input_rows(plan, r0, r1)
        s, e = max(0, first - extra), min(x.shape[0], end + extra)
        band = np.array(x[s:e])
        if poison:
            junk = np.nan if band.dtype == np.float32 else 7
            band[: first - s] = junk
            band[end - s:] = junk
        parts.append(_bands.resize_rows(plan, band, s, r0, r1))
    return np.concatenate(parts)


def same_bytes(actual, expected):
    assert actual.dtype == expected.dtype and actual.shape == expected.shape
    # NaN results have one bit pattern on every path (the same sums), so bytes compare.
    assert np.ascontiguousarray(actual).tobytes() == np.ascontiguousarray(expected).tobytes()


@st.composite
def band_cases(draw):
    method = draw(st.sampled_from(["dpid", "cubic"]))
    dtype = draw(st.sampled_from([np.uint8, np.uint16, np.float32]))
    H, W = draw(st.integers(1, 64)), draw(st.integers(1, 64))
    channels = draw(st.sampled_from([None, 3, 4] if method == "dpid" else [None, 1, 3]))
    shape = (H, W) if channels is None else (H, W, channels)
    h, w = draw(st.integers(1, 2 * H + 2)), draw(st.integers(1, 2 * W + 2))
    lam = draw(st.sampled_from([0.0, 1.0, 0.5, 2.2, -0.5]))
    inner = draw(st.lists(st.integers(1, max(1, h - 1)), max_size=6)) if h > 1 else []
    cuts = sorted({0, h, *inner})
    return method, dtype, shape, h, w, lam, cuts, draw(st.integers(0, 3)), draw(st.integers(0, 2**32 - 1))


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(band_cases())
def test_any_split_gives_the_whole_image_bytes(case):
    method, dtype, shape, h, w, lam, cuts, extra, seed = case
    x = samples(np.random.default_rng(seed), shape, dtype, specials=True)
    plan = plan_for(method, shape, h, w, lam)
    same_bytes(in_bands(plan, x, cuts, extra=extra, poison=True), whole_image(method, x, h, w, lam))


@pytest.mark.parametrize("method,shape,h,w,lam", [
    ("dpid", (41, 37, 3), 9, 11, 0.5),   # shrink, general exponent
    ("dpid", (33, 40), 50, 17, 1.0),     # enlarge one axis
    ("cubic", (41, 37, 3), 9, 11, 0.0),  # height pass first
    ("cubic", (35, 44), 30, 13, 0.0),    # width pass first
    ("cubic", (29, 31, 1), 61, 20, 0.0),  # one channel spread to three
])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32])
def test_every_layout_of_the_band_source(method, shape, h, w, lam, dtype):
    x = samples(np.random.default_rng(5), shape, dtype)
    expected = whole_image(method, x, h, w, lam)
    plan = plan_for(method, shape, h, w, lam)
    cuts = [0, 1, h // 3, h // 3 + 2, h]
    for name, view in sample_layouts(x):
        parts = []
        for r0, r1 in zip(cuts, cuts[1:]):
            first, end = _bands.input_rows(plan, r0, r1)
            parts.append(_bands.resize_rows(plan, view[first:end], first, r0, r1))
        same_bytes(np.concatenate(parts), expected)
        # The whole image as one band, straight from the layout.
        same_bytes(_bands.resize_rows(plan, view, 0, 0, h), expected)


@pytest.mark.parametrize("method", ["dpid", "cubic"])
def test_a_band_reads_few_rows_of_a_tall_image(method):
    # 2000 rows to 100: a band of 5 output rows (input rows 800 .. 900) reads
    # those plus one neighbouring footprint for the guidance (20 rows each
    # side) or the reach of the cubic kernel beyond its footprint (2 x 20 - 20 / 2
    # rows each side), not the image.
    plan = plan_for(method, (2000, 30, 3), 100, 10, 0.5)
    first, end = _bands.input_rows(plan, 40, 45)
    margin = 20 if method == "dpid" else 30
    assert (first, end) == (800 - margin, 900 + margin)
    assert _bands.input_rows(plan, 0, 100) == (0, 2000)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_codes_convert_like_the_tool(dtype):
    # Every code through an identity resize comes back as itself; a
    # checkerboard enlarged overshoots [0, 1] both ways and saturates.
    codes = np.arange(MAXIMUM[dtype] + 1, dtype=dtype).reshape(-1, 256)
    plan = _bands.cubic_plan(codes.shape, *codes.shape)
    same_bytes(_bands.resize_rows(plan, codes, 0, 0, codes.shape[0]), codes)
    board = (np.indices((6, 7)).sum(axis=0) % 2 * MAXIMUM[dtype]).astype(dtype)
    for method in ("cubic", "dpid"):
        plan = plan_for(method, board.shape, 17, 19, 2.0)
        same_bytes(in_bands(plan, board, [0, 5, 6, 17]), whole_image(method, board, 17, 19, 2.0))


@pytest.mark.parametrize("method", ["dpid", "cubic"])
@pytest.mark.parametrize("band_type", [np.uint8, np.uint16, np.float32])
@pytest.mark.parametrize("out", [np.uint8, np.uint16, np.float32])
def test_any_sample_type_out(method, band_type, out):
    x = samples(np.random.default_rng(11), (45, 38, 3), band_type)
    plan = plan_for(method, x.shape, 13, 17, 0.5)
    parts = []
    for r0, r1 in ((0, 4), (4, 13)):
        first, end = _bands.input_rows(plan, r0, r1)
        parts.append(_bands.resize_rows(plan, x[first:end], first, r0, r1, out=np.dtype(out).name))
    same_bytes(np.concatenate(parts), whole_image(method, x, 13, 17, 0.5, out=out))


@pytest.mark.parametrize("call,error", [
    (lambda p, x: _bands.resize_rows(p, x[:5], 0, 0, 4), ValueError),        # a needed row is missing
    (lambda p, x: _bands.resize_rows(p, x[3:], 3, 0, 4), ValueError),        # rows before the band
    (lambda p, x: _bands.resize_rows(p, x[:, :-1], 0, 0, 4), ValueError),    # wrong width
    (lambda p, x: _bands.resize_rows(p, x[:, :, :1], 0, 0, 4), ValueError),  # wrong channels
    (lambda p, x: _bands.resize_rows(p, x.astype(np.int32), 0, 0, 4), TypeError),
    (lambda p, x: _bands.resize_rows(p, x.astype(">u2"), 0, 0, 4), TypeError),
    (lambda p, x: _bands.resize_rows(p, x, 0, 4, 4), ValueError),            # empty band
    (lambda p, x: _bands.resize_rows(p, x, 0, 0, 11), ValueError),           # past the last row
    (lambda p, x: _bands.resize_rows(object(), x, 0, 0, 4), TypeError),
    (lambda p, x: _bands.resize_rows(p, x, 0, 0, 4, "int8"), ValueError),
    (lambda p, x: _bands.resize_rows(p, x, 0, 0), TypeError),
    (lambda p, x: _bands.input_rows(p, 3, 2), ValueError),
    (lambda p, x: _bands.dpid_plan((20, 20, 2), 4, 4, 0.5), ValueError),
    (lambda p, x: _bands.cubic_plan((20, 20, 4), 4, 4), ValueError),
    (lambda p, x: _bands.cubic_plan((20, 0), 4, 4), ValueError),
    (lambda p, x: _bands.cubic_plan((20, 20), 0, 4), ValueError),
    (lambda p, x: _bands.cubic_plan([20, 20], 4, 4), TypeError),
])
def test_refused_calls(call, error):
    x = np.zeros((40, 20, 3), np.uint8)
    plan = _bands.dpid_plan(x.shape, 10, 5, 0.5)
    with pytest.raises(error):
        call(plan, x)


@pytest.mark.skipif(SANITIZED, reason="the memory there is comes from an address-space limit")
@pytest.mark.parametrize("method", ["dpid", "cubic"])
def test_bands_fit_where_the_whole_image_does_not(method):
    # In a child whose address space may grow by 48 MB beyond what it holds
    # with the 36 MB uint8 image, 10-row bands of a 6000 x 2000 x 3 image
    # (a 144 MB float32 image) come out, and equal the whole-image bytes.
    code = f"""
        import hashlib, resource, numpy as np
        from tresvale_resize import _bands
        x = np.random.default_rng(3).integers(0, 256, (6000, 2000, 3), dtype=np.uint8)
        plan = {"_bands.dpid_plan(x.shape, 300, 100, 0.5)" if method == "dpid" else "_bands.cubic_plan(x.shape, 300, 100)"}
        with open("/proc/self/status") as f:
            held = next(int(l.split()[1]) for l in f if l.startswith("VmSize")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (held + (48 << 20),) * 2)
        parts = []
        for r0 in range(0, 300, 10):
            first, end = _bands.input_rows(plan, r0, r0 + 10)
            parts.append(_bands.resize_rows(plan, x[first:end], first, r0, r0 + 10))
        print(hashlib.sha256(np.concatenate(parts).tobytes()).hexdigest())
    """
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    x = np.random.default_rng(3).integers(0, 256, (6000, 2000, 3), dtype=np.uint8)
    expected = whole_image(method, x, 300, 100, 0.5)
    assert result.stdout.strip() == hashlib.sha256(expected.tobytes()).hexdigest()


@pytest.mark.parametrize("method", ["dpid", "cubic"])
def test_threads_share_one_plan(method):
    # Bands of one plan computed at once on eight threads (the lock is released
    # while they compute) are the bands computed one after another.
    x = samples(np.random.default_rng(9), (400, 300, 3), np.uint16)
    plan = plan_for(method, x.shape, 96, 70, 0.5)
    cuts = list(range(0, 97, 6))
    expected = in_bands(plan, x, cuts)

    def band(r0):
        first, end = _bands.input_rows(plan, r0, r0 + 6)
        return _bands.resize_rows(plan, x[first:end], first, r0, r0 + 6)

    with ThreadPoolExecutor(8) as pool:
        same_bytes(np.concatenate(list(pool.map(band, cuts[:-1]))), expected)
