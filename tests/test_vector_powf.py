"""The AVX2 + FMA powf of the downscaler: taken where the machine qualifies, and
giving the C library's bits on hard operands (checked through dpid_resize)."""

import ctypes
import hashlib
import os

import numpy as np
import pytest

import tresvale
from dpid_reference import dpid_reference
from layouts import assert_same_bits
from support import run_python

pytestmark = pytest.mark.kernels

f32 = np.float32


# SHA-256 of the 317 bytes of code of the powf fast path re-implemented
# (Debian's glibc 2.36 libm.so.6, the FMA build).
POWF_FMA_CODE_SHA256 = "52b6a81bfca84612cd9acebef3f2c037788b5ed280c9bc40cd29c613c7a68192"


def machine_qualifies():
    """What the module requires before it uses the vector powf at all."""
    try:
        libc = ctypes.CDLL("libc.so.6")
        libc.gnu_get_libc_version.restype = ctypes.c_char_p
        version = libc.gnu_get_libc_version().decode()
        with open("/proc/cpuinfo") as f:
            flags = next(line for line in f if line.startswith("flags")).split()
        if version != "2.36" or "avx2" not in flags or "fma" not in flags:
            return False
        powf = ctypes.cast(ctypes.CDLL("libm.so.6").powf, ctypes.c_void_p).value
        return hashlib.sha256(ctypes.string_at(powf, 317)).hexdigest() == POWF_FMA_CODE_SHA256
    except (OSError, AttributeError, StopIteration):
        return False


def avx2_disabled():
    tokens = os.environ.get("TRESVALE_DISABLE_CPU_FEATURES", "").replace(",", " ").upper().split()
    return "AVX2" in tokens


def test_vector_powf_is_taken_where_the_machine_qualifies():
    r = run_python(
        """
        import numpy as np, tresvale
        x = np.random.default_rng(1).random((40, 40), dtype=np.float32)
        tresvale.dpid_resize(x, 10, 10, 0.5)
        tresvale.dpid_resize(x, 10, 10, 1.7)
        """,
        TRESVALE_REPORT_VECTOR_POWF="1",
    )
    assert r.returncode == 0, r.stderr
    lines = [s for s in r.stderr.splitlines() if "dpid powf" in s]
    if avx2_disabled():
        assert lines == []  # the portable kernels always call powf
    elif machine_qualifies():
        assert lines == ["tresvale: dpid powf: vector (AVX2 + FMA, glibc 2.36)"]
    else:
        assert len(lines) <= 1 and all("scalar" in s for s in lines)


def bits_to_f32(values):
    return np.array(values, dtype=np.uint32).view(np.float32)


def hard_distances(l):
    """Distances that stress powf(x, l): subnormals, the normal boundary, values
    next to 1, both ends of each log2 table interval in several binades, results
    near the overflow and underflow limits, and a spread of ordinary values."""
    xs = [1, 2, 3, 0x3FF, 0x12345, 0x400000, 0x7FFFFF, 0x800000, 0x800001, 0xFFFFFF, 0x7EFFFFFF]
    xs += [0x3F800000 + k for k in range(-12, 13)]
    for i in range(16):
        for e in (-100, -1, 0, 60):
            base = 0x3F330000 + (i << 19) + e * 0x00800000
            xs += [base, base + 1, base + 0x7FFFF]
    x = bits_to_f32(xs)
    for t in (126.0, 128.0, 149.0, 150.0, -126.0, -128.0, -149.0, -150.0):
        e = t / float(l)
        if -149 < e < 127:
            x0 = np.float32(2.0**e)
            near = x0.view(np.uint32).astype(np.int64) + np.arange(-3, 4)
            x = np.concatenate([x, near.astype(np.uint32).view(np.float32)])
    rng = np.random.default_rng(7)
    spread = rng.integers(0x00800000, 0x7EFFFFFF, 48, dtype=np.uint32).view(np.float32)
    unit = rng.random(48, dtype=np.float32)
    return np.concatenate([x, spread, unit]).astype(np.float32)


@pytest.mark.parametrize("l", [0.5, 1.7, -0.5, 3.0, -2.5, 0.3333333, 1e-3, 37.5])
def test_hard_powers_give_the_c_library_bits(l):
    # Each output cell covers the three pixels 2x, -x, -x: its average is
    # exactly 0, so every guidance is 0 and the distances are exactly 2x and x.
    # The result 2x ((2x)^l - x^l) / ((2x)^l + 2 x^l) then shows both powers.
    x = hard_distances(l)
    row = np.stack([f32(2) * x, -x, -x], axis=1).reshape(1, -1).astype(np.float32)
    expected = dpid_reference(row, 1, x.size, l)
    assert_same_bits(tresvale.dpid_resize(row, 1, x.size, l), expected, f"l = {l}")


def test_first_uses_racing_in_a_fresh_process_decide_once_and_agree():
    # Sixteen threads make the first general-exponent calls at once, with four
    # different exponents (so the remembered exponent changes under them).
    r = run_python(
        """
        import threading
        import numpy as np
        import tresvale
        x = np.random.default_rng(3).random((60, 90, 3), dtype=np.float32)
        n = 16
        start = threading.Barrier(n)
        out = [None] * n
        def call(i):
            start.wait()
            out[i] = tresvale.dpid_resize(x, 17, 23, (0.5, 1.7, -0.5, 3.0)[i % 4])
        threads = [threading.Thread(target=call, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        for i in range(n):
            again = tresvale.dpid_resize(x, 17, 23, (0.5, 1.7, -0.5, 3.0)[i % 4])
            assert np.array_equal(out[i].view(np.uint32), again.view(np.uint32)), i
        print("ok")
        """,
        TRESVALE_REPORT_VECTOR_POWF="1",
    )
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr
    lines = [s for s in r.stderr.splitlines() if "dpid powf" in s]
    assert len(lines) == (0 if avx2_disabled() else 1), r.stderr
