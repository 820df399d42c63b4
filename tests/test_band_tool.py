"""The tool on bands: files resized band by band give the bytes of the
whole-image path (codes / max in float32, sRGB to linear light, colour
premultiplied by alpha, the whole-image resize, back to codes), and the
memory estimate bounds what a file really holds."""

import textwrap

import numpy as np
import pytest

pytest.importorskip("PIL.Image")

from support import SANITIZED, gradient16, load, png16_colour, random_codes, read16, run_python, save, tool  # noqa: E402

cli = tool()
from tresvale_resize import banding  # noqa: E402
from tresvale_resize.convert import from_float, to_float  # noqa: E402
from tresvale_resize.options import make_settings  # noqa: E402
from tresvale_resize.pipeline import resize_decoded  # noqa: E402



def whole_image(codes, alpha_last, options, h, w):
    """The whole-image path's codes for `codes` (H x W x C, last plane alpha
    when `alpha_last`)."""
    maximum = 65535 if codes.dtype == np.uint16 else 255
    values = to_float(codes, maximum)
    colour = values[..., :-1] if alpha_last else values
    if colour.ndim == 3 and colour.shape[2] == 1:
        colour = colour[..., 0]
    alpha = np.ascontiguousarray(values[..., -1]) if alpha_last else None
    out, new_alpha = resize_decoded(np.ascontiguousarray(colour), alpha, make_settings(size=(w, h), exact=True, **options),
                                    h, w)
    planes = [from_float(out, maximum)]
    if new_alpha is not None:
        planes.append(from_float(new_alpha, maximum))
    if len(planes) == 1:
        return planes[0]
    return np.dstack([planes[0], planes[1]]) if planes[0].ndim == 2 else np.dstack(
        [planes[0], planes[1][..., None]])


CASES = [  # kind, options, file
    ("RGB8", {"method": "dpid", "lam": 0.5}, "in.png"),
    ("RGB8", {"method": "cubic"}, "in.png"),
    ("RGBA8", {"method": "dpid", "lam": 1.0}, "in.png"),
    ("LA8", {"method": "cubic", "linear": True}, "in.png"),
    ("L8", {"method": "dpid", "lam": 0.0, "linear": True}, "in.png"),
    ("RGBA8", {"method": "cubic", "linear": True}, "in.png"),
    ("RGB16", {"method": "dpid", "lam": 0.5, "linear": True}, "in.png"),
    ("RGBA16", {"method": "cubic"}, "in.png"),
    ("L16", {"method": "dpid", "lam": 0.5}, "in.png"),
    ("RGBA8", {"method": "dpid", "lam": 0.5}, "tiles.tif"),
    ("RGB8", {"method": "cubic", "linear": True}, "strips.tif"),
]


@pytest.mark.parametrize("band_bytes", [1500, 40000])
@pytest.mark.parametrize("kind,options,name", CASES)
def test_band_outputs_equal_the_whole_image_path(tmp_path, monkeypatch, kind, options, name,
                                                 band_bytes):
    monkeypatch.setattr(banding, "BAND_BYTES", band_bytes)
    shape, (h, w) = (67, 45), (23, 17)
    source = tmp_path / name
    if name.endswith(".tif"):
        import tifffile

        codes = random_codes(kind, shape, seed=band_bytes)
        layout = {"tile": (16, 16)} if name == "tiles.tif" else {"rowsperstrip": 5}
        tifffile.imwrite(source, codes, photometric="rgb", compression="zlib",
                         extrasamples=("unassalpha",) if kind == "RGBA8" else None, **layout)
    elif kind.endswith("16") and kind != "L16":
        codes = gradient16(shape, 4 if kind == "RGBA16" else 3)
        png16_colour(source, codes)
    else:
        codes = random_codes(kind, shape, seed=len(kind) + band_bytes)
        save(codes, source, kind)
    target = tmp_path / "out.png"
    cli.resize_file(source, target, size=(w, h), exact=True, **options)
    got = read16(target)[1] if kind in ("RGB16", "RGBA16") else load(target)[1]
    full = codes if codes.ndim == 3 else codes[..., None]
    want = whole_image(full, kind in ("LA8", "RGBA8", "RGBA16"), options, h, w)
    assert got.dtype == want.dtype and np.array_equal(got, want)


@pytest.mark.parametrize("kind,options,name", [CASES[0], CASES[9], CASES[10]])
def test_bands_resized_on_threads_give_the_same_bytes(tmp_path, monkeypatch, kind, options, name):
    # Small bands, so that many are in flight at once and finish out of order.
    from dataclasses import replace

    import tifffile
    from tresvale_resize.pipeline import Job, process

    monkeypatch.setattr(banding, "BAND_BYTES", 1500)
    source = tmp_path / name
    codes = random_codes(kind, (151, 45), seed=7)
    if name.endswith(".tif"):
        layout = {"tile": (16, 16)} if name == "tiles.tif" else {"rowsperstrip": 5}
        tifffile.imwrite(source, codes, photometric="rgb", compression="zlib",
                         extrasamples=("unassalpha",) if kind == "RGBA8" else None, **layout)
    else:
        save(codes, source, kind)
    settings = make_settings(size=(17, 53), exact=True, **options)
    outputs = []
    for threads in (1, 4):
        target = tmp_path / f"out{threads}.png"
        process(Job(source, target), replace(settings, threads=threads))
        outputs.append(target.read_bytes())
    assert outputs[0] == outputs[1]


def test_sixteen_bit_colour_for_an_eight_bit_format_rounds_once(monkeypatch):
    monkeypatch.setattr(banding, "BAND_BYTES", 2000)
    from tresvale_resize.pipeline import resize_decoded_codes

    codes = gradient16((40, 30), 4)
    settings = make_settings(method="cubic", size=(11, 13), exact=True)
    got, got_alpha = resize_decoded_codes(codes[..., :3], codes[..., 3], 65535, 255, settings, 13, 11)
    values = to_float(codes, 65535)
    colour, alpha = resize_decoded(values[..., :3].copy(), values[..., 3].copy(), settings, 13, 11)
    assert got.dtype == np.uint8 and np.array_equal(got, from_float(colour, 255))
    assert np.array_equal(got_alpha, from_float(alpha, 255))


def test_bands_cover_each_output_row_once():
    for shape, h, w, alpha in [((1000, 7, 3), 9, 5, True), ((5, 3000), 700, 2, False),
                               ((4000, 4000, 3), 800, 800, True)]:
        plan = banding.BandPlan.make("dpid", shape, alpha, h, w, 0.5)
        bands = list(plan.bands())
        assert bands[0][0] == 0 and bands[-1][1] == h
        assert all(a[1] == b[0] and a[0] < a[1] for a, b in zip(bands, bands[1:]))
        assert plan.largest_band() * shape[1] * 4 <= max(banding.BAND_BYTES * 2,
                                                          8 * shape[1] * 4 * shape[0] // h)


@pytest.mark.skipif(SANITIZED, reason="an address-space limit fails under AddressSanitizer")
def test_the_estimate_bounds_the_peak_of_a_large_file(tmp_path):
    """A 24-megapixel RGBA PNG, resized in a child whose address space is
    its interpreter's, plus the file's estimated working set, plus a margin."""
    source = tmp_path / "big.png"
    rng = np.random.default_rng(1)
    tile = rng.integers(0, 256, (256, 256, 4), dtype=np.uint8)
    from PIL import Image

    Image.fromarray(np.tile(tile, (16, 24, 1))).save(source, compress_level=1)
    code = textwrap.dedent(f"""
        import resource, sys
        from pathlib import Path
        import tresvale_resize as t
        from tresvale_resize import budget, options
        from tresvale_resize.workers import one_block_images
        one_block_images()  # as the batch and its workers run
        settings = options.make_settings(size=(800, 800), method="dpid", lam=0.5)
        need, why = budget.estimate(Path({str(source)!r}), settings, 1 << 40)
        with open("/proc/self/status") as f:
            vm = [int(l.split()[1]) << 10 for l in f if l.startswith("VmSize")][0]
        limit = vm + need + (96 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        t.resize_file({str(source)!r}, {str(tmp_path / "out.png")!r}, size=(800, 800),
                      method="dpid", lam=0.5)
        print(need)
    """)
    done = run_python(code, OMP_NUM_THREADS="1")
    assert done.returncode == 0, done.stderr[-2000:]
    need = int(done.stdout.split()[-1])
    # What is held: the decoded image (4 bytes a pixel), bands and results;
    # no float32 copy of the image.
    assert need < 4 * 4096 * 6144 * 1.35
