"""Calls from many threads at once, and other Python threads running during a call.

Sixteen threads call both functions for a few seconds on shared and private
inputs; every result (and every failure) must equal the serial one, and every
thread must finish well within its timeout. While one long call computes, or
fails inside the computation, another Python thread must keep making progress.
The first calls and first failures of a fresh process may race, too.
"""

import sys
import threading
import time

import numpy as np
import pytest

import tresvale
from layouts import assert_same_bits
from support import registry, write_borrow_possible
from support import run_python

# Bit-exact checks of the kernels: re-run on every instruction-set path.
pytestmark = pytest.mark.kernels

F32 = np.float32
THREADS = 16
DURATION = 3.0
JOIN_TIMEOUT = 120.0

RNG = np.random.default_rng(2024)
SHARED = {
    "rgb": RNG.standard_normal((96, 128, 3)).astype(F32),
    "grey": RNG.random((150, 110), F32),
    "rgba": RNG.random((64, 72, 4), F32),
    "one": RNG.random((40, 50, 1), F32),
}

# (name, input key, call); some calls fail inside the computation on purpose.
CASES = [
    ("dpid rgb", "rgb", lambda a: tresvale.dpid_resize(a, 24, 32, 0.5)),
    ("dpid grey", "grey", lambda a: tresvale.dpid_resize(a, 50, 37, 1.0)),
    ("dpid rgba", "rgba", lambda a: tresvale.dpid_resize(a, 16, 18, 0.0)),
    ("dpid up", "grey", lambda a: tresvale.dpid_resize(a, 170, 120, 2.0)),
    ("cubic rgb up", "rgb", lambda a: tresvale.cubic_resize(a, 150, 200)),
    ("cubic grey down", "grey", lambda a: tresvale.cubic_resize(a, 33, 47)),
    ("cubic one channel", "one", lambda a: tresvale.cubic_resize(a, 61, 29)),
    ("cubic rgba fails", "rgba", lambda a: tresvale.cubic_resize(a, 20, 20)),
    ("dpid rank 1 fails", "grey", lambda a: tresvale.dpid_resize(a[0], 4, 4, 0.5)),
    ("cubic empty axis fails", "grey", lambda a: tresvale.cubic_resize(a[:0], 4, 4)),
]


def outcome(call, arr):
    try:
        return ("result", call(arr))
    except BaseException as e:  # noqa: BLE001 - internal failures derive from BaseException
        return ("failure", type(e), str(e))


def same_outcome(got, expected, what):
    assert got[0] == expected[0], f"{what}: {got[:3]!r:.200} instead of {expected[:3]!r:.200}"
    if got[0] == "result":
        assert_same_bits(got[1], expected[1], what)
    else:
        assert got[1:] == expected[1:], what


def private_layouts(arr, seed):
    """A private copy of `arr` in a layout of its own (same values)."""
    kind = seed % 3
    if kind == 0:
        return np.ascontiguousarray(arr[::-1, ::-1])[::-1, ::-1]
    if kind == 1:
        return np.asfortranarray(arr)
    return arr.copy()


def test_sixteen_threads_agree_with_serial_results():
    expected = [outcome(call, SHARED[key]) for _, key, call in CASES]
    assert {e[0] for e in expected} == {"result", "failure"}
    refs = {k: sys.getrefcount(v) for k, v in SHARED.items()}

    errors, counts = [], [0] * THREADS
    start = threading.Barrier(THREADS + 1)
    deadline = [0.0]

    def worker(t):
        private = {k: private_layouts(v, t) for k, v in SHARED.items()}
        start.wait()
        i = t
        try:
            while time.monotonic() < deadline[0]:
                name, key, call = CASES[i % len(CASES)]
                arr = SHARED[key] if (i // len(CASES) + t) % 2 == 0 else private[key]
                same_outcome(outcome(call, arr), expected[i % len(CASES)], f"thread {t}: {name}")
                counts[t] += 1
                i += 1
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(t,), daemon=True) for t in range(THREADS)]
    for th in threads:
        th.start()
    deadline[0] = time.monotonic() + DURATION
    start.wait()
    for th in threads:
        th.join(timeout=JOIN_TIMEOUT)
    assert not any(th.is_alive() for th in threads), "a thread did not finish: deadlock?"
    assert not errors, errors[0]
    assert min(counts) > 0, counts
    assert {k: sys.getrefcount(v) for k, v in SHARED.items()} == refs
    reg = registry()
    for arr in SHARED.values():
        assert write_borrow_possible(reg, arr)


class Ticker(threading.Thread):
    """A pure-Python loop that notes the time every few hundred increments."""

    def __init__(self):
        super().__init__(daemon=True)
        self.stamps = []
        self.count = 0
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            self.count += 1
            if self.count % 256 == 0:
                self.stamps.append(time.perf_counter())


def _long_dpid():
    a = np.random.default_rng(5).random((2000, 2000, 3), F32)
    return lambda: tresvale.dpid_resize(a, 1500, 1500, 0.5)


def _long_cubic():
    # Shrinking reads the whole (broadcast, so memory-free) input; the result,
    # copied with the lock held, stays small.
    row = np.random.default_rng(6).random((1, 16000, 3), F32)
    a = np.broadcast_to(row, (16000, 16000, 3))
    return lambda: tresvale.cubic_resize(a, 1000, 1000)


def _long_cubic_failure():
    # Four channels cannot become three; that is found only after both tables of
    # the two-million-sample axes have been built (no pixel memory: a broadcast view).
    a = np.broadcast_to(F32(1.0), (2 * 10**6, 2 * 10**6, 4))
    return lambda: tresvale.cubic_resize(a, 8, 8)


def _measure(call):
    """(duration, ticks during the call, longest stretch without a tick, failure or None)."""
    ticker = Ticker()
    ticker.start()
    while not ticker.stamps:
        time.sleep(0.001)
    t0 = time.perf_counter()
    try:
        call()
        failed = None
    except BaseException as e:  # noqa: BLE001
        failed = e
    t1 = time.perf_counter()
    ticker.halt.set()
    ticker.join(timeout=JOIN_TIMEOUT)
    assert not ticker.is_alive()
    inside = [s for s in ticker.stamps if t0 <= s <= t1]
    points = [t0] + inside + [t1]
    return t1 - t0, len(inside), max(b - a for a, b in zip(points, points[1:])), failed


@pytest.mark.parametrize("make, fails", [(_long_dpid, False), (_long_cubic, False), (_long_cubic_failure, True)],
                         ids=["dpid", "cubic", "cubic_failing"])
def test_other_threads_run_during_a_long_call(make, fails):
    call = make()
    # With the lock held for the whole call, one stretch without a tick would span
    # all of it, every time. The lock is held only for the argument work and the
    # copies around the computation. A busy machine may stall the ticker now and
    # then, so one attempt in three must show it running.
    attempts = []
    for _ in range(3):
        duration, ticks, longest_gap, failed = _measure(call)
        if fails:
            assert failed is not None and not isinstance(failed, Exception), failed
            assert "broadcast" in str(failed)
        else:
            assert failed is None, failed
        assert duration > 0.05, f"the call took only {duration:.3f} s; it no longer tests anything"
        attempts.append(f"stood still for {longest_gap:.3f} s of {duration:.3f} s ({ticks} ticks)")
        if ticks >= 10 and longest_gap < 0.6 * duration:
            return
    raise AssertionError("the other thread did not run during the call: " + "; ".join(attempts))


def test_first_calls_and_first_failures_race_in_a_fresh_process():
    """The once-per-process values (NumPy's API, the registry, the failure class, the
    backtrace setting) may be computed by several threads at once; each is stored once,
    and concurrent diagnostics do not interleave."""
    r = run_python("""
        import threading
        import numpy as np
        import tresvale
        n = 16
        start = threading.Barrier(n)
        out = [None] * n
        def call(i):
            a = np.arange(16, dtype=np.float32).reshape(4, 4)
            start.wait()
            try:
                if i % 2:
                    out[i] = ("ok", tresvale.cubic_resize(a, 2, 2).tolist())
                else:
                    tresvale.dpid_resize(a[0], 1, 1, 0.0)
            except BaseException as e:
                out[i] = ("failed", type(e), str(e))
        threads = [threading.Thread(target=call, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert not any(t.is_alive() for t in threads)
        assert len({repr(o) for o in out[1::2]}) == 1, out[1::2]
        assert len({o[1] for o in out[0::2]}) == 1, out[0::2]
        assert not issubclass(out[0][1], Exception)
        print(out[0][2])
    """)
    assert r.returncode == 0, r.stderr
    message = r.stdout.strip()
    assert message.startswith("incompatible shapes")
    blocks = r.stderr.split("\nthread '<unnamed>' failed at ")
    assert blocks[0] == "" and len(blocks) == 9, r.stderr
    notes = 0
    for block in blocks[1:]:
        lines = block.splitlines()
        assert lines[0].endswith(":") and lines[1] == message, block
        notes += len(lines) == 3 and "TRESVALE_BACKTRACE" in lines[2]
        assert len(lines) == 2 or notes == 1, block
    assert notes == 1, r.stderr
