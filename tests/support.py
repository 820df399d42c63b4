"""Helpers shared by the tests."""

import ctypes
import importlib
import os
import subprocess
import sys
import textwrap

import numpy as np

import tresvale

MULTIARRAY = "numpy._core.multiarray" if int(np.__version__.split(".")[0]) >= 2 else "numpy.core.multiarray"
REGISTRY_ATTRIBUTE = "_native_borrow_registry"


def run_python(code, **env):
    """Run `code` in a fresh interpreter; returns the CompletedProcess."""
    full_env = dict(os.environ, **env)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=full_env, timeout=120)


def internal_failure_class():
    """The exception class that internal failures raise (provoked once with a rank-1 input)."""
    try:
        tresvale.dpid_resize(np.zeros(1, np.float32), 1, 1, 0.0)
    except BaseException as e:  # noqa: BLE001
        return type(e)
    raise AssertionError("a rank-1 input did not fail")


# ---- the borrow registry, reached through ctypes ---------------------------------

class Registry(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_uint64),
        ("table", ctypes.c_void_p),
        ("acquire_read", ctypes.PYFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.py_object)),
        ("acquire_write", ctypes.PYFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.py_object)),
        ("release_read", ctypes.PYFUNCTYPE(None, ctypes.c_void_p, ctypes.py_object)),
        ("release_write", ctypes.PYFUNCTYPE(None, ctypes.c_void_p, ctypes.py_object)),
    ]


def registry():
    tresvale.cubic_resize(np.ones((2, 2), np.float32), 1, 1)
    capsule = getattr(importlib.import_module(MULTIARRAY), REGISTRY_ATTRIBUTE)
    api = ctypes.pythonapi
    api.PyCapsule_GetName.restype = ctypes.c_char_p
    api.PyCapsule_GetName.argtypes = [ctypes.py_object]
    api.PyCapsule_GetPointer.restype = ctypes.c_void_p
    api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    pointer = api.PyCapsule_GetPointer(capsule, api.PyCapsule_GetName(capsule))
    return ctypes.cast(pointer, ctypes.POINTER(Registry)).contents


def write_borrow_possible(reg, array):
    if reg.acquire_write(reg.table, array) != 0:
        return False
    reg.release_write(reg.table, array)
    return True


def write_png_rows(path, width, height, samples, **kind):
    """A PNG written by pypng from `samples` (height rows of width x planes
    integers); `kind` as png.Writer takes it (greyscale, alpha, bitdepth,
    palette, transparent, interlace)."""
    import png

    with open(path, "wb") as handle:
        png.Writer(width, height, **kind).write(handle, [list(map(int, row)) for row in samples])
