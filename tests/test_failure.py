"""Internal failures, their diagnostics, resumption from Python, and MemoryError."""

import io
import sys
from pathlib import Path

import numpy as np
import pytest

import tresvale
from support import run_python

REPO = Path(__file__).resolve().parents[1]
RANK1 = np.zeros(3, np.float32)


def internal_failure(call):
    with pytest.raises(BaseException) as info:
        call()
    assert not isinstance(info.value, Exception), repr(info.value)
    return info.value


def test_failure_is_base_exception_and_module_stays_usable():
    e1 = internal_failure(lambda: tresvale.dpid_resize(RANK1, 1, 1, 0.0))
    e2 = internal_failure(lambda: tresvale.cubic_resize(np.zeros((0, 3), np.float32), 2, 2))
    assert type(e1) is type(e2)
    cls = type(e1)
    assert cls.__bases__ == (BaseException,)
    assert cls.__module__ + "." + cls.__name__ == "tresvale_internal.InternalFailure"
    assert cls not in vars(tresvale).values()
    assert "BaseException" in cls.__doc__
    assert len(e2.args) == 1 and str(e2) == e2.args[0]
    assert str(e2) == "attempt to calculate the remainder with a divisor of zero"
    a = np.ones((4, 4), np.float32)
    assert tresvale.cubic_resize(a, 2, 2).shape == (2, 2)


def test_diagnostic_goes_to_fd2_once_with_note():
    r = run_python("""
        import io, sys
        import numpy as np, tresvale
        sys.stderr = io.StringIO()
        for _ in range(2):
            try:
                tresvale.cubic_resize(np.zeros((0, 3), np.float32), 2, 2)
            except BaseException as e:
                print(type(e).__name__, str(e))
        assert sys.stderr.getvalue() == "", sys.stderr.getvalue()
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["InternalFailure attempt to calculate the remainder with a divisor of zero"] * 2
    blocks = r.stderr.split("\nthread '<unnamed>' failed at ")
    assert blocks[0] == "" and len(blocks) == 3, r.stderr
    first, second = blocks[1].splitlines(), blocks[2].splitlines()
    # file:line:column:, the file named relative to the project, e.g. src/cubic/...cpp
    path, line, column, end = first[0].rsplit(":", 3)
    assert end == "" and line.isdigit() and column.isdigit(), first[0]
    assert path.startswith("src/") and (REPO / path).is_file(), first[0]
    assert first[1] == "attempt to calculate the remainder with a divisor of zero"
    assert len(first) == 3 and "TRESVALE_BACKTRACE=1" in first[2]
    assert second == first[:2]


def test_backtrace_when_asked():
    r = run_python("""
        import numpy as np, tresvale
        try:
            tresvale.dpid_resize(np.zeros(3, np.float32), 1, 1, 0.0)
        except BaseException:
            pass
    """, TRESVALE_BACKTRACE="1")
    assert r.returncode == 0, r.stderr
    assert "stack backtrace:" in r.stderr and "TRESVALE_BACKTRACE" not in r.stderr


def test_failure_from_python_is_resumed():
    r = run_python("""
        import numpy as np, tresvale
        try:
            tresvale.dpid_resize(np.zeros(3, np.float32), 1, 1, 0.0)
        except BaseException as e:
            cls = type(e)
        class Bad:
            def __index__(self):
                raise cls("raised from Python")
        a = np.ones((2, 2), np.float32)
        try:
            tresvale.cubic_resize(a, Bad(), 1)
        except BaseException as e:
            print(type(e) is cls, repr(str(e)))
        print(tresvale.cubic_resize(a, 1, 1).tolist())
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["True 'raised from Python'", "[[1.0]]"]
    assert "resumed after fetching an internal-failure exception from Python" in r.stderr
    assert "Python stack trace below:" in r.stderr
    # The Python traceback of the resumed exception is printed too.
    assert "in __index__\ntresvale_internal.InternalFailure: raised from Python" in r.stderr


@pytest.mark.parametrize("fn", ["dpid", "cubic"])
def test_impossible_allocation_is_memory_error(fn):
    a = np.ones((4, 4), np.float32)
    call = (lambda h, w: tresvale.dpid_resize(a, h, w, 0.5)) if fn == "dpid" else (
        lambda h, w: tresvale.cubic_resize(a, h, w))
    with pytest.raises(MemoryError, match=r"^memory allocation of 4611686018427387904 bytes failed$"):
        call(2**40, 2**20)
    assert call(2, 2).shape == (2, 2)


@pytest.mark.parametrize("h, w, message", [
    (2**62, 4, "array shape too large"),
    (2**63, 2**63, "array shape too large"),
    (2**61, 2, "capacity overflow"),
])
@pytest.mark.parametrize("fn", ["dpid", "cubic"])
def test_oversized_shapes_are_internal_failures(fn, h, w, message):
    a = np.ones((4, 4), np.float32)
    call = (lambda: tresvale.dpid_resize(a, h, w, 0.5)) if fn == "dpid" else (lambda: tresvale.cubic_resize(a, h, w))
    e = internal_failure(call)
    assert str(e).startswith(message)
    assert tresvale.cubic_resize(a, 2, 2).shape == (2, 2)
