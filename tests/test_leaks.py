"""100,000 calls mixing successes with every kind of failure leave memory flat.

Resident memory (from /proc/self/statm) must not grow beyond a small tolerance
after a warm-up, and the reference counts of the inputs, of the argument
objects and of the exception classes must come back unchanged.
"""

import contextlib
import gc
import os
import sys

import numpy as np

import tresvale
from support import internal_failure_class
from support import registry, write_borrow_possible

F32 = np.float32
CALLS = 100_000
WARMUP = 10_000
# Growth allowed after the warm-up: a leaked 4 x 4 result in one case of the 36
# (about 3,000 calls each) would already exceed it; the noise is a few KiB.
RSS_TOLERANCE = 256 << 10




INTERNAL = internal_failure_class()


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Raising:
    def __init__(self, exc_type, with_cause=False):
        self.exc_type = exc_type
        self.cause = ValueError("the cause") if with_cause else None

    def __index__(self):
        if self.cause is not None:
            raise self.exc_type("from __index__") from self.cause
        raise self.exc_type("from __index__")

    __float__ = __index__


class FloatOnly:
    def __float__(self):
        return 0.75


grey = np.random.default_rng(1).random((5, 6), F32)
rgb = np.random.default_rng(2).random((5, 6, 3), F32)
rgba = np.random.default_rng(3).random((4, 5, 4), F32)
one = np.random.default_rng(4).random((4, 5, 1), F32)
two = np.random.default_rng(5).random((4, 5, 2), F32)
flipped = rgb[::-1, ::-2]
rank1 = np.zeros(3, F32)
rank4 = np.zeros((2, 2, 3, 1), F32)
empty_rows = np.zeros((0, 6), F32)
doubles = np.zeros((4, 4), np.float64)
huge_int = 2**64
big_l = 2**2000
h_index = Index(3)
wide = Index(1000)            # its value, a non-cached int, is watched as well
huge_index = Index(2**40)
l_obj = FloatOnly()
raising = [Raising(ValueError), Raising(TypeError, True), Raising(MemoryError), Raising(KeyError)]
resumed = None  # set below: an __index__ that raises the internal-failure exception itself

INPUTS = [grey, rgb, rgba, one, two, flipped, rank1, rank4, empty_rows, doubles]
OBJECTS = INPUTS + [h_index, wide, wide.v, huge_index, huge_index.v, l_obj, huge_int, big_l] + raising

dpid, cubic = tresvale.dpid_resize, tresvale.cubic_resize

# (kind, call): the kind is the exception type the call must end in, or None.
CASES = [
    (None, lambda: dpid(grey, 2, 3, 0.5)),
    (None, lambda: dpid(rgb, h_index, 4, l_obj)),
    (None, lambda: dpid(rgba, 2, 2, 0.0)),
    (None, lambda: dpid(w=2, l=1.5, h=3, input=flipped)),
    (None, lambda: dpid(rgb, 0, 4, 1.0)),
    (None, lambda: cubic(grey, 7, 3)),
    (None, lambda: cubic(one, 3, 8)),
    (None, lambda: cubic(flipped, h=4, w=h_index)),
    (None, lambda: dpid(grey, 1, wide, 0.5)),
    # argument binding
    (TypeError, lambda: dpid()),
    (TypeError, lambda: cubic(grey, 1, 1, 1)),
    (TypeError, lambda: cubic(grey, 1, h=1)),
    (TypeError, lambda: cubic(grey, 1, 1, l=1)),
    # conversions
    (TypeError, lambda: cubic(doubles, 1, 1)),
    (TypeError, lambda: dpid([1.0], 1, 1, 0.5)),
    (TypeError, lambda: cubic(grey, "3", 1)),
    (TypeError, lambda: dpid(grey, 1, 1, "x")),
    (OverflowError, lambda: cubic(grey, -1, 1)),
    (OverflowError, lambda: cubic(grey, 1, huge_int)),
    (OverflowError, lambda: dpid(grey, 1, 1, big_l)),
    (ValueError, lambda: cubic(grey, raising[0], 1)),
    (TypeError, lambda: dpid(grey, 1, 1, raising[1])),
    (MemoryError, lambda: dpid(grey, raising[2], 1, 0.5)),
    (KeyError, lambda: cubic(rgb, 1, raising[3])),
    (INTERNAL, lambda: cubic(grey, resumed, 1)),
    # internal failures
    (INTERNAL, lambda: dpid(rank1, 1, 1, 0.5)),
    (INTERNAL, lambda: cubic(rank4, 1, 1)),
    (INTERNAL, lambda: cubic(rgba, 2, 2)),
    (INTERNAL, lambda: cubic(empty_rows, 2, 2)),
    (INTERNAL, lambda: dpid(two, 2, 2, 0.5)),
    (INTERNAL, lambda: cubic(grey, 2**62, 4)),
    (INTERNAL, lambda: dpid(grey, 2**61, 2, 0.5)),
    (INTERNAL, lambda: dpid(rgb, 2**62, 0, 0.5)),  # NumPy refuses the empty result
    # allocations that cannot succeed
    (MemoryError, lambda: cubic(grey, huge_index, 2**20)),
    (MemoryError, lambda: dpid(grey, 2**40, 2**20, 0.5)),
    (MemoryError, lambda: cubic(grey, 2**53, 0)),
]


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@contextlib.contextmanager
def quiet_stderr():
    """Each internal failure writes a diagnostic to fd 2; send them all to /dev/null."""
    sys.stderr.flush()
    saved = os.dup(2)
    devnull = os.open(os.devnull, os.O_WRONLY)
    python_stderr = sys.stderr
    try:
        os.dup2(devnull, 2)
        sys.stderr = open(os.devnull, "w")  # NumPy's and resumed exceptions print here
        yield
    finally:
        sys.stderr.close()
        sys.stderr = python_stderr
        os.dup2(saved, 2)
        os.close(saved)
        os.close(devnull)


def run(n):
    for i in range(n):
        kind, call = CASES[i % len(CASES)]
        try:
            call()
        except BaseException as e:  # noqa: BLE001 - classified right here
            if type(e) is not kind:
                raise AssertionError(f"case {i % len(CASES)} raised {e!r}, expected {kind}") from None
        else:
            if kind is not None:
                raise AssertionError(f"case {i % len(CASES)} succeeded, expected {kind}")


def counts():
    gc.collect()
    watched = OBJECTS + [INTERNAL, TypeError, OverflowError, ValueError, MemoryError, KeyError]
    return [sys.getrefcount(o) for o in watched]


def test_hundred_thousand_mixed_calls_leak_nothing():
    global resumed
    resumed = Raising(INTERNAL)
    OBJECTS.append(resumed)
    try:
        with quiet_stderr():
            run(WARMUP)
            refs, rss = counts(), rss_bytes()
            run(CALLS)
            refs_after, rss_after = counts(), rss_bytes()
    finally:
        OBJECTS.pop()
    print(f"\nresident memory: {rss / 2**20:.2f} MiB after warm-up, {rss_after / 2**20:.2f} MiB after "
          f"{CALLS} calls ({(rss_after - rss) / 1024:+.0f} KiB)")
    assert refs_after == refs
    assert rss_after - rss <= RSS_TOLERANCE, f"resident memory grew by {(rss_after - rss) / 1024:.0f} KiB"
    reg = registry()
    for arr in INPUTS:
        assert write_borrow_possible(reg, arr)

