"""Memory the results and the private copies are written into.

Results are computed straight into the new NumPy array, whose memory is not
zero-filled, and dpid_resize copies its input into buffers that earlier calls
have used. Every element must be written, whatever the memory held before.
"""

import os
import pickle
import threading

import numpy as np
import pytest

import tresvale
from layouts import assert_same_bits, bits, layouts
from support import run_python

pytestmark = pytest.mark.kernels

F32 = np.float32
RNG = np.random.default_rng(77)

# Small results (NumPy keeps freed blocks under 1 KiB for the next array of the
# same byte size), reaching every way a result is written: all-empty footprints
# (zeros), box means, the guidance fallback, both cubic pass orders, the spread
# of one channel, the simple two-pass form (enlarging 1 x 1 has no taps to plan).
BOX, GREY, RGB = RNG.random((31, 29, 3), F32), RNG.random((31, 29), F32), RNG.random((40, 30, 3), F32)
WIDE, ONE, TINY = RNG.random((30, 40), F32), RNG.random((20, 24, 1), F32), RNG.random((3, 4), F32)
RESULT_CASES = [
    ("dpid empty input", lambda: tresvale.dpid_resize(np.zeros((0, 5), F32), 6, 7, 0.5)),
    ("dpid empty input rgb", lambda: tresvale.dpid_resize(np.zeros((5, 0, 3), F32), 6, 7, 0.0)),
    ("dpid box means", lambda: tresvale.dpid_resize(BOX, 6, 7, 0.0)),
    ("dpid weighted", lambda: tresvale.dpid_resize(GREY, 9, 11, 0.5)),
    ("dpid guidance fallback", lambda: tresvale.dpid_resize(np.ones((12, 14), F32), 6, 7, 1.0)),
    ("cubic width first", lambda: tresvale.cubic_resize(RGB, 8, 5)),
    ("cubic height first", lambda: tresvale.cubic_resize(WIDE, 5, 13)),
    ("cubic spread", lambda: tresvale.cubic_resize(ONE, 7, 9)),
    ("cubic enlarging", lambda: tresvale.cubic_resize(TINY, 11, 17)),
]


def poisoned_call(call, nbytes, value):
    """`call()` just after freeing a block of `nbytes` bytes filled with `value`."""
    junk = np.full(nbytes // 4, value, F32)
    address = junk.ctypes.data
    del junk
    out = call()
    return out, out.nbytes == nbytes and out.ctypes.data == address


def test_every_result_element_is_written():
    reused = 0
    for name, make in RESULT_CASES:
        expected = make()
        for value in (np.nan, -7.0, 0.0):
            got, hit = poisoned_call(make, expected.nbytes, value)
            reused += hit
            assert_same_bits(got, expected, f"{name} over {value}")
            assert got.flags["OWNDATA"] and got.base is None and type(got) is np.ndarray
    # Otherwise this test would check nothing: the results must have landed in
    # the poisoned blocks at least some of the time.
    assert reused >= len(RESULT_CASES), reused


def test_empty_input_result_is_zeros_over_dirty_memory():
    out, _ = poisoned_call(lambda: tresvale.dpid_resize(np.zeros((0, 4), F32), 5, 6, 0.5), 5 * 6 * 4, np.nan)
    assert np.array_equal(bits(out), np.zeros((5, 6), np.uint32))


# ---- the private copy: any layout, row-major, pooled --------------------------------

@pytest.mark.parametrize("shape", [(40, 2100), (2100, 40), (37, 700, 3), (40, 176, 3), (33, 50, 4)])
def test_copy_keeps_every_value_in_every_layout(shape):
    # At the input's own size with l = 0 each output is its input pixel.
    arr = RNG.standard_normal(shape).astype(F32)
    expected = arr if len(shape) == 2 else arr[:, :, :3]
    for layout, view in layouts(arr):
        assert_same_bits(tresvale.dpid_resize(view, shape[0], shape[1], 0.0), expected, layout)


# Inputs of 4 MiB and more, whose copies go through the pool.
POOL_SHAPES = [(1024, 1030), (600, 620, 3), (1100, 1000), (520, 540, 4), (800, 800, 3)]
POOL_LAYOUTS = ["c", "fortran", "swapped", "flipped", "planar"]


def pool_input(shape, seed):
    return np.random.default_rng(seed).standard_normal(shape).astype(F32)


def in_layout(arr, layout):
    if layout == "fortran":
        return np.asfortranarray(arr)
    if layout == "swapped":
        axes = (1, 0) + tuple(range(2, arr.ndim))
        return np.ascontiguousarray(arr.transpose(axes)).transpose(axes)
    if layout == "flipped":
        return np.ascontiguousarray(arr[::-1, ::-1])[::-1, ::-1]
    if layout == "planar" and arr.ndim == 3:
        return np.moveaxis(np.ascontiguousarray(np.moveaxis(arr, 2, 0)), 0, 2)
    return arr


def pool_call(arr, k):
    return tresvale.dpid_resize(arr, 37 + k, 41 + k, (0.0, 0.5, 1.0)[k % 3])


def test_pooled_copies_give_fresh_process_results(tmp_path):
    # Expected results from a fresh process, computed in order of increasing
    # input size so that each copy there goes to fresh (never used) memory.
    cases = [(s, i) for i, s in enumerate(POOL_SHAPES)]
    order = sorted(range(len(cases)), key=lambda i: np.prod(POOL_SHAPES[i]))
    out = tmp_path / "expected.pkl"
    r = run_python(f"""
        import pickle, sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from test_result_memory import POOL_SHAPES, pool_input, pool_call
        results = {{}}
        for i in {order!r}:
            results[i] = pool_call(pool_input(POOL_SHAPES[i], i), i)
        pickle.dump(results, open({str(out)!r}, "wb"))
    """)
    assert r.returncode == 0, r.stderr
    expected = pickle.load(open(out, "rb"))

    inputs = {(i, layout): in_layout(pool_input(s, i), layout) for s, i in cases for layout in POOL_LAYOUTS}
    errors = []

    def worker(t):
        try:
            for n in range(12):
                i = (t * 5 + n * 3) % len(cases)
                layout = POOL_LAYOUTS[(t + n) % len(POOL_LAYOUTS)]
                assert_same_bits(pool_call(inputs[(i, layout)], i), expected[i], f"thread {t} case {i} {layout}")
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors[0]


# ---- when NumPy cannot allocate the result ---------------------------------------

LIMITED = """
    import resource, sys
    import numpy as np, tresvale
    small = np.ones((8, 8), np.float32)
    tresvale.cubic_resize(small, 2, 2), tresvale.dpid_resize(small, 2, 2, 0.5)
    with open("/proc/self/status") as f:
        vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (vm + (512 << 20), vm + (512 << 20)))
    # 300 MiB results fit once, not twice.
    for call in (lambda n: tresvale.cubic_resize(small, n, n), lambda n: tresvale.dpid_resize(small, n, n, 0.0)):
        print(call(8868).shape)
        try:
            call(20000)
        except MemoryError as e:
            print(type(e).__name__, e)
        print(call(3).shape)
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's shadow memory and quarantine do not fit an address-space limit")
def test_result_that_numpy_cannot_allocate_is_memory_error():
    r = run_python(LIMITED)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert r.stdout.splitlines() == [
        "(8868, 8868)", "MemoryError memory allocation of 1600000000 bytes failed", "(3, 3)",
    ] * 2


def test_later_copies_reuse_the_memory_of_earlier_ones():
    # The first copy of a 64 MiB input faults its new pages in; later ones find
    # them mapped already (huge pages or not, far fewer faults).
    r = run_python("""
        import resource
        import numpy as np, tresvale
        x = np.ones((4096, 4096), np.float32)
        tresvale.dpid_resize(np.ones((4, 4), np.float32), 1, 1, 0.0)
        faults = []
        for _ in range(3):
            before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            tresvale.dpid_resize(x, 0, 0, 0.0)
            faults.append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before)
        print(*faults)
    """)
    assert r.returncode == 0, r.stderr
    first, *later = map(int, r.stdout.split())
    assert first >= 16 and all(n * 4 < first for n in later), (first, later)
