"""Accepted and rejected inputs, layouts, the result's form, and the borrow registry."""

import sys

import numpy as np
import pytest

import tresvale
from layouts import assert_same_bits, layouts
from support import MULTIARRAY, REGISTRY_ATTRIBUTE, registry, run_python, write_borrow_possible

# Bit-exact checks of the kernels: re-run on every instruction-set path.
pytestmark = pytest.mark.kernels

RNG = np.random.default_rng(1234)


def calls():
    return [
        ("dpid", lambda a: tresvale.dpid_resize(a, 3, 5, 0.5)),
        ("cubic", lambda a: tresvale.cubic_resize(a, 3, 5)),
        ("cubic_up", lambda a: tresvale.cubic_resize(a, 9, 11)),
    ]


@pytest.mark.parametrize("shape", [(6, 7), (6, 7, 3), (5, 4, 4)])
@pytest.mark.parametrize("name, call", calls())
def test_layouts_give_identical_results(shape, name, call):
    if name.startswith("cubic") and len(shape) == 3 and shape[2] == 4:
        shape = (5, 4, 1)
    arr = RNG.standard_normal(shape).astype(np.float32)
    expected = call(np.ascontiguousarray(arr))
    for layout, view in layouts(arr):
        before = np.array(view, copy=True)
        assert_same_bits(call(view), expected, f"{name} {layout}")
        assert_same_bits(view, before, f"{layout} left unchanged")


def test_read_only_input_stays_read_only():
    a = np.ones((4, 4), np.float32)
    a.flags.writeable = False
    tresvale.cubic_resize(a, 2, 2)
    tresvale.dpid_resize(a, 2, 2, 1.0)
    assert not a.flags.writeable


@pytest.mark.parametrize("obj, qualname", [
    (np.zeros((2, 2), np.float64), "ndarray"),
    (np.zeros((2, 2), np.float16), "ndarray"),
    (np.zeros((2, 2), np.int32), "ndarray"),
    (np.zeros((2, 2), ">f4" if sys.byteorder == "little" else "<f4"), "ndarray"),
    ([[1.0, 2.0]], "list"),
    (np.float32(1.0), "float32"),
    (None, "NoneType"),
])
@pytest.mark.parametrize("fn", [lambda a: tresvale.dpid_resize(a, 1, 1, 0.0), lambda a: tresvale.cubic_resize(a, 1, 1)])
def test_rejected_inputs(obj, qualname, fn):
    with pytest.raises(TypeError) as info:
        fn(obj)
    assert str(info.value) == f"argument 'input': '{qualname}' object cannot be converted to 'numpy.ndarray[float32]'"


@pytest.mark.parametrize("shape", [(), (3,), (2, 2, 3, 1)])
def test_other_ranks_pass_exchange_and_fail_in_computation(shape):
    a = np.zeros(shape, np.float32)
    for call in (lambda: tresvale.dpid_resize(a, 1, 1, 0.0), lambda: tresvale.cubic_resize(a, 1, 1)):
        with pytest.raises(BaseException) as info:
            call()
        assert not isinstance(info.value, Exception)
        assert "incompatible" in str(info.value)


@pytest.mark.parametrize("result, shape", [
    (lambda: tresvale.cubic_resize(np.ones((4, 6), np.float32), 3, 5), (3, 5)),
    (lambda: tresvale.cubic_resize(np.ones((4, 6, 3), np.float32), 3, 5), (3, 5, 3)),
    (lambda: tresvale.dpid_resize(np.ones((4, 6, 4), np.float32), 3, 5, 1.0), (3, 5, 3)),
    (lambda: tresvale.dpid_resize(np.ones((4, 6), np.float32), 0, 5, 1.0), (0, 5)),
    (lambda: tresvale.dpid_resize(np.ones((4, 6, 3), np.float32), 3, 0, 1.0), (3, 0, 3)),
    (lambda: tresvale.cubic_resize(np.ones((4, 6, 1), np.float32), 0, 5), (0, 5, 3)),
])
def test_result_form(result, shape):
    out = result()
    assert type(out) is np.ndarray and out.dtype == np.float32 and out.dtype.isnative
    assert out.shape == shape
    if 0 in shape:
        assert out.strides == (0,) * len(shape)
    else:
        assert out.strides == tuple(int(np.prod(shape[k + 1:], dtype=np.int64)) * 4 for k in range(len(shape)))
    for flag in ("C_CONTIGUOUS", "OWNDATA", "WRITEABLE", "ALIGNED"):
        assert out.flags[flag], flag
    assert out.base is None


def test_result_shares_no_memory():
    a = np.ones((4, 4), np.float32)
    r1 = tresvale.cubic_resize(a, 4, 4)
    r1[...] = 7
    assert np.all(a == 1)
    assert np.all(tresvale.cubic_resize(a, 4, 4) == 1)


# ---- the borrow registry --------------------------------------------------------

def test_registry_published_after_first_call():
    r = run_python(f"""
        import importlib, numpy as np, tresvale
        m = importlib.import_module("{MULTIARRAY}")
        print(hasattr(m, "{REGISTRY_ATTRIBUTE}"))
        tresvale.cubic_resize(np.ones((2, 2), np.float32), 1, 1)
        print(type(getattr(m, "{REGISTRY_ATTRIBUTE}")).__name__)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["False", "PyCapsule"]
    assert registry().version == 1


FAILING_CALLS = [
    lambda a: tresvale.cubic_resize(a, "x", 1),                 # argument error after the borrow
    lambda a: tresvale.dpid_resize(a, 1, 1, "x"),
    lambda a: tresvale.cubic_resize(a, 2**40, 2**20),            # MemoryError
    lambda a: tresvale.cubic_resize(a[:0], 2, 2),               # internal failure in the computation
    lambda a: tresvale.dpid_resize(a[0], 2, 2, 0.0),            # rank 1
    lambda a: tresvale.cubic_resize(a, 2, 2),                   # success
    lambda a: tresvale.dpid_resize(a, 2, 2, 0.5),
]


@pytest.mark.parametrize("call", FAILING_CALLS)
def test_no_registration_or_reference_left(call):
    reg = registry()
    a = np.ones((4, 4), np.float32)
    refs = sys.getrefcount(a)
    try:
        call(a)
    except BaseException:
        pass
    assert sys.getrefcount(a) == refs
    assert write_borrow_possible(reg, a)
    assert write_borrow_possible(reg, a[1:])


def test_write_borrow_blocks_overlapping_reads():
    reg = registry()
    base = np.ones((6, 6), np.float32)
    top, bottom = base[:3], base[3:]
    assert reg.acquire_write(reg.table, top) == 0
    try:
        assert tresvale.cubic_resize(bottom, 2, 2).shape == (2, 2)  # disjoint memory
        with pytest.raises(BaseException) as info:
            tresvale.cubic_resize(base[2:4], 2, 2)
        assert "already" in str(info.value) and "borrowed" in str(info.value)
        assert reg.acquire_read(reg.table, top) == -1
    finally:
        reg.release_write(reg.table, top)
    assert tresvale.cubic_resize(base, 2, 2).shape == (2, 2)


def test_readers_share():
    reg = registry()
    a = np.ones((4, 4), np.float32)
    assert reg.acquire_read(reg.table, a) == 0
    try:
        assert tresvale.dpid_resize(a, 2, 2, 1.0).shape == (2, 2)
        assert reg.acquire_write(reg.table, a) == -1
    finally:
        reg.release_read(reg.table, a)
    assert write_borrow_possible(reg, a)


def test_numpy_not_importable():
    r = run_python("""
        import sys
        sys.modules["numpy"] = None
        import tresvale
        for arg in ([1.0], object()):
            try:
                tresvale.cubic_resize(arg, 1, 1)
            except BaseException as e:
                print(isinstance(e, Exception), str(e).split(":")[0])
        try:
            tresvale.dpid_resize()
        except TypeError as e:
            print("binding first")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["False Failed to access NumPy array API capsule"] * 2 + ["binding first"]
    assert "ModuleNotFoundError" in r.stderr or "ImportError" in r.stderr


@pytest.mark.skipif(int(np.__version__.split(".")[0]) < 2, reason="NumPy 1.x limits arrays to 32 dimensions")
def test_more_than_32_dimensions_is_internal_failure():
    a = np.zeros((1,) * 33, np.float32)
    refs = sys.getrefcount(a)
    with pytest.raises(BaseException) as info:
        tresvale.cubic_resize(a, 1, 1)
    assert not isinstance(info.value, Exception)
    assert str(info.value).startswith("unexpected dimensionality: NumPy is expected to limit arrays to 32")
    assert sys.getrefcount(a) == refs
    assert write_borrow_possible(registry(), a)
