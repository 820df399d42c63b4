"""Oversized requests beyond those in test_failure.py: the channel factor of rank-3
results, the largest size, empty results with a huge other axis, and long
(broadcast, memory-free) input axes whose copies or tables cannot be had.

An element count or byte size that overflows is an internal failure ("array
shape too large...", "capacity overflow"); a size no machine can allocate is
MemoryError. Neither ends the process: every case is followed by a working call,
and leaves no reference and no borrow on its input.
"""

import sys

import numpy as np
import pytest

import tresvale
from support import internal_failure_class
from support import registry, write_borrow_possible

F32 = np.float32
SHAPE = "array shape too large"
CAPACITY = "capacity overflow"
U64_MAX = 2**64 - 1

grey = np.ones((4, 4), F32)
rgb = np.ones((4, 4, 3), F32)


def long_axis(n, channels=None):
    """An n x 1 (x channels) input that costs no memory: every row is the same element."""
    base = np.ones((1, 1) if channels is None else (1, 1, channels), F32)
    return np.broadcast_to(base, (n, 1) if channels is None else (n, 1, channels))


def memory(nbytes=None):
    """MemoryError; with the byte count where it is the result's or the copy's size."""
    return MemoryError, "memory allocation of " + (f"{nbytes} bytes failed" if nbytes else "")


CASES = [
    # The result's channel factor: h x w fits, h x w x 3 does not.
    ("cubic rank 3, 3 * 2^62 elements", lambda: tresvale.cubic_resize(rgb, 2**62, 1), None, SHAPE),
    ("dpid rank 3, 3 * 2^62 elements", lambda: tresvale.dpid_resize(rgb, 1, 2**62, 0.5), None, SHAPE),
    ("cubic rank 3, 12 * 2^60 bytes", lambda: tresvale.cubic_resize(rgb, 2**60, 1), None, CAPACITY),
    ("dpid rank 3, 12 * 2^60 bytes", lambda: tresvale.dpid_resize(rgb, 2**30, 2**30, 0.5), None, CAPACITY),
    ("dpid rank 3, 12 * 2^55 bytes", lambda: tresvale.dpid_resize(rgb, 2**55, 1, 0.5), *memory(12 * 2**55)),
    ("cubic rank 3, 12 * 2^55 bytes", lambda: tresvale.cubic_resize(rgb, 1, 2**55), *memory(12 * 2**55)),
    ("dpid largest sizes", lambda: tresvale.dpid_resize(grey, U64_MAX, U64_MAX, 0.5), None, SHAPE),
    ("cubic largest size", lambda: tresvale.cubic_resize(grey, U64_MAX, 1), None, SHAPE),
    # An empty result whose other axis is huge.
    ("dpid 0 x 2^64-1", lambda: tresvale.dpid_resize(grey, 0, U64_MAX, 0.5), None, SHAPE),
    ("dpid 2^61 x 0, refused by NumPy", lambda: tresvale.dpid_resize(grey, 2**61, 0, 0.5),
     None, "Python API call failed"),
    ("cubic 2^62 x 0, its tables overflow", lambda: tresvale.cubic_resize(grey, 2**62, 0), None, CAPACITY),
    ("cubic 0 x 2^55, its tables cannot be had", lambda: tresvale.cubic_resize(grey, 0, 2**55),
     *memory()),
    # Long input axes: the private copy, or the tables of the axis.
    ("dpid copy of 2^55 rows", lambda: tresvale.dpid_resize(long_axis(2**55), 2, 1, 0.5), *memory(2**57)),
    ("dpid copy of 2^60 rows", lambda: tresvale.dpid_resize(long_axis(2**60), 2, 1, 0.5), *memory(2**62)),
    ("dpid copy of 2^55 rows x 3", lambda: tresvale.dpid_resize(long_axis(2**55, 3), 2, 1, 0.5),
     *memory(3 * 2**57)),
    ("cubic mirror table of 2^55 rows", lambda: tresvale.cubic_resize(long_axis(2**55), 2, 1),
     *memory()),
    ("cubic mirror table of 2^60 rows", lambda: tresvale.cubic_resize(long_axis(2**60, 1), 2, 1), None, CAPACITY),
]




INTERNAL = internal_failure_class()


@pytest.mark.parametrize("name, call, kind, message", CASES, ids=[c[0] for c in CASES])
def test_oversized_request_fails_cleanly(name, call, kind, message):
    inputs = [grey, rgb]
    refs = [sys.getrefcount(a) for a in inputs]
    with pytest.raises(BaseException) as info:
        call()
    e = info.value
    if kind is None:
        assert type(e) is INTERNAL, repr(e)
        assert str(e).startswith(message), str(e)
    else:
        assert type(e) is kind and str(e).startswith(message) and str(e).endswith(" bytes failed"), repr(e)
    del e, info
    assert [sys.getrefcount(a) for a in inputs] == refs
    reg = registry()
    assert all(write_borrow_possible(reg, a) for a in inputs)
    assert tresvale.cubic_resize(rgb, 2, 3).shape == (2, 3, 3)
    assert tresvale.dpid_resize(grey, 3, 2, 0.5).shape == (3, 2)
