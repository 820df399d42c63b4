"""The shared borrow registry against what other code can do to it: another
capsule stored under its attribute, and arrays whose geometry changes while
they are borrowed."""

import numpy as np
import pytest

import tresvale
from support import MULTIARRAY, REGISTRY_ATTRIBUTE, registry, run_python, write_borrow_possible

REGISTRY_ERROR = "Internal borrow checking API error"

# Other code may still set strides in place; NumPy 2.4 deprecates it.
pytestmark = pytest.mark.filterwarnings("ignore:Setting the strides:DeprecationWarning")

# Each replaces the attribute before the first call of a fresh process with a
# capsule that is not a registry record. Read as one, each would be called
# through its garbage "function pointers".
FOREIGN_CAPSULES = {
    "NumPy's API table": "m._ARRAY_API",
    # Another name, but a record-shaped block with version 1 and null functions.
    "a record under another name": """(lambda: (
        setattr(ctypes.pythonapi.PyCapsule_New, "restype", ctypes.py_object),
        setattr(ctypes.pythonapi.PyCapsule_New, "argtypes", [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]),
        ctypes.pythonapi.PyCapsule_New(ctypes.addressof(block), b"other.borrow_registry", None))[-1])()""",
    "a record without a name": """(lambda: (
        setattr(ctypes.pythonapi.PyCapsule_New, "restype", ctypes.py_object),
        setattr(ctypes.pythonapi.PyCapsule_New, "argtypes", [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]),
        ctypes.pythonapi.PyCapsule_New(ctypes.addressof(block), None, None))[-1])()""",
}


@pytest.mark.parametrize("capsule", list(FOREIGN_CAPSULES.values()), ids=list(FOREIGN_CAPSULES))
def test_foreign_capsule_under_registry_attribute_is_registry_error(capsule):
    r = run_python(f"""
        import ctypes, importlib, numpy as np, tresvale
        m = importlib.import_module("{MULTIARRAY}")
        block = (ctypes.c_uint64 * 6)(1, 0, 0, 0, 0, 0)
        setattr(m, "{REGISTRY_ATTRIBUTE}", {capsule})
        a = np.ones((4, 4), np.float32)
        for call in (lambda: tresvale.cubic_resize(a, 2, 2), lambda: tresvale.dpid_resize(a, 2, 2, 0.5)):
            try:
                call()
                print("accepted")
            except BaseException as e:
                print(isinstance(e, Exception), str(e).split(":")[0], "not supported" in str(e))
    """)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.splitlines() == [f"False {REGISTRY_ERROR} True"] * 2


def _set_strides(a):
    a.strides = (0, 4)  # every row is the first row: a 16-byte span instead of 64


def _restore_strides(a):
    a.strides = (16, 4)


def _shrink(a):
    a.resize((2, 4), refcheck=False)


def _grow(a):
    a.resize((4, 4), refcheck=False)


# Strides are set on a view (NumPy checks them against the memory of its base);
# resizing needs an array that owns its memory.
GEOMETRY_CHANGES = [(_set_strides, _restore_strides), (_shrink, _grow), (_shrink, None), (_set_strides, None)]


def fresh(change):
    a = np.ones((4, 4), np.float32)
    return a[:] if change is _set_strides else a


@pytest.mark.parametrize("change, restore", GEOMETRY_CHANGES,
                         ids=["strides", "resize", "resize, kept", "strides, kept"])
@pytest.mark.parametrize("fn", ["cubic", "dpid"])
def test_geometry_change_during_call_releases_what_was_registered(fn, change, restore):
    """`h` is converted after the borrow is registered, so its `__index__` runs
    while the call holds it."""
    reg = registry()
    a = fresh(change)

    class ChangesInput:
        def __index__(self):
            change(a)
            return 2

    if fn == "cubic":
        tresvale.cubic_resize(a, ChangesInput(), 2)
    else:
        tresvale.dpid_resize(a, ChangesInput(), 2, 0.5)
    if restore is not None:
        restore(a)
    assert write_borrow_possible(reg, a)
    # A second, unchanged call registers and releases as usual.
    assert tresvale.cubic_resize(a, 2, 2).shape == (2, 2)
    assert write_borrow_possible(reg, a)


def test_geometry_change_while_other_readers_hold_the_array():
    """Two read borrows of one array, the geometry changed between them: each
    release ends one of them, and after both the memory is free for a writer."""
    reg = registry()
    a = fresh(_set_strides)
    assert reg.acquire_read(reg.table, a) == 0
    _set_strides(a)
    assert reg.acquire_read(reg.table, a) == 0
    _restore_strides(a)
    reg.release_read(reg.table, a)
    assert reg.acquire_write(reg.table, a) == -1  # one reader is left
    reg.release_read(reg.table, a)
    assert write_borrow_possible(reg, a)
