"""Other memory layouts holding the same values as a given array.

Every entry of ``layouts(arr)`` compares equal to ``arr`` element by element
(``np.array_equal`` on the bit patterns), so a function of the values must give
the same result for each of them.
"""

import numpy as np


def _negative_strides(arr):
    # Store reversed, then view reversed again: same values, negative strides.
    flipped = np.ascontiguousarray(arr[(slice(None, None, -1),) * arr.ndim])
    return flipped[(slice(None, None, -1),) * arr.ndim]


def _strided_slice(arr):
    # Embed in a larger buffer and take every second/third element.
    steps = (2, 3, 2, 2, 2)[: arr.ndim]
    big = np.full([max(n * s, 1) for n, s in zip(arr.shape, steps)], np.nan, dtype=np.float32)
    view = big[tuple(slice(None, n * s, s) for n, s in zip(arr.shape, steps))]
    view[...] = arr
    return view


def _odd_stride_field(arr):
    # A float32 field of a packed structured array: byte strides of 5 per element
    # along the last axis, data not 4-byte aligned.
    rec = np.zeros(arr.shape, dtype=np.dtype([("pad", "u1"), ("v", "<f4")], align=False))
    rec["v"] = arr
    return rec["v"]


def _misaligned(arr):
    # float32 elements starting one byte into a buffer.
    raw = np.zeros(arr.size * 4 + 1, dtype=np.uint8)
    view = raw[1:].view(np.float32).reshape(arr.shape)
    view[...] = arr
    return view


def _read_only(arr):
    out = np.array(arr, copy=True)
    out.flags.writeable = False
    return out


class _Sub(np.ndarray):
    pass




def layouts(arr):
    """(name, view) pairs for ``arr`` (float32, native order) in other layouts."""
    arr = np.asarray(arr, dtype=np.float32)
    out = [
        ("c_order", np.ascontiguousarray(arr)),
        ("fortran", np.asfortranarray(arr)),
        ("negative_strides", _negative_strides(arr)),
        ("strided_slice", _strided_slice(arr)),
        ("read_only", _read_only(arr)),
        ("subclass", np.array(arr, copy=True).view(_Sub)),
    ]
    if arr.ndim >= 2:
        axes = list(range(arr.ndim))
        axes[0], axes[1] = axes[1], axes[0]
        # Transposed storage, viewed back in the original axis order.
        out.append(("swapped_storage", np.ascontiguousarray(arr.transpose(axes)).transpose(axes)))
        # Only the first axis reversed.
        rev = np.ascontiguousarray(arr[::-1])[::-1]
        out.append(("first_axis_reversed", rev))
    if arr.ndim == 3:
        # Each channel stored as a plane of its own (channels-first storage).
        out.append(("channel_planar", np.moveaxis(np.ascontiguousarray(np.moveaxis(arr, 2, 0)), 0, 2)))
    if arr.size > 0:
        out.append(("odd_stride_field", _odd_stride_field(arr)))
        out.append(("misaligned", _misaligned(arr)))
    for name, view in out:
        assert view.dtype == np.float32 and view.shape == arr.shape, name
        assert np.array_equal(bits(view), bits(arr)), name
    return out


def sample_layouts(arr):
    """(name, view) pairs holding the samples of ``arr`` (uint8, uint16 or
    float32) in other memory layouts, including unaligned ones and the padded
    pixels of a decoder's RGBX memory."""
    arr = np.asarray(arr)
    out = [("c_order", np.ascontiguousarray(arr)), ("fortran", np.asfortranarray(arr)),
           ("negative_strides", _negative_strides(arr)), ("first_axis_reversed", np.ascontiguousarray(arr[::-1])[::-1])]
    big = np.zeros([n * s for n, s in zip(arr.shape, (2, 3, 2))], dtype=arr.dtype)
    view = big[tuple(slice(None, n * s, s) for n, s in zip(arr.shape, (2, 3, 2)))]
    view[...] = arr
    out.append(("strided_slice", view))
    axes = [1, 0] + list(range(2, arr.ndim))
    out.append(("swapped_storage", np.ascontiguousarray(arr.transpose(axes)).transpose(axes)))
    rec = np.zeros(arr.shape, dtype=np.dtype([("pad", "u1"), ("v", arr.dtype)], align=False))
    rec["v"] = arr
    out.append(("odd_stride_field", rec["v"]))
    if arr.ndim == 3:
        out.append(("channel_planar", np.moveaxis(np.ascontiguousarray(np.moveaxis(arr, 2, 0)), 0, 2)))
        padded = np.zeros(arr.shape[:2] + (arr.shape[2] + 1,), dtype=arr.dtype)
        padded[:, :, :arr.shape[2]] = arr
        out.append(("pixel_padding", padded[:, :, :arr.shape[2]]))
    for name, v in out:
        assert v.dtype == arr.dtype and v.shape == arr.shape and np.array_equal(v, arr), name
    return out


def bits(a):
    """Bit patterns of a float32 array, for exact comparisons."""
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


def assert_same_bits(actual, expected, what=""):
    """Bit-for-bit equality, with any NaN matching any NaN."""
    actual = np.ascontiguousarray(actual, dtype=np.float32)
    expected = np.ascontiguousarray(expected, dtype=np.float32)
    assert actual.shape == expected.shape, f"{what}: shape {actual.shape} != {expected.shape}"
    an, en = np.isnan(actual), np.isnan(expected)
    if not np.array_equal(an, en):
        idx = np.argwhere(an != en)[:5]
        raise AssertionError(f"{what}: NaN positions differ at {idx.tolist()}")
    a_bits, e_bits = bits(actual)[~an], bits(expected)[~en]
    if not np.array_equal(a_bits, e_bits):
        diff = np.argwhere((bits(actual) != bits(expected)) & ~an)[:5]
        pairs = [(tuple(i), float(actual[tuple(i)]), float(expected[tuple(i)])) for i in diff]
        raise AssertionError(f"{what}: values differ at {pairs}")
