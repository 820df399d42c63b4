"""Property-based fuzzing of both functions.

Every call must end in the result of the literal model (bit for bit), in the
exception the argument rules and failure tables name, or in MemoryError; and it
must leave the input unchanged, with no reference and no read borrow left on
it or on any argument object.

Budget: TRESVALE_FUZZ_EXAMPLES examples per test (default 40, so the ordinary
suite stays quick; CI runs a larger fixed budget). Runs are derandomized, so a
given budget always tries the same cases; TRESVALE_FUZZ_RANDOM=1 explores new
ones.

Sizes are drawn in three regimes, so no case can compute or allocate for long:
small outputs that the models compute; moderate ones, checked against the
models where that is cheap and otherwise against the same call on a C-ordered
copy; and huge ones, only where the result allocation
(which comes before any work) must fail: an element count or byte size that
overflows, or a byte size of 2^57 or more, which no address space can hold.
"""

import gc
import math
import os
import sys
from dataclasses import dataclass, field

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import tresvale
from cubic_reference import ModelFailure
from cubic_reference import cubic_resize as cubic_model
from dpid_reference import ReferenceFailure, dpid_reference
from layouts import assert_same_bits
from support import internal_failure_class
from support import registry, write_borrow_possible

# Bit-exact checks of the kernels: re-run on every instruction-set path.
pytestmark = pytest.mark.kernels

F32 = np.float32
TARGET = "numpy.ndarray[float32]"
U64_MAX = 2**64 - 1
# A request of this many bytes fits no 57-bit (5-level paging) address space.
NO_MACHINE_BYTES = 2**57

settings.register_profile(
    "tresvale-fuzz",
    max_examples=int(os.environ.get("TRESVALE_FUZZ_EXAMPLES", "40")),
    deadline=None,
    derandomize=os.environ.get("TRESVALE_FUZZ_RANDOM") != "1",
    database=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
)
FUZZ = settings.get_profile("tresvale-fuzz")




INTERNAL = internal_failure_class()


# ---- argument objects -------------------------------------------------------------

@dataclass
class Arg:
    """An argument object and what converting it must give."""
    obj: object
    value: object = None
    error: type | None = None
    message: str | None = None       # exact str() of the error, when this file decides it
    cause: BaseException | None = None  # the expected __cause__ of a re-wrapped TypeError
    label: str = ""

    def __repr__(self):
        return f"Arg({self.label or type(self.obj).__name__}: {self.obj!r} -> {self.error or self.value!r})"


class IntSub(int):
    """An int subclass whose own __index__ must not be called."""
    def __index__(self):
        raise AssertionError("int subclass __index__ called")

    def __repr__(self):
        return f"IntSub({int(self)})"


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v

    def __repr__(self):
        return f"Index({self.v!r})"


class CustomTypeError(TypeError):
    pass


_counter = [0]


class Raising:
    """__index__ and __float__ raise a fresh exception with a unique message."""
    def __init__(self, exc_type, with_cause=False):
        _counter[0] += 1
        self.exc_type = exc_type
        self.text = f"raised-{_counter[0]}"
        # Created here, never raised, so it holds no traceback (and no frame).
        self.cause = ValueError(f"cause-{_counter[0]}") if with_cause else None

    def _raise(self):
        if self.cause is not None:
            raise self.exc_type(self.text) from self.cause
        raise self.exc_type(self.text)

    def __index__(self):
        self._raise()

    def __float__(self):
        self._raise()

    def __repr__(self):
        return f"Raising({self.exc_type.__name__}, cause={self.cause is not None})"


class FloatOnly:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v

    def __repr__(self):
        return f"FloatOnly({self.v!r})"


class FloatSub(float):
    """A float subclass whose own __float__ must not be called."""
    def __float__(self):
        raise AssertionError("float subclass __float__ called")


class BadIndex:
    def __index__(self):
        return 1.5


RAISED_TYPES = [TypeError, CustomTypeError, ValueError, RuntimeError, ZeroDivisionError, MemoryError]


def _raising_arg(exc_type, with_cause):
    r = Raising(exc_type, with_cause)
    return Arg(r, error=exc_type, message=r.text, cause=r.cause, label="raising")


def raising_args():
    return st.builds(_raising_arg, st.sampled_from(RAISED_TYPES), st.booleans())


def size_args(values):
    """Objects that convert to the sizes in `values`: ints, int subclasses, __index__, NumPy ints, bools."""
    return st.one_of(
        values.map(lambda v: Arg(v, v)),
        values.map(lambda v: Arg(IntSub(v), v, label="int subclass")),
        values.map(lambda v: Arg(Index(v), v, label="__index__")),
        values.filter(lambda v: v < 2**63).map(lambda v: Arg(np.int64(v), v, label="np.int64")),
        values.map(lambda v: Arg(np.uint64(v), v, label="np.uint64")),
        values.filter(lambda v: v <= 1).map(lambda v: Arg(bool(v), v, label="bool")),
    )


def bad_size_args():
    return st.one_of(
        st.integers(-2**70, -1).map(lambda v: Arg(v, error=OverflowError)),
        st.integers(2**64, 2**80).map(lambda v: Arg(v, error=OverflowError)),
        st.integers(-2**70, -1).map(lambda v: Arg(Index(v), error=OverflowError)),
        st.integers(2**64, 2**80).map(lambda v: Arg(IntSub(v), error=OverflowError)),
        st.sampled_from([2.0, float("nan"), "3", None, b"3", [3], F32(2.0), 3j, BadIndex()]).map(
            lambda v: Arg(v, error=TypeError)),
        raising_args(),
    )


def narrow(d):
    """double -> float32, round to nearest even, overflowing to infinity."""
    with np.errstate(over="ignore"):
        return F32(d)


def l_args():
    """Objects for `l` and the float32 they must become (or the error they raise)."""
    doubles = st.floats(allow_nan=True, allow_infinity=True)
    return st.one_of(
        doubles.map(lambda d: Arg(d, narrow(d))),
        st.floats(width=32).map(lambda d: Arg(d, F32(d))),
        st.sampled_from([0.0, -0.0, 0.5, 1.0, 2.0, -1.0, 1e40, -1e40, 3.4028235e38, 1e-46]).map(
            lambda d: Arg(d, narrow(d))),
        doubles.map(lambda d: Arg(FloatSub(d), narrow(d), label="float subclass")),
        doubles.map(lambda d: Arg(FloatOnly(d), narrow(d), label="__float__")),
        doubles.map(lambda d: Arg(np.float64(d), narrow(d), label="np.float64")),
        st.floats(width=32).map(lambda d: Arg(F32(d), F32(d), label="np.float32")),
        st.integers(-2**1023, 2**1023).map(lambda v: Arg(v, narrow(float(v)))),
        st.integers(-2**60, 2**60).map(lambda v: Arg(Index(v), narrow(float(v)), label="__index__")),
        st.booleans().map(lambda b: Arg(b, F32(b))),
        st.integers(2**1024, 2**1100).map(lambda v: Arg(v, error=OverflowError)),
        st.integers(2**1024, 2**1100).map(lambda v: Arg(Index(-v), error=OverflowError)),
        st.sampled_from(["0.5", None, [0.5], 1j, object()]).map(lambda v: Arg(v, error=TypeError)),
        raising_args(),
    )


# ---- inputs -----------------------------------------------------------------------

class Sub(np.ndarray):
    pass


@st.composite
def shapes(draw, max_side):
    rank = draw(st.sampled_from([2, 2, 2, 3, 3, 3, 0, 1, 4, 5]))
    side = st.integers(0, max_side)
    if rank == 3:
        shape = (draw(side), draw(side), draw(st.sampled_from([3, 3, 1, 4, 2, 0, 5])))
    elif rank >= 4:
        shape = tuple(draw(st.integers(0, 3)) for _ in range(rank))
    else:
        shape = tuple(draw(side) for _ in range(rank))
    # Zero-size arrays may have long axes: they cost no memory.
    if 0 in shape and rank >= 2 and draw(st.booleans()):
        k = draw(st.integers(0, rank - 1))
        if shape[k] != 0:
            shape = shape[:k] + (draw(st.integers(0, 2**20)),) + shape[k + 1:]
    return shape


def _embed_strided(a, steps):
    big = np.full([max(n * abs(s), 1) for n, s in zip(a.shape, steps)], np.nan, F32)
    index = []
    for n, s in zip(a.shape, steps):
        if n == 0:
            index.append(slice(0, 0))
        elif s > 0:
            index.append(slice(0, n * s, s))
        else:
            index.append(slice(n * -s - 1, None, s))
    view = big[tuple(index)]
    view[...] = a
    return view


def _packed_field(a, pad, tail):
    dt = np.dtype([("pad", "u1", (pad,)), ("v", "<f4"), ("tail", "u1", (tail,))], align=False)
    rec = np.zeros(a.shape, dt)
    rec["v"] = a
    return rec["v"]


def _subarray_field(a):
    # The last axis lives inside each record: a field with an extra dimension.
    dt = np.dtype([("pad", "u1"), ("v", "<f4", (a.shape[-1],))], align=False)
    rec = np.zeros(a.shape[:-1], dt)
    rec["v"] = a
    return rec["v"]


def _misaligned(a):
    raw = np.zeros(a.size * 4 + 1, np.uint8)
    view = raw[1:].view(F32).reshape(a.shape)
    view[...] = a
    return view


@st.composite
def float32_arrays(draw, max_side=6):
    """float32 arrays in assorted layouts; only the values they show matter."""
    shape = draw(shapes(max_side))
    size = math.prod(shape)
    if size <= 512:
        elements = st.one_of(st.floats(width=32), st.floats(-4, 4, width=32),
                             st.sampled_from([0.0, 1.0, -1.0, 0.5]))
        a = draw(hnp.arrays(F32, (size,), elements=elements)).reshape(shape)
    else:
        a = np.zeros(shape, F32)
    rank = a.ndim
    for _ in range(draw(st.integers(0, 2))):
        kind = draw(st.sampled_from(["fortran", "strided", "flip", "transpose", "field", "subarray",
                                     "misaligned", "broadcast", "subclass", "readonly", "masked"]))
        if kind == "fortran":
            a = np.asfortranarray(a)
        elif kind == "strided" and rank and size <= 512:
            a = _embed_strided(a, [draw(st.sampled_from([1, 2, 3, -1, -2])) for _ in range(rank)])
        elif kind == "flip" and rank:
            a = a[tuple(slice(None, None, draw(st.sampled_from([1, -1]))) for _ in range(rank))]
        elif kind == "transpose" and rank:
            a = a.transpose(draw(st.permutations(range(rank))))
        elif kind == "field" and size <= 512:
            a = _packed_field(a, draw(st.integers(0, 3)), draw(st.integers(0, 2)))
        elif kind == "subarray" and rank and size <= 512:
            a = _subarray_field(a)
        elif kind == "misaligned" and size <= 512:
            a = _misaligned(a)
        elif kind == "broadcast" and rank:
            k = draw(st.integers(0, rank - 1))
            shape = list(a.shape)
            if shape[k] == 1:
                shape[k] = draw(st.integers(0, 6))
                a = np.broadcast_to(a, shape)
        elif kind == "subclass":
            a = a.view(Sub)
        elif kind == "readonly":
            a = np.array(a)
            a.flags.writeable = False
        elif kind == "masked" and size <= 512:
            a = np.ma.masked_array(a, mask=np.zeros(a.shape, bool))
    assert a.dtype == F32
    return a


def other_objects():
    """Inputs that are not float32 arrays."""
    arrays = st.sampled_from(["f8", "f2", "i4", "u1", "?", "c8", "O", ">f4" if sys.byteorder == "little" else "<f4",
                              "V4", [("v", "<f4")], [("a", "<f4"), ("b", "<f4")]]).flatmap(
        lambda dt: st.tuples(st.integers(0, 3), st.integers(0, 3)).map(lambda s: np.zeros(s, dt)))
    scalars = st.sampled_from([None, 1.0, 3, "abc", b"\x00" * 16, [[1.0, 2.0]], ((1.0,),), F32(1.0),
                               np.float64(1.0), memoryview(b"\x00" * 16), object(), range(4)])
    return st.one_of(arrays, scalars)


def inputs(max_side=6):
    return st.one_of(float32_arrays(max_side), float32_arrays(max_side), float32_arrays(max_side), other_objects())


# ---- the oracle -------------------------------------------------------------------

@dataclass
class Outcome:
    kind: str                  # "result", "error", "internal", "memory"
    value: object = None       # result array, or the error's type
    message: str | None = None  # exact message, when known
    keywords: tuple = ()       # internal failure: the message contains one of these
    cause: object = None
    prefix: str | None = None
    extra: list = field(default_factory=list)  # other accepted outcomes


def _argument_error(name, arg):
    wrapped = arg.error is TypeError
    message = None
    if arg.message is not None:
        message = f"argument '{name}': {arg.message}" if wrapped else arg.message
    return Outcome("error", arg.error, message=message, cause=arg.cause,
                   prefix=f"argument '{name}': " if wrapped else None)


def _is_float32_array(x):
    return isinstance(x, np.ndarray) and x.dtype == np.dtype(F32)


def _front_checks(x, named_args):
    """Outcome of argument conversion, in parameter order, or None when all pass."""
    if not _is_float32_array(x):
        return Outcome("error", TypeError,
                       message=f"argument 'input': '{type(x).__qualname__}' object cannot be converted to '{TARGET}'")
    for name, arg in named_args:
        if arg.error is not None:
            return _argument_error(name, arg)
    return None


def _allocation(h, w, channels):
    """Outcome of allocating the zero-filled result, or None when it succeeds."""
    dims = [h, w] + ([channels] if channels else [])
    nonzero = math.prod(d for d in dims if d)
    if nonzero > 2**63 - 1:
        return Outcome("internal", keywords=("array shape too large",))
    count = math.prod(dims)
    if count * 4 >= 2**63:
        return Outcome("internal", message="capacity overflow")
    if count * 4 >= NO_MACHINE_BYTES:
        return Outcome("memory", message=f"memory allocation of {count * 4} bytes failed")
    assert count * 4 < 2**30, "a size regime allocates more than it should"
    return None


def _model_failure(e):
    text = str(e)
    for key in ("incompatible", "out of bounds", "remainder with a divisor of zero", "broadcast"):
        if key in text:
            return Outcome("internal", keywords=(key,))
    raise AssertionError(f"unclassified model failure {text!r}")


def _numpy_empty(h, w, channels):
    """A result with an axis of length 0: NumPy refuses a byte size past its index range."""
    dims = [h, w] + ([channels] if channels else [])
    if 4 * math.prod(d for d in dims if d) > 2**63 - 1:
        return Outcome("internal", message="Python API call failed")
    return Outcome("result", np.zeros(dims, F32))


def expect_dpid(x, h, w, l, model=True):
    front = _front_checks(x, [("h", h), ("w", w), ("l", l)])
    if front:
        return front
    if x.ndim not in (2, 3):
        return Outcome("internal", keywords=("incompatible",))
    channels = 3 if x.ndim == 3 else 0
    alloc = _allocation(h.value, w.value, channels)
    if alloc:
        return alloc
    if h.value == 0 or w.value == 0:
        return _numpy_empty(h.value, w.value, channels)
    if not model:
        return None
    try:
        return Outcome("result", dpid_reference(np.array(x), h.value, w.value, l.value))
    except ReferenceFailure as e:
        return _model_failure(e)


def expect_cubic(x, h, w, model=True):
    front = _front_checks(x, [("h", h), ("w", w)])
    if front:
        return front
    channels = 3 if x.ndim == 3 else 0
    alloc = _allocation(h.value, w.value, channels)
    if alloc:
        return alloc
    if x.ndim not in (2, 3):
        return Outcome("internal", keywords=("incompatible",))
    H, W = x.shape[:2]
    if h.value >= 2**40 or w.value >= 2**40:
        # An empty result, but the tables of the long axis cannot be had.
        return Outcome("memory", extra=[Outcome("internal", message="capacity overflow")])
    if x.size == 0:
        # Tables of an empty axis fail; otherwise nothing is computed and the result is empty.
        if (H == 0 and h.value) or (W == 0 and w.value):
            return Outcome("internal", keywords=("remainder with a divisor of zero",))
        if x.ndim == 3 and x.shape[2] not in (1, 3):
            return Outcome("internal", keywords=("broadcast",))
        assert h.value * w.value == 0
        return _numpy_empty(h.value, w.value, channels)
    if not model:
        return None
    try:
        return Outcome("result", cubic_model(np.array(x), h.value, w.value))
    except ModelFailure as e:
        return _model_failure(e)


# ---- calling and checking ---------------------------------------------------------

def call_with(fn, names, args, n_positional, keyword_order):
    positional = [a.obj for a in args[:n_positional]]
    keywords = {names[k]: args[k].obj for k in keyword_order if k >= n_positional}
    return fn(*positional, **keywords)


@st.composite
def conventions(draw, n):
    """How many arguments go by position, and the order of the keyword ones."""
    k = draw(st.integers(0, n))
    order = draw(st.permutations(range(k, n)))
    return k, list(order)


def _outcome_matches(outcome, got):
    kind, obj = got
    if outcome.kind == "result":
        if kind != "result":
            return False
        assert type(obj) is np.ndarray and obj.dtype == F32 and obj.flags.c_contiguous and obj.flags.owndata
        assert_same_bits(obj, outcome.value, "result against the model")
        return True
    if outcome.kind == "memory":
        return kind == "exception" and type(obj) is MemoryError and (
            outcome.message is None or str(obj) == outcome.message)
    if kind != "exception":
        return False
    if outcome.kind == "internal":
        if type(obj) is not INTERNAL:
            return False
        text = str(obj)
        if outcome.message is not None and text != outcome.message:
            return False
        return not outcome.keywords or any(k in text for k in outcome.keywords)
    # an argument error
    if type(obj) is not outcome.value:
        return False
    if outcome.message is not None and str(obj) != outcome.message:
        return False
    if outcome.prefix is not None and not str(obj).startswith(outcome.prefix):
        return False
    if outcome.prefix is None and outcome.message is None and str(obj).startswith("argument '"):
        return False
    if outcome.prefix is not None:
        # A re-wrapped TypeError keeps only the original's cause.
        if obj.__cause__ is not outcome.cause:
            return False
    return True


def _counted(o):
    # Shared singletons and cached small ints take references from everywhere.
    return not (o is None or type(o) is bool or (type(o) is int and -5 <= o <= 256))


def run_and_check(fn, names, x, args, convention, outcome):
    reg = registry() if isinstance(x, np.ndarray) else None
    before = np.ndarray.tobytes(x) if isinstance(x, np.ndarray) else None
    # The integers an __index__ hands out are watched too: the module owns a
    # reference to each while it reads it.
    objects = [x] + [a.obj for a in args] + [a.obj.v for a in args if isinstance(a.obj, Index)]
    watched = [o for o in objects if _counted(o)]
    # A collection during the call could free old cycles that refer to an argument.
    gc.disable()
    try:
        refs = [sys.getrefcount(o) for o in watched]
        try:
            got = ("result", call_with(fn, names, args, *convention))
        except BaseException as e:  # noqa: BLE001 - every kind of ending is classified below
            # The traceback keeps the calling frames, and with them the arguments, alive.
            e.__traceback__ = None
            got = ("exception", e)
        got_text = f"{got[1]!r:.300}"
        accepted = [outcome] + outcome.extra
        matched = any(_outcome_matches(o, got) for o in accepted)
        # Counted once the result or exception (which may hold the input, or None as a
        # cause) is gone.
        del got
        after = [sys.getrefcount(o) for o in watched]
    finally:
        gc.enable()
    summary = f"{fn.__name__}({x!r:.200}, {args}) -> {got_text}"
    assert matched, f"{summary}; expected {accepted!r:.500}"
    assert after == refs, f"reference counts changed {refs} -> {after}: {summary}"
    if reg is not None:
        assert write_borrow_possible(reg, x), f"a borrow was left on the input: {summary}"
        assert np.ndarray.tobytes(x) == before, "the input changed"


DPID_NAMES = ("input", "h", "w", "l")
CUBIC_NAMES = ("input", "h", "w")
small_sizes = st.one_of(st.integers(0, 9), st.sampled_from([0, 1, 1, 2]))


@FUZZ
@given(data=st.data())
def test_dpid_small(data):
    x = data.draw(inputs(), "input")
    h = data.draw(st.one_of(size_args(small_sizes), size_args(small_sizes), bad_size_args()), "h")
    w = data.draw(st.one_of(size_args(small_sizes), size_args(small_sizes), bad_size_args()), "w")
    l = data.draw(l_args(), "l")
    args = [Arg(x, label="input"), h, w, l]
    run_and_check(tresvale.dpid_resize, DPID_NAMES, x, args, data.draw(conventions(4)), expect_dpid(x, h, w, l))


@FUZZ
@given(data=st.data())
def test_cubic_small(data):
    x = data.draw(inputs(), "input")
    h = data.draw(st.one_of(size_args(small_sizes), size_args(small_sizes), bad_size_args()), "h")
    w = data.draw(st.one_of(size_args(small_sizes), size_args(small_sizes), bad_size_args()), "w")
    args = [Arg(x, label="input"), h, w]
    run_and_check(tresvale.cubic_resize, CUBIC_NAMES, x, args, data.draw(conventions(3)), expect_cubic(x, h, w))


@st.composite
def huge_sizes(draw):
    """(h, w) whose result cannot be allocated: overflowing, or 2^57 bytes or more; or one axis
    0 and the other at least 2^53."""
    if draw(st.booleans()):
        zero_first = draw(st.booleans())
        big = draw(st.one_of(st.integers(2**53, U64_MAX), st.sampled_from([2**61, 2**62, 2**63, U64_MAX])))
        return (0, big) if zero_first else (big, 0)
    e = draw(st.integers(0, 64))
    h = draw(st.integers(max(1, 2**e // 2), min(U64_MAX, 2**e)))
    w = draw(st.integers(min(U64_MAX, max(1, -(-2**55 // h))), U64_MAX))
    return (h, w) if draw(st.booleans()) else (w, h)


@FUZZ
@given(data=st.data())
def test_huge_sizes_fail_early(data):
    x = data.draw(inputs(), "input")
    h_value, w_value = data.draw(huge_sizes(), "sizes")
    h = data.draw(size_args(st.just(h_value)), "h")
    w = data.draw(size_args(st.just(w_value)), "w")
    l = data.draw(l_args().filter(lambda a: a.error is None), "l")
    run_and_check(tresvale.dpid_resize, DPID_NAMES, x, [Arg(x), h, w, l], data.draw(conventions(4)),
                  expect_dpid(x, h, w, l, model=False))
    run_and_check(tresvale.cubic_resize, CUBIC_NAMES, x, [Arg(x), h, w], data.draw(conventions(3)),
                  expect_cubic(x, h, w, model=False))


@st.composite
def moderate_case(draw):
    x = draw(float32_arrays(max_side=48))
    h = draw(st.one_of(st.integers(0, 40), st.integers(0, 2000)))
    w = draw(st.one_of(st.integers(0, min(40, 4096 // max(h, 1))), st.integers(0, 4096 // max(h, 1))))
    if draw(st.booleans()):
        h, w = w, h
    return x, h, w


@FUZZ
@given(case=moderate_case(), l=st.floats(width=32))
def test_moderate_sizes_match_contiguous_copy(case, l):
    """Larger cases: the model where it is cheap enough, else the same call on a C-ordered
    copy (the layout must not change a bit)."""
    x, h, w = case
    H, W = (x.shape + (1, 1))[:2]
    # The models' work: per output sample and tap of each axis for cubic; per
    # visited input pixel and output pixel for dpid.
    cubic_cost = (h + w) * (4 * max(H, W) // max(min(h, w), 1) + 6)
    dpid_cost = x.size + 10 * h * w
    for fn, extra, names, expect, cheap in [
        (tresvale.dpid_resize, [Arg(l, F32(l))], DPID_NAMES, expect_dpid, dpid_cost <= 3000),
        (tresvale.cubic_resize, [], CUBIC_NAMES, expect_cubic, cubic_cost <= 8000),
    ]:
        args = [Arg(x), Arg(h, h), Arg(w, w)] + extra
        outcome = expect(x, *args[1:], model=cheap)
        if outcome is None:
            try:
                outcome = Outcome("result", fn(np.ascontiguousarray(x), h, w, *[a.obj for a in extra]))
            except INTERNAL as e:
                outcome = Outcome("internal", message=str(e))
        run_and_check(fn, names, x, args, (len(args), []), outcome)
