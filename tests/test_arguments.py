"""Argument binding and conversion: every message and every accepted form."""

import numpy as np
import pytest

import tresvale

A = np.arange(16, dtype=np.float32).reshape(4, 4)
D, C = tresvale.dpid_resize, tresvale.cubic_resize


@pytest.mark.parametrize("call, message", [
    (lambda: D(), "dpid_resize() missing 4 required positional arguments: 'input', 'h', 'w', and 'l'"),
    (lambda: D(A, 4), "dpid_resize() missing 2 required positional arguments: 'w' and 'l'"),
    (lambda: D(A, 4, 4), "dpid_resize() missing 1 required positional argument: 'l'"),
    (lambda: D(A, l=1.0), "dpid_resize() missing 2 required positional arguments: 'h' and 'w'"),
    (lambda: C(A, 4, 4, 0.5), "cubic_resize() takes 3 positional arguments but 4 were given"),
    (lambda: C(A, 4, 4, 1, 2, bogus=1), "cubic_resize() takes 3 positional arguments but 5 were given"),
    (lambda: C(A, 4, 4, l=0.5), "cubic_resize() got an unexpected keyword argument 'l'"),
    (lambda: C(A, H=4, w=4), "cubic_resize() got an unexpected keyword argument 'H'"),
    (lambda: C(bogus=1), "cubic_resize() got an unexpected keyword argument 'bogus'"),
    (lambda: C(A, 4, h=4), "cubic_resize() got multiple values for argument 'h'"),
    (lambda: D(A, 4, 4, 1.0, input=A), "dpid_resize() got multiple values for argument 'input'"),
    (lambda: C(**{"\udcff": 1}), "cubic_resize() got an unexpected keyword argument '\udcff'"),
])
def test_binding_messages(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert str(info.value) == message


def test_positional_and_keyword_calls_agree():
    ref = D(A, 2, 2, 0.5)
    for out in [D(input=A, h=2, w=2, l=0.5), D(A, w=2, l=0.5, h=2), D(A, 2, 2, l=0.5)]:
        assert np.array_equal(out, ref)
    assert np.array_equal(C(input=A, w=3, h=2), C(A, 2, 3))


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntSub(int):
    def __index__(self):
        raise AssertionError("an int subclass is read directly")


class TypeErrorSub(TypeError):
    pass


class Raises:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc

    def __float__(self):
        raise self.exc


@pytest.mark.parametrize("h", [True, np.int64(2), np.uint8(2), Index(2), IntSub(2), 2])
def test_sizes_accepted(h):
    assert C(A, h, 3).shape == (int(h), 3)


@pytest.mark.parametrize("value, exc, prefixed", [
    (4.0, TypeError, True),
    ("4", TypeError, True),
    (None, TypeError, True),
    (-1, OverflowError, False),
    (2**64, OverflowError, False),
    (Raises(ValueError("boom")), ValueError, False),
    (Raises(TypeErrorSub("sub")), TypeErrorSub, False),
    (Raises(TypeError("plain")), TypeError, True),
])
@pytest.mark.parametrize("which", ["h", "w"])
def test_size_errors(value, exc, prefixed, which):
    kwargs = {"h": 2, "w": 2, which: value}
    with pytest.raises(exc) as info:
        C(A, **kwargs)
    assert type(info.value) is exc
    assert str(info.value).startswith(f"argument '{which}': ") is prefixed


def test_wrapped_error_keeps_cause_not_context():
    inner = TypeError("inner")
    cause = KeyError("root")
    inner.__cause__ = cause
    with pytest.raises(TypeError) as info:
        C(A, Raises(inner), 2)
    assert str(info.value) == "argument 'h': inner"
    assert info.value is not inner
    assert info.value.__cause__ is cause


def test_largest_size_passes_conversion():
    # 2**64 - 1 converts; the computation then cannot allocate the result.
    with pytest.raises(BaseException) as info:
        C(A, 2**64 - 1, 0)
    assert not isinstance(info.value, TypeError | OverflowError)


@pytest.mark.parametrize("l", [2, True, np.float32(0.5), np.float64(1.0), 1e40, float("nan"), float("inf"), Index(1)])
def test_l_accepted(l):
    assert D(A, 2, 2, l).shape == (2, 2)


@pytest.mark.parametrize("l, exc, prefixed", [
    ("0.5", TypeError, True),
    (None, TypeError, True),
    (10**400, OverflowError, False),
    (Raises(ValueError("boom")), ValueError, False),
    (Raises(TypeError("plain")), TypeError, True),
])
def test_l_errors(l, exc, prefixed):
    with pytest.raises(exc) as info:
        D(A, 2, 2, l)
    assert type(info.value) is exc
    assert str(info.value).startswith("argument 'l': ") is prefixed


def test_input_error_comes_before_size_error():
    with pytest.raises(TypeError, match=r"^argument 'input': 'list' object cannot be converted to"):
        C([1.0], "x", 2)


def test_unprintable_type_error(monkeypatch):
    import sys

    class BadStr:
        def __str__(self):
            raise RuntimeError("no str")

    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_type))
    with pytest.raises(TypeError) as info:
        C(A, Raises(TypeError(BadStr())), 2)
    assert str(info.value) == "argument 'h': <unprintable TypeError object>"
    assert seen == [RuntimeError]
