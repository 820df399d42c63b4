"""Helpers shared by the tests."""

import ctypes
import importlib
import os
import struct
import subprocess
import sys
import textwrap
import zlib
from pathlib import Path

import numpy as np

import tresvale

MULTIARRAY = "numpy._core.multiarray" if int(np.__version__.split(".")[0]) >= 2 else "numpy.core.multiarray"
REGISTRY_ATTRIBUTE = "_native_borrow_registry"
# Under AddressSanitizer (tools/sanitize.sh preloads it) address-space limits
# mean nothing: its shadow memory needs the whole address space.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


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


# ---- the batch tool: images made, saved and read back, the command line run in this process

F32 = np.float32


def _pil():
    from PIL import Image

    return Image


def tool():
    """The tresvale_resize package, from the install or from the source tree."""
    try:
        import tresvale_resize
    except ImportError:  # running against a build tree rather than an install
        sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
        import tresvale_resize
    return tresvale_resize


def package_root():
    """The folder holding the tresvale_resize package the tests run (the
    install, or a build tree), for child interpreters' PYTHONPATH."""
    return Path(tool().__file__).parent.parent


def expected_codes(values, maximum):
    """MATLAB's float-to-integer conversion, stated independently: the
    float32 product, rounded half away from zero, saturated; NaN is 0."""
    product = (values.astype(F32) * F32(maximum)).astype(np.float64)
    product[np.isnan(product)] = 0.0
    rounded = np.sign(product) * np.floor(np.abs(product) + 0.5)
    return np.clip(rounded, 0, maximum).astype(np.uint8 if maximum == 255 else np.uint16)


def resize(method, image, h, w, lam):
    if method == "dpid":
        return tresvale.dpid_resize(image, h, w, lam)
    return tresvale.cubic_resize(image, h, w)


def expected_output(codes, kind, method, h, w, lam):
    """What the tool must write for `codes`: float32 = codes / max, colour
    premultiplied by alpha, both resized, colour divided by the new alpha."""
    maximum = 65535 if codes.dtype == np.uint16 else 255
    x = codes.astype(F32) / F32(maximum)
    if kind in ("L8", "L16", "RGB8", "RGB16"):
        return expected_codes(resize(method, x, h, w, lam), maximum)
    colour, alpha = x[..., :-1], x[..., -1]
    if kind == "LA8":
        colour = colour[..., 0]
        premul = colour * alpha
    else:
        premul = colour * alpha[..., None]
    rc, ra = resize(method, premul, h, w, lam), resize(method, alpha, h, w, lam)
    wa = ra if rc.ndim == 2 else ra[..., None]
    with np.errstate(divide="ignore", invalid="ignore"):
        rc = np.where(wa > 0, rc / wa, F32(0)).astype(F32)
    c = expected_codes(rc, maximum)
    a = expected_codes(ra, maximum)
    return np.dstack([c, a]) if c.ndim == 2 else np.dstack([c, a[..., None]])


MODES = {"L8": "L", "LA8": "LA", "RGB8": "RGB", "RGBA8": "RGBA", "L16": "I;16"}


def random_codes(kind, shape, seed=0):
    rng = np.random.default_rng(seed)
    channels = {"L8": 0, "L16": 0, "LA8": 2, "RGB8": 3, "RGBA8": 4}[kind]
    full = shape if channels == 0 else shape + (channels,)
    top = 65536 if kind == "L16" else 256
    codes = rng.integers(0, top, size=full)
    if kind in ("LA8", "RGBA8"):
        codes[..., -1][codes[..., -1] < 40] = 0  # some fully transparent pixels
    return codes.astype(np.uint16 if kind == "L16" else np.uint8)


def save(codes, path, kind):
    _pil().fromarray(codes).save(path)
    with _pil().open(path) as im:
        assert im.mode == MODES[kind], (im.mode, kind)


def load(path):
    with _pil().open(path) as im:
        im.load()
        return im.mode, np.asarray(im)


def png16_colour(path, codes, icc=None):
    """A 16-bit grey + alpha, RGB or RGBA PNG (by the channel count), which
    Pillow cannot write; rows use filter types 0 to 2 in turn."""
    h, w, c = codes.shape
    big = codes.astype(">u2").view(np.uint8).reshape(h, -1)
    step = 2 * c
    rows = []
    for i in range(h):
        kind = i % 3
        if kind == 1:  # Sub: minus the byte one pixel to the left
            row = big[i] - np.concatenate([np.zeros(step, np.uint8), big[i, :-step]])
        elif kind == 2:  # Up: minus the byte above
            row = big[i] - big[i - 1]
        else:
            row = big[i]
        rows.append(bytes([kind]) + row.astype(np.uint8).tobytes())

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))

    ihdr = struct.pack(">IIBBBBB", w, h, 16, {2: 4, 3: 2, 4: 6}[c], 0, 0, 0)
    extra = b"" if icc is None else chunk(b"iCCP", b"test\0\0" + zlib.compress(icc))
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra
                     + chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b""))


def leftovers(folder):
    return [p for p in Path(folder).rglob("*") if p.name.startswith(".") or p.suffix == ".part"]


def run(argv):
    return tool().main([*map(str, argv), "--no-progress"])


def gradient16(shape, channels):
    """Codes spanning 0 to 65535: a ramp in raster order, a ramp in column
    order, noise, and (as alpha) the column ramp upside down with a fully
    transparent band."""
    h, w = shape
    steps = np.linspace(0, 65535, h * w).round()
    raster, columns = steps.reshape(h, w), steps.reshape(w, h).T
    planes = [raster, columns, np.random.default_rng(3).integers(0, 65536, (h, w))]
    if channels == 4:
        alpha = columns[::-1].copy()
        alpha[:, : w // 4] = 0
        planes.append(alpha)
    return np.dstack(planes).astype(np.uint16)


def read16(path):
    """(bit depth, codes) of a 16-bit colour PNG or TIFF, through pypng or tifffile."""
    if path.suffix == ".png":
        import pytest

        png = pytest.importorskip("png")
        w, h, rows, meta = png.Reader(filename=str(path)).read()
        codes = np.vstack([np.asarray(r, dtype=np.uint16) for r in rows]).reshape(h, w, meta["planes"])
        return meta["bitdepth"], codes
    import pytest

    tifffile = pytest.importorskip("tifffile")
    with tifffile.TiffFile(path) as tif:
        page = tif.pages[0]
        return page.bitspersample, page.asarray()



def write_png_rows(path, width, height, samples, **kind):
    """A PNG written by pypng from `samples` (height rows of width x planes
    integers); `kind` as png.Writer takes it (greyscale, alpha, bitdepth,
    palette, transparent, interlace)."""
    import png

    with open(path, "wb") as handle:
        png.Writer(width, height, **kind).write(handle, [list(map(int, row)) for row in samples])
