"""tresvale-resize: geometry, method choice, orientation, metadata, formats,
linear light, the Python API, messages and hostile inputs."""

import io
import os
import struct
import subprocess
import sys
import textwrap
import zlib
from pathlib import Path

import numpy as np
import pytest

PIL_Image = pytest.importorskip("PIL.Image")
from PIL import ImageOps, TiffImagePlugin  # noqa: E402

import tresvale  # noqa: E402
from support import (expected_output, gradient16, leftovers, load, package_root,  # noqa: E402
                     png16_colour, random_codes, read16, run, save, tool)

cli = tool()
from tresvale_resize import options as opts  # noqa: E402

F32 = np.float32
REPO = Path(__file__).resolve().parents[1]
# Under AddressSanitizer (tools/sanitize.sh preloads it) the shadow memory is
# already mapped, so an address-space limit would fail every allocation.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def run_tool(*argv, limit_mb=None, timeout=60, pre="", **env_vars):
    """The command in a child interpreter (optionally under an address-space
    limit); returns the CompletedProcess."""
    code = textwrap.dedent(f"""
        import resource, sys
        limit = {None if SANITIZED else limit_mb!r}
        if limit:
            resource.setrlimit(resource.RLIMIT_AS, (limit << 20, limit << 20))
        {pre}
        from tresvale_resize import main
        sys.exit(main(sys.argv[1:]))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(package_root())] + sys.path), **env_vars)
    return subprocess.run([sys.executable, "-c", code, *map(str, argv), "--no-progress"],
                          capture_output=True, text=True, timeout=timeout, env=env)


def no_traceback(proc):
    assert "Traceback" not in proc.stderr and "Warning" not in proc.stderr, proc.stderr
    return proc


# ---------------------------------------------------------------- geometry


GEOMETRY = [
    # image (w, h), options, result (w, h)
    ((400, 300), dict(size="200x200"), (200, 150)),       # landscape in a square box
    ((300, 400), dict(size="200x200"), (150, 200)),       # portrait
    ((400, 300), dict(size="200"), (200, 150)),           # N is an N x N box
    ((400, 300), dict(size=(100, 200)), (100, 75)),       # the width limits
    ((400, 300), dict(size=(300, 150)), (200, 150)),      # the height limits
    ((400, 300), dict(size="200x100!"), (200, 100)),      # forced
    ((400, 300), dict(size="800x800>"), (400, 300)),      # only shrink: no change
    ((400, 300), dict(size="200x200>"), (200, 150)),
    ((400, 300), dict(size="800x800<"), (800, 600)),      # only enlarge
    ((400, 300), dict(size="200x200<"), (400, 300)),
    ((400, 300), dict(width=100), (100, 75)),
    ((400, 300), dict(size="100x"), (100, 75)),
    ((400, 300), dict(height=100), (133, 100)),           # 133.33
    ((400, 300), dict(size="x100"), (133, 100)),
    ((40, 25), dict(width=20), (20, 13)),                 # 12.5 rounds half up
    ((40, 27), dict(width=20), (20, 14)),                 # 13.5
    ((41, 37), dict(scale=0.5), (21, 19)),                # 20.5 and 18.5
    ((1000, 1), dict(width=10), (10, 1)),                 # at least 1
    ((3, 5), dict(size="10x10"), (6, 10)),                # enlarging fits too
    ((41, 37), dict(scale=0.3, matlab=True), (13, 12)),   # MATLAB: ceil(12.3), ceil(11.1)
    ((400, 300), dict(height=100, matlab=True), (134, 100)),  # ceil(133.33)
    ((400, 300), dict(size="200x200", matlab=True), (200, 150)),  # a box fits as usual
]


@pytest.mark.parametrize("image,options,result", GEOMETRY)
def test_geometry(image, options, result):
    settings = opts.make_settings(**options)
    assert opts.target_size(settings, image[1], image[0]) == (result[1], result[0])


@pytest.mark.parametrize("text", ["0x5", "5x5x5", "x", "5y5", "5x!", "!", "-5", "1e3", "5x5!>"])
def test_bad_sizes_are_usage_errors(tmp_path, text, capsys):
    with pytest.raises(SystemExit) as exc:
        cli.main([str(tmp_path), "--out", str(tmp_path / "o"), "--size", text])
    assert exc.value.code == 2
    assert "--size" in capsys.readouterr().err or text in ("5x5!>",)


def test_box_fit_on_the_command_line(tmp_path):
    save(random_codes("RGB8", (40, 30)), tmp_path / "portrait.png", "RGB8")  # 30 wide, 40 high
    assert run([tmp_path / "portrait.png", "--size", "20x20", "--out", tmp_path / "o"]) == 0
    assert load(tmp_path / "o" / "portrait.png")[1].shape == (20, 15, 3)


@pytest.mark.parametrize("source,target,method", [((40, 30), (20, 15), "dpid"),
                                                  ((40, 30), (50, 20), "cubic"),
                                                  ((40, 30), (40, 20), "cubic"),
                                                  ((40, 30), (80, 60), "cubic")])
def test_auto_method_is_dpid_only_when_both_sides_shrink(source, target, method):
    assert opts.choose_method(opts.make_settings(scale=1), source, target) == method
    assert opts.choose_method(opts.make_settings(scale=1, method="cubic"), source, (2, 2)) == "cubic"


@pytest.mark.parametrize("size,method", [("12x10!", "dpid"), ("24x30!", "cubic")])
def test_auto_method_output(tmp_path, size, method):
    codes = random_codes("RGB8", (20, 16))
    save(codes, tmp_path / "a.png", "RGB8")
    assert run([tmp_path / "a.png", "--size", size, "--out", tmp_path / "o"]) == 0
    w, h = map(int, size[:-1].split("x"))
    assert np.array_equal(load(tmp_path / "o" / "a.png")[1],
                          expected_output(codes, "RGB8", method, h, w, 0.5))


@pytest.mark.parametrize("argv", [["--size", "9", "--lambda", "-0.01"], ["--size", "9", "--lambda=-1e39"],
                                  ["--size", "9", "--lambda", "nan"], ["--size", "9", "--lambda", "11"],
                                  ["--scale", "inf"], ["--scale", "0"], ["--size", "9", "--quality", "0"],
                                  ["--size", "100000x100000!"], ["--size", "9", "--max-pixels", "0"],
                                  ["--width", "5", "--size", "5x5"], ["--size", "9", "--jobs", "-1"]])
def test_values_without_a_sensible_image_are_refused(tmp_path, argv, capsys):
    with pytest.raises(SystemExit) as exc:
        cli.main([str(tmp_path), "--out", str(tmp_path / "o"), *argv])
    assert exc.value.code == 2
    err = capsys.readouterr().err
    assert "Traceback" not in err and err.strip().splitlines()[-1].startswith("tresvale-resize: error:")
    if any(a.startswith("--lambda") for a in argv):
        assert "from 0 to 10" in err


def test_huge_scale_fails_the_file_in_one_line(tmp_path):
    save(random_codes("RGB8", (8, 8)), tmp_path / "a.png", "RGB8")
    for scale in ["1e300", "1e9"]:
        proc = no_traceback(run_tool(tmp_path / "a.png", "--scale", scale, "--out", tmp_path / "o",
                                     limit_mb=2048))
        assert proc.returncode == 1
        assert "pixel limit" in proc.stderr and "a.png" in proc.stderr
        assert len(proc.stderr.splitlines()) == 2  # the file's line and the summary


def test_jobs_are_clamped(tmp_path):
    save(random_codes("RGB8", (8, 8)), tmp_path / "a.png", "RGB8")
    assert run([tmp_path / "a.png", "--size", "4", "--jobs", "10000", "--out", tmp_path / "o"]) == 0
    assert opts.worker_count(10000) == opts.JOBS_MAX and opts.worker_count(10000, 3) == 3


# ---------------------------------------------------------------- orientation


def exif_with(orientation, **tags):
    exif = PIL_Image.Exif()
    exif[0x0112] = orientation
    for tag, value in tags.items():
        exif[int(tag[1:], 16)] = value
    return exif


@pytest.mark.parametrize("ext", ["png", "tif", "jpg", "webp"])
@pytest.mark.parametrize("orientation", range(1, 9))
def test_orientation_is_applied_before_resizing(tmp_path, ext, orientation):
    codes = random_codes("RGB8", (10, 14), seed=orientation)
    src = tmp_path / f"a.{ext}"
    PIL_Image.fromarray(codes).save(src, exif=exif_with(orientation, x010f="Cam"),
                                    **({"lossless": True} if ext == "webp" else {}))
    with PIL_Image.open(src) as im:
        upright = np.asarray(ImageOps.exif_transpose(im))
    if ext in ("jpg", "webp"):  # lossy: compare the decoded pixels, resized and written as PNG
        assert run([src, "--method", "cubic", "--size", "9x7!", "--format", "png", "--out", tmp_path / "o"]) == 0
        out = tmp_path / "o" / "a.png"
        assert np.array_equal(load(out)[1], expected_output(upright, "RGB8", "cubic", 7, 9, 0.5))
        with PIL_Image.open(out) as im:
            assert im.getexif().get(0x0112) == 1 and im.getexif().get(0x010f) == "Cam"
        return
    assert run([src, "--method", "cubic", "--size", "9x7!", "--out", tmp_path / "o"]) == 0
    out = tmp_path / "o" / src.name
    assert np.array_equal(load(out)[1], expected_output(upright, "RGB8", "cubic", 7, 9, 0.5))
    with PIL_Image.open(out) as im:
        assert im.getexif().get(0x0112) == 1 and im.getexif().get(0x010f) == "Cam"

    # --no-rotate: pixels as stored, the tag carried over unchanged
    assert run([src, "--method", "cubic", "--size", "9x7!", "--no-rotate", "--out", tmp_path / "n"]) == 0
    out = tmp_path / "n" / src.name
    # Pillow turns TIFFs upright as it loads them; tifffile gives the stored pixels.
    stored = load(out)[1] if ext == "png" else pytest.importorskip("tifffile").imread(out)
    assert np.array_equal(stored, expected_output(codes, "RGB8", "cubic", 7, 9, 0.5))
    with PIL_Image.open(out) as im:
        assert im.getexif().get(0x0112) == orientation


@pytest.mark.parametrize("ext", ["png", "tif"])
def test_sixteen_bit_colour_is_turned_upright(tmp_path, ext):
    codes = gradient16((10, 14), 3)
    src = tmp_path / f"a.{ext}"
    if ext == "png":
        png16_colour(src, codes)
        data = src.read_bytes()
        body = exif_with(6).tobytes()[6:]
        chunk = struct.pack(">I", len(body)) + b"eXIf" + body + struct.pack(">I", zlib.crc32(b"eXIf" + body))
        src.write_bytes(data[:33] + chunk + data[33:])
    else:
        tifffile = pytest.importorskip("tifffile")
        tifffile.imwrite(src, codes, photometric="rgb", metadata=None,
                         extratags=[(274, "H", 1, 6, True)])
    assert run([src, "--method", "cubic", "--size", "7x9!", "--out", tmp_path / "o"]) == 0
    depth, got = read16(tmp_path / "o" / src.name)
    upright = np.ascontiguousarray(np.rot90(codes, -1))
    assert depth == 16 and np.array_equal(got, expected_output(upright, "RGB16", "cubic", 9, 7, 0.5))
    with PIL_Image.open(tmp_path / "o" / src.name) as im:
        assert im.getexif().get(0x0112) == 1


# ---------------------------------------------------------------- metadata

ICC = bytes(range(256)) * 2


def metadata_of(path):
    with PIL_Image.open(path) as im:
        im.load()
        exif = im.getexif()
        return {"icc": im.info.get("icc_profile"), "dpi": im.info.get("dpi"),
                "make": exif.get(0x010F), "text": dict(getattr(im, "text", {}) or {}),
                "compression": im.info.get("compression")}


@pytest.mark.parametrize("ext,extra", [("png", {}), ("jpg", {}), ("webp", {}),
                                       ("tif", {"compression": "tiff_lzw"}),
                                       ("tif", {"compression": "tiff_adobe_deflate"}),
                                       ("tif", {"compression": "raw"})])
def test_metadata_is_kept_and_stripped(tmp_path, ext, extra):
    from PIL import PngImagePlugin

    src = tmp_path / f"a.{ext}"
    options = dict(extra, icc_profile=ICC, exif=exif_with(1, x010f="Cam"))
    if ext != "webp":
        options["dpi"] = (300, 300)
    if ext == "png":
        info = PngImagePlugin.PngInfo()
        info.add_text("Title", "a test")
        info.add_itxt("Comment", "ünïcode", zip=True)
        options["pnginfo"] = info
    PIL_Image.fromarray(random_codes("RGB8", (20, 24))).save(src, **options)
    assert run([src, "--size", "12", "--out", tmp_path / "o"]) == 0
    got = metadata_of(tmp_path / "o" / src.name)
    assert got["icc"] == ICC and got["make"] == "Cam"
    if ext != "webp":
        assert got["dpi"] == pytest.approx((300, 300), abs=0.01)
    if ext == "png":
        assert got["text"] == {"Title": "a test", "Comment": "ünïcode"}
    if ext == "tif":
        assert got["compression"] == extra["compression"]

    assert run([src, "--size", "12", "--strip", "--out", tmp_path / "s"]) == 0
    got = metadata_of(tmp_path / "s" / src.name)
    assert got["icc"] == ICC and got["make"] is None and got["text"] == {}
    assert got["dpi"] in (None, (72, 72)) or ext == "tif" and got["dpi"] != (300, 300)
    if ext == "tif":
        assert got["compression"] == extra["compression"]


@pytest.mark.parametrize("subsampling", [0, 1, 2])
def test_jpeg_subsampling_is_kept(tmp_path, subsampling):
    from PIL import JpegImagePlugin

    PIL_Image.fromarray(random_codes("RGB8", (32, 32))).save(tmp_path / "a.jpg", subsampling=subsampling)
    assert run([tmp_path / "a.jpg", "--size", "16", "--subsampling", "keep", "--out", tmp_path / "o"]) == 0
    with PIL_Image.open(tmp_path / "o" / "a.jpg") as im:
        assert JpegImagePlugin.get_sampling(im) == subsampling


@pytest.mark.parametrize("ext", ["png", "tif"])
def test_sixteen_bit_colour_keeps_its_metadata(tmp_path, ext):
    codes = gradient16((12, 10), 3)
    src = tmp_path / f"a.{ext}"
    if ext == "png":
        png16_colour(src, codes, ICC)
        data = src.read_bytes()
        def chunk(tag, body):
            return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body))
        extra = chunk(b"pHYs", struct.pack(">IIB", 11811, 11811, 1)) + chunk(b"tEXt", b"Title\0sixteen")
        src.write_bytes(data[:33] + extra + data[33:])
    else:
        tifffile = pytest.importorskip("tifffile")
        tifffile.imwrite(src, codes, photometric="rgb", iccprofile=ICC, metadata=None,
                         resolution=(300, 300), resolutionunit=2, compression="zlib",
                         extratags=[(271, "s", 0, "Cam", True)])
    assert run([src, "--size", "5", "--method", "cubic", "--out", tmp_path / "o"]) == 0
    out = tmp_path / "o" / src.name
    assert read16(out)[0] == 16
    got = metadata_of(out)
    assert got["icc"] == ICC and got["dpi"] == pytest.approx((300, 300), abs=0.01)
    if ext == "png":
        assert got["text"] == {"Title": "sixteen"}
    else:
        assert got["make"] == "Cam" and got["compression"] == "tiff_adobe_deflate"


# ---------------------------------------------------------------- formats


@pytest.mark.parametrize("ext,mode,written", [("webp", "RGB", "a.webp"), ("webp", "RGBA", "a.webp"),
                                              ("bmp", "RGB", "a.png"), ("gif", "P", "a.png"),
                                              ("gif", "PA", "a.png")])
def test_webp_bmp_gif_in(tmp_path, ext, mode, written):
    codes = random_codes("RGBA8" if mode in ("RGBA", "PA") else "RGB8", (20, 24))
    image = PIL_Image.fromarray(codes)
    if mode in ("P", "PA"):
        image = image.convert("RGB").quantize(16)
        if mode == "PA":
            image.info["transparency"] = 0
    src = tmp_path / f"a.{ext}"
    image.save(src, **({"lossless": True} if ext == "webp" else {}))
    with PIL_Image.open(src) as im:
        decoded = np.asarray(im.convert("RGBA" if mode in ("RGBA", "PA") else "RGB"))
    assert run([src, "--method", "cubic", "--size", "12x10!", "--out", tmp_path / "o"]) == 0
    assert [p.name for p in (tmp_path / "o").iterdir()] == [written]
    kind = "RGBA8" if decoded.shape[2] == 4 else "RGB8"
    assert load(tmp_path / "o" / written)[1].shape == (10, 12, int(kind[3] == "A") + 3)
    # the decoded pixels, resized exactly (WebP output would be lossy)
    assert run([src, "--method", "cubic", "--size", "12x10!", "--format", "png", "--out", tmp_path / "p"]) == 0
    assert np.array_equal(load(tmp_path / "p" / "a.png")[1], expected_output(decoded, kind, "cubic", 10, 12, 0.5))


def test_gif_takes_the_first_frame(tmp_path):
    frames = [PIL_Image.fromarray(np.full((8, 8, 3), v, np.uint8)) for v in (0, 255)]
    frames[0].save(tmp_path / "a.gif", save_all=True, append_images=frames[1:])
    assert run([tmp_path / "a.gif", "--size", "4x4!", "--out", tmp_path / "o"]) == 0
    assert not load(tmp_path / "o" / "a.png")[1].any()


@pytest.mark.parametrize("fmt,name,mode", [("webp", "a.webp", "RGB"), ("jpeg", "a.jpg", "RGB"),
                                           ("tiff", "a.tif", "RGB"), ("png", "a.png", "RGB")])
def test_format_converts(tmp_path, fmt, name, mode):
    src = tmp_path / "a.tif" if fmt == "png" else tmp_path / "a.png"
    save(random_codes("RGB8", (20, 24)), src, "RGB8")
    assert run([src, "--size", "12", "--format", fmt, "--out", tmp_path / "o"]) == 0
    out = tmp_path / "o" / name
    with PIL_Image.open(out) as im:
        assert im.format == {"jpeg": "JPEG", "webp": "WEBP", "tiff": "TIFF", "png": "PNG"}[fmt]
        assert im.mode == mode and im.size == (12, 10)


def test_quality_and_sixteen_bits_to_eight(tmp_path):
    codes = gradient16((40, 48), 3)
    png16_colour(tmp_path / "a.png", codes)
    sizes = {}
    for q in ("20", "90"):
        out = tmp_path / q
        assert run([tmp_path / "a.png", "--size", "24", "--format", "webp", "--quality", q,
                    "--out", out]) == 0
        sizes[q] = (out / "a.webp").stat().st_size
        assert load(out / "a.webp")[0] == "RGB"
    assert sizes["20"] < sizes["90"]


def test_jpeg_cannot_take_alpha(tmp_path, capsys):
    save(random_codes("RGBA8", (20, 24)), tmp_path / "a.png", "RGBA8")
    assert run([tmp_path / "a.png", "--size", "12", "--format", "jpeg", "--out", tmp_path / "o"]) == 1
    assert "JPEG has no alpha channel" in capsys.readouterr().err


def test_draft_shrinks_jpeg_on_load(tmp_path):
    y, x = np.mgrid[0:400, 0:300]
    codes = np.dstack([(x * 255 // 299), (y * 255 // 399), ((x + y) % 256)]).astype(np.uint8)
    PIL_Image.fromarray(codes).save(tmp_path / "a.jpg", quality=95)
    for flag, out in ((["--draft"], "d"), ([], "n")):
        assert run([tmp_path / "a.jpg", "--size", "50", *flag, "--out", tmp_path / out]) == 0
    draft, plain = load(tmp_path / "d" / "a.jpg")[1], load(tmp_path / "n" / "a.jpg")[1]
    assert draft.shape == plain.shape == (50, 38, 3)
    assert not np.array_equal(draft, plain) and np.abs(draft.astype(int) - plain).mean() < 8


# ---------------------------------------------------------------- linear light


@pytest.mark.parametrize("kind", ["L8", "RGB8", "L16", "RGB16"])
@pytest.mark.parametrize("lam", ["0", "0.5"])
def test_linear_light_on_a_checkerboard(tmp_path, kind, lam):
    y, x = np.mgrid[0:8, 0:8]
    board = ((x + y) % 2).astype(np.uint16)
    top = 65535 if kind.endswith("16") else 255
    codes = board * top
    if kind.startswith("RGB"):
        codes = np.dstack([codes] * 3)
    codes = codes.astype(np.uint16 if top == 65535 else np.uint8)
    src = tmp_path / "a.png"
    if kind == "RGB16":
        png16_colour(src, codes)
    else:
        save(codes, src, kind)
    for flag, out, want in ((["--linear"], "lin", 1.055 * 0.5 ** (1 / 2.4) - 0.055), ([], "plain", 0.5)):
        assert run([src, "--scale", "0.5", "--lambda", lam, *flag, "--out", tmp_path / out]) == 0
        got = read16(tmp_path / out / "a.png")[1] if kind == "RGB16" else load(tmp_path / out / "a.png")[1]
        assert got.shape[:2] == (4, 4)
        assert np.abs(got.astype(float) / top - want).max() < 1.5 / top
    if top == 255:
        assert load(tmp_path / "lin" / "a.png")[1].min() == 188
        assert load(tmp_path / "plain" / "a.png")[1].min() == 128


def test_linear_round_trip_is_close_and_alpha_stays():
    from tresvale_resize.colour import linear_to_srgb, srgb_to_linear

    v = np.linspace(0, 1, 1001, dtype=F32)
    lin = srgb_to_linear(v)
    assert lin.dtype == F32 and lin[0] == 0 and lin[-1] == 1
    assert np.abs(linear_to_srgb(lin) - v).max() < 1e-6
    rgba = np.zeros((4, 4, 4), np.uint8)
    rgba[..., 3] = np.arange(16).reshape(4, 4) * 17
    out = cli.resize_array(rgba, (2, 2), method="dpid", lam=0, linear=True, exact=True)
    plain = cli.resize_array(rgba, (2, 2), method="dpid", lam=0, exact=True)
    assert np.array_equal(out[..., 3], plain[..., 3])


# ---------------------------------------------------------------- Python API


API_KINDS = [("L8", (17, 23)), ("LA8", (17, 23, 2)), ("RGB8", (17, 23, 3)), ("RGBA8", (17, 23, 4)),
             ("L16", (17, 23)), ("RGB16", (17, 23, 3)), ("RGBA16", (17, 23, 4))]


@pytest.mark.parametrize("kind,shape", API_KINDS)
@pytest.mark.parametrize("options,argv", [(dict(size=(10, 10)), ["--size", "10x10"]),
                                          (dict(size=(9, 6), exact=True, method="cubic"),
                                           ["--size", "9x6!", "--method", "cubic"]),
                                          (dict(scale=1.5, linear=True), ["--scale", "1.5", "--linear"])])
def test_resize_array_matches_the_command_line(tmp_path, kind, shape, options, argv):
    src = tmp_path / "a.png"
    if kind.endswith("16") and len(shape) == 3:
        codes = gradient16(shape[:2], shape[2])
        png16_colour(src, codes)
    else:
        codes = random_codes(kind, shape[:2])
        save(codes, src, kind)
    assert run([src, *argv, "--out", tmp_path / "o"]) == 0
    out = tmp_path / "o" / "a.png"
    want = read16(out)[1] if kind.endswith("16") and len(shape) == 3 else load(out)[1]
    got = cli.resize_array(codes, **options)
    assert got.dtype == codes.dtype and np.array_equal(got, want)
    if codes.ndim == 2:  # one channel as H x W x 1
        assert np.array_equal(cli.resize_array(codes[..., None], **options), want[..., None])


def test_resize_array_on_float32_is_the_library_resize():
    image = np.random.default_rng(1).random((20, 30, 3), dtype=F32)
    assert np.array_equal(cli.resize_array(image, (15, 15)), tresvale.dpid_resize(image, 10, 15, 0.5))
    assert np.array_equal(cli.resize_array(image[..., 0], (60, 40), method="cubic"),
                          tresvale.cubic_resize(image[..., 0], 40, 60))
    out = cli.resize_array(image, scale=2.0)
    assert out.dtype == F32 and out.shape == (40, 60, 3)
    codes = (image * 65535).astype(np.uint16)
    assert np.array_equal(cli.resize_array(codes.astype(">u2")[::-1], (9, 9)),
                          cli.resize_array(np.ascontiguousarray(codes[::-1]), (9, 9)))


@pytest.mark.parametrize("image,options,error,words", [
    (np.zeros((4, 4), np.float64), dict(size=2), TypeError, "uint8, uint16 or float32"),
    (np.zeros((4, 4), np.int32), dict(size=2), TypeError, "uint8, uint16 or float32"),
    ([[0, 1]], dict(size=2), TypeError, "numpy array"),
    (np.zeros(4, np.uint8), dict(size=2), ValueError, "rank 1"),
    (np.zeros((4, 4, 5), np.uint8), dict(size=2), ValueError, "1 to 4 channels"),
    (np.zeros((0, 4, 3), np.uint8), dict(size=2), ValueError, "empty"),
    (np.zeros((4, 4), np.uint8), dict(), ValueError, "give a size"),
    (np.zeros((4, 4), np.uint8), dict(size=(0, 3)), ValueError, "at least 1"),
    (np.zeros((4, 4), np.uint8), dict(size=2, lam=-0.1), ValueError, "from 0 to 10"),
    (np.zeros((4, 4), np.uint8), dict(size=2, method="box"), ValueError, "method"),
    (np.zeros((4, 4), np.uint8), dict(scale=1e300), ValueError, "pixel limit"),
    (np.zeros((4, 4), np.uint8), dict(size=(10**5, 10**5), exact=True), ValueError, "pixel limit"),
    (np.zeros((4, 4), bool), dict(size=2), TypeError, "not bool"),
])
def test_resize_array_refuses_clearly(image, options, error, words):
    with pytest.raises(error, match=words):
        cli.resize_array(image, **options)


def test_resize_file(tmp_path):
    save(random_codes("RGBA8", (20, 30)), tmp_path / "a.png", "RGBA8")
    assert cli.resize_file(tmp_path / "a.png", tmp_path / "b.webp", size="15x15") == tmp_path / "b.webp"
    assert load(tmp_path / "b.webp")[1].shape == (10, 15, 4)
    with pytest.raises(cli.FileError, match="exists"):
        cli.resize_file(tmp_path / "a.png", tmp_path / "b.webp", size=(15, 15))
    out = cli.resize_file(str(tmp_path / "a.png"), tmp_path / "c.png", width=10, format="tiff",
                          method="cubic", overwrite=True)
    assert out == tmp_path / "c.tif" and load(out)[1].shape == (7, 10, 4)
    with pytest.raises(ValueError, match="output format"):
        cli.resize_file(tmp_path / "a.png", tmp_path / "c.bmp", size=5)
    with pytest.raises(TypeError):
        cli.resize_file(tmp_path / "a.png", tmp_path / "d.png", size=5, colour=True)


API_USAGE = """
from pathlib import Path
import numpy as np
import numpy.typing as npt
from tresvale_resize import imresize, resize_array, resize_file

a: npt.NDArray[np.uint8] = np.zeros((8, 8, 3), dtype=np.uint8)
m: npt.NDArray[np.uint8] = imresize(a, (4, None))
f: npt.NDArray[np.float64] = imresize(np.zeros((8, 8)), 0.5, method="bicubic")
b: npt.NDArray[np.uint8] = resize_array(a, size=(4, 4), method="dpid", lam=0.5)
c: npt.NDArray[np.float32] = resize_array(np.zeros((8, 8), np.float32), scale=0.5, linear=True)
d: npt.NDArray[np.uint8] = resize_array(a, size=(4, None))
p: Path = resize_file("in.png", Path("out.png"), size="100x100>", strip=True)
"""

API_MISUSE = """
import numpy as np
from tresvale_resize import resize_array
resize_array(np.zeros((8, 8), np.uint8), size=(4, 4), method="box")
"""


def test_api_passes_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "usage.py").write_text(API_USAGE)
    (tmp_path / "misuse.py").write_text(API_MISUSE)
    env = dict(os.environ, MYPYPATH=os.pathsep.join([str(REPO / "python"), str(REPO)]))

    def mypy(*names):
        return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                               "--cache-dir", str(tmp_path / ".cache"), *names],
                              cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)

    good = mypy("usage.py")
    assert good.returncode == 0, good.stdout + good.stderr
    package = mypy("-p", "tresvale_resize")
    assert package.returncode == 0, package.stdout + package.stderr
    bad = mypy("misuse.py")
    assert bad.returncode == 1 and "[arg-type]" in bad.stdout


# ---------------------------------------------------------------- hostile inputs


def png_chunk(tag, body):
    return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body))


def png_claiming(width, height, depth=16, colour=2, extra=b"", idat=b"\0" * 64):
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + extra
            + png_chunk(b"IDAT", zlib.compress(idat)) + png_chunk(b"IEND", b""))


def zlib_bomb(size):
    packer = zlib.compressobj(9)
    block = bytes(1 << 20)
    return b"".join(packer.compress(block) for _ in range(size >> 20)) + packer.flush()


def iccp(profile_stream):
    return png_chunk(b"iCCP", b"bomb\0\0" + profile_stream)


HOSTILE = {
    "postscript.png": b"%!PS-Adobe-3.0\n%%BoundingBox: 0 0 10 10\nshowpage\n",
    "eps.jpg": b"\xc5\xd0\xd3\xc6" + b"\0" * 60,
    "pdf.tif": b"%PDF-1.4\n" + b"\0" * 60,
    "ppm.png": b"P6\n4 4\n255\n" + b"\x80" * 48,
    "huge16.png": png_claiming(16000, 16000),
    "giga.png": png_claiming(40000, 40000, depth=8),
    "giga16.tif": None,  # made below: a TIFF header claiming 40000 x 40000 16-bit RGB
    "iccbomb16.png": None,
    "iccbomb8.png": None,
}


def tiff_claiming(width, height):
    entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 1, 16), (259, 3, 1, 1),
               (262, 3, 1, 2), (273, 4, 1, 8), (277, 3, 1, 3), (278, 4, 1, height), (279, 4, 1, 16)]
    ifd = struct.pack("<H", len(entries)) + b"".join(struct.pack("<HHII", *e) for e in entries)
    return b"II*\0" + struct.pack("<I", 24) + b"\0" * 16 + ifd + b"\0\0\0\0"


def make_hostile(folder):
    folder.mkdir(exist_ok=True)
    bomb = zlib_bomb(64 << 20)  # 64 MiB of profile in about 64 KB
    files = dict(HOSTILE)
    files["giga16.tif"] = tiff_claiming(40000, 40000)
    files["iccbomb16.png"] = png_claiming(4, 4, extra=iccp(bomb), idat=b"\0" * (4 * 25))
    files["iccbomb8.png"] = png_claiming(4, 4, depth=8, extra=iccp(bomb), idat=b"\0" * (4 * 13))
    for name, data in files.items():
        (folder / name).write_bytes(data)
    os.mkfifo(folder / "fifo.png")
    return sorted(files) + ["fifo.png"]


def test_hostile_files_fail_alone_fast_in_little_memory(tmp_path):
    src = tmp_path / "in"
    names = make_hostile(src)
    save(random_codes("RGB8", (16, 16)), src / "good.png", "RGB8")
    code = """
        import resource, sys
        if not SANITIZED:
            resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        from tresvale_resize import main
        status = main(sys.argv[1:])
        # The peak resident size of this process image (ru_maxrss would
        # include the parent's, which carries over fork and exec).
        with open("/proc/self/status") as proc_status:
            print([line.split()[1] for line in proc_status if line.startswith("VmHWM:")][0])
        sys.exit(status)
    """
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(package_root())] + sys.path))
    code = textwrap.dedent(code).replace("SANITIZED", repr(SANITIZED))
    proc = subprocess.run([sys.executable, "-c", code, str(src), "--size", "8",
                           "--out", str(tmp_path / "o"), "--no-progress"],
                          capture_output=True, text=True, timeout=60, env=env)
    no_traceback(proc)
    assert proc.returncode == 1
    lines = proc.stderr.splitlines()
    for name in names:
        mine = [line for line in lines if f"/{name}: " in line]
        assert len(mine) == 1, (name, proc.stderr)
    assert lines[-1].startswith(f"tresvale-resize: 1 written, 0 skipped, {len(names)} failed in ")
    assert [p.name for p in (tmp_path / "o").iterdir()] == ["good.png"]
    assert int(proc.stdout.split()[-1]) < (1_000_000 if SANITIZED else 300_000)  # peak resident KiB
    text = proc.stderr
    assert "look like PostScript" in text and "look like EPS" in text and "look like PDF" in text
    assert "look like PPM" in text and "named pipe" in text
    assert text.count("beyond the pixel limit") == 2 and "40000 x 40000" in text
    assert "ICC profile inflates to more than" in text


def test_fifo_given_directly_does_not_hang(tmp_path):
    os.mkfifo(tmp_path / "pipe.jpg")
    proc = no_traceback(run_tool(tmp_path / "pipe.jpg", "--size", "8", "--out", tmp_path / "o", timeout=30))
    assert proc.returncode == 1 and "pipe.jpg: not a regular file (a named pipe)" in proc.stderr


def test_pillow_bomb_guard_is_replaced_by_the_pixel_limit(tmp_path):
    save(random_codes("L8", (30, 40)), tmp_path / "scan.png", "L8")
    pre = "import PIL.Image; PIL.Image.MAX_IMAGE_PIXELS = 100"  # as if 1200 pixels were a bomb
    proc = no_traceback(run_tool(tmp_path / "scan.png", "--size", "8", "--out", tmp_path / "o", pre=pre))
    assert proc.returncode == 0
    proc = no_traceback(run_tool(tmp_path / "scan.png", "--size", "8", "--max-pixels", "1000",
                                 "--out", tmp_path / "p"))
    assert proc.returncode == 1
    assert "scan.png: 40 x 30 is 1200 pixels, beyond the pixel limit of 1000" in proc.stderr


def test_library_warnings_are_not_printed(tmp_path):
    PIL_Image.fromarray(random_codes("RGB8", (16, 16))).save(tmp_path / "ok.jpg")
    data = (tmp_path / "ok.jpg").read_bytes()
    exif = b"Exif\0\0II*\0\x08\0\0\0\xff\xff" + bytes(10)  # claims 65535 entries
    segment = b"\xff\xe1" + (len(exif) + 2).to_bytes(2, "big") + exif
    (tmp_path / "bad_exif.jpg").write_bytes(data[:2] + segment + data[2:])
    proc = no_traceback(run_tool(tmp_path / "bad_exif.jpg", "--size", "8", "--out", tmp_path / "o",
                                 PYTHONWARNINGS="always"))
    assert proc.returncode == 0 and len(proc.stderr.splitlines()) == 1


def test_names_with_newlines_and_long_names(tmp_path, capsys):
    src = tmp_path / "in"
    src.mkdir()
    (src / "bad\nname.png").write_bytes(b"\x89PNG\r\n\x1a\n" + b"\0" * 40)
    long_name = "l" * 246 + ".png"  # 250 bytes
    save(random_codes("RGB8", (16, 16)), src / long_name, "RGB8")
    save(random_codes("RGB8", (16, 16)), src / "ok\tname.png", "RGB8")
    assert run([src, "--size", "8", "--out", tmp_path / "o"]) == 1
    err = capsys.readouterr().err
    assert len(err.splitlines()) == 2
    assert "'" + str(src / "bad\\nname.png") + "': " in err
    assert sorted(p.name for p in (tmp_path / "o").iterdir()) == [long_name, "ok\tname.png"]
    assert leftovers(tmp_path) == []


def test_output_symlink_loop_fails_only_that_file(tmp_path, capsys):
    for name in ("a.png", "b.png"):
        save(random_codes("RGB8", (16, 16)), tmp_path / name, "RGB8")
    out = tmp_path / "o"
    out.mkdir()
    os.symlink("a.png", out / "a.png")  # points at itself
    assert run([tmp_path / "a.png", tmp_path / "b.png", "--size", "8", "--out", out]) == 1
    err = capsys.readouterr().err
    assert f"{tmp_path / 'a.png'}: {out / 'a.png'} exists (use --overwrite" in err
    assert (out / "b.png").is_file() and "Traceback" not in err
    assert run([tmp_path / "a.png", "--size", "8", "--out", out, "--overwrite"]) == 0
    assert (out / "a.png").is_file() and not (out / "a.png").is_symlink()


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_skip_existing_leaves_renamed_outputs_alone_locally(tmp_path, capsys, jobs):
    src, out = tmp_path / "in", tmp_path / "o"
    src.mkdir()
    for name in ("a.png", "b.bmp", "c.png"):
        PIL_Image.fromarray(random_codes("RGB8", (16, 16))).save(src / name)
    assert run([src, "--size", "8", "--out", out, "--jobs", jobs]) == 0
    kept = (out / "b.png").read_bytes()  # a BMP's result is a PNG
    (out / "b.png").write_bytes(b"older")
    (out / "a.png").unlink()
    capsys.readouterr()
    assert run([src, "--size", "8", "--out", out, "--jobs", jobs, "--skip-existing"]) == 0
    err = capsys.readouterr().err
    assert err.startswith("tresvale-resize: 1 written, 2 skipped, 0 failed in ") and len(err.splitlines()) == 1
    assert (out / "b.png").read_bytes() == b"older" and (out / "a.png").is_file()
    (out / "b.png").write_bytes(kept)
    # Without it an existing output is a failure, as before, all of them said in one line.
    assert run([src, "--size", "8", "--out", out, "--jobs", jobs]) == 1
    err = capsys.readouterr().err.splitlines()
    assert err[0] == (f"tresvale-resize: {out / 'a.png'}: exists, and so do 2 more results of this "
                      f"batch: none replaced (--overwrite replaces them, --skip-existing skips them)")
    assert err[1].startswith("tresvale-resize: 0 written, 0 skipped, 3 failed in ") and len(err) == 2
    assert leftovers(tmp_path) == []
    with pytest.raises(SystemExit) as exc:
        run([src, "--size", "8", "--out", out, "--skip-existing", "--overwrite"])
    assert exc.value.code == 2


@pytest.mark.parametrize("make", ["file", "loop"])
def test_bad_out_is_a_usage_error_before_any_work(tmp_path, capsys, make):
    save(random_codes("RGB8", (16, 16)), tmp_path / "a.png", "RGB8")
    out = tmp_path / "o"
    if make == "file":
        out.write_bytes(b"")
    else:
        os.symlink("o", out)
    with pytest.raises(SystemExit) as exc:
        run([tmp_path / "a.png", "--size", "8", "--out", out])
    assert exc.value.code == 2
    err = capsys.readouterr().err
    assert ("exists and is not a folder" if make == "file" else "symbolic links") in err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.png", "o"]


# ---------------------------------------------------------------- messages


def test_os_errors_name_the_users_file_never_a_temporary_one(tmp_path, monkeypatch, capsys):
    import errno

    save(random_codes("RGB8", (16, 16)), tmp_path / "a.png", "RGB8")

    def full(self, fp, *args, **kwargs):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), fp.name if hasattr(fp, "name") else "x")

    monkeypatch.setattr(PIL_Image.Image, "save", full)
    assert run([tmp_path / "a.png", "--size", "8", "--out", tmp_path / "o"]) == 1
    err = capsys.readouterr().err
    assert f"{tmp_path / 'a.png'}: cannot write {tmp_path / 'o' / 'a.png'}: No space left on device\n" in err
    assert ".part" not in err and ".tv" not in err
    monkeypatch.undo()

    (tmp_path / "in" / "sub").mkdir(parents=True)
    save(random_codes("RGB8", (16, 16)), tmp_path / "in" / "sub" / "b.png", "RGB8")
    (tmp_path / "o2").mkdir()
    (tmp_path / "o2" / "sub").write_bytes(b"")  # a file where a folder must go
    assert run([tmp_path / "in", "--size", "8", "--out", tmp_path / "o2"]) == 1
    assert f"cannot create the folder {tmp_path / 'o2' / 'sub'}: " in capsys.readouterr().err


def test_symlinked_folders_are_skipped_and_symlinked_files_followed(tmp_path):
    src = tmp_path / "in"
    (tmp_path / "elsewhere").mkdir()
    save(random_codes("RGB8", (16, 16)), tmp_path / "elsewhere" / "b.png", "RGB8")
    src.mkdir()
    os.symlink(tmp_path / "elsewhere", src / "linked")
    os.symlink(tmp_path / "elsewhere" / "b.png", src / "b.png")
    os.symlink(src, src / "loop")
    proc = no_traceback(run_tool(src, "--size", "8", "--out", tmp_path / "o"))
    assert proc.returncode == 0
    assert proc.stderr.splitlines()[-1].startswith("tresvale-resize: 1 written, 2 skipped, 0 failed")
    assert [p.name for p in (tmp_path / "o").iterdir()] == ["b.png"]


def test_summary_version_and_nothing_to_do(tmp_path, capsys):
    with pytest.raises(SystemExit) as exc:
        cli.main(["--version"])
    assert exc.value.code == 0 and capsys.readouterr().out.strip() == f"tresvale-resize {cli.__version__}"
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "notes.txt").write_text("x")
    (tmp_path / "in" / ".hidden.png").write_bytes(b"")
    assert run([tmp_path / "in", "--size", "8", "--out", tmp_path / "o"]) == 0
    assert capsys.readouterr().err == "tresvale-resize: nothing to do: no images found (2 files skipped)\n"
    (tmp_path / "notes.txt").write_text("x")
    save(random_codes("RGB8", (16, 16)), tmp_path / "in" / "a.png", "RGB8")
    assert run([tmp_path / "in", tmp_path / "notes.txt", "--size", "8", "--out", tmp_path / "o"]) == 1
    lines = capsys.readouterr().err.splitlines()
    assert lines[0] == f"tresvale-resize: {tmp_path / 'notes.txt'}: not a PNG, JPEG, TIFF, WebP, AVIF, HEIC, BMP or GIF file name"
    assert lines[1].startswith("tresvale-resize: 1 written, 2 skipped, 1 failed in ") and lines[1].endswith(" s")


def test_probe_reads_the_header_only(tmp_path):
    from tresvale_resize import decoders as formats, pipeline

    (tmp_path / "a.png").write_bytes(png_claiming(300, 200, depth=16, colour=6))  # pixels missing
    assert formats.probe(tmp_path / "a.png") == formats.Probe(300, 200, 4, 2, "PNG", 1)
    PIL_Image.fromarray(random_codes("L8", (30, 40))).save(tmp_path / "b.jpg", exif=exif_with(6))
    probe = formats.probe(tmp_path / "b.jpg")
    assert probe == formats.Probe(40, 30, 1, 1, "JPEG", 6)
    assert pipeline.output_size(probe, opts.make_settings(width=15)) == (20, 15)  # shown 30 wide
    with pytest.raises(cli.FileError, match="pixel limit"):
        formats.probe(tmp_path / "a.png", max_pixels=1000)


def test_renamed_results_that_collide_are_reported(tmp_path, capsys):
    src = tmp_path / "in"
    src.mkdir()
    save(random_codes("RGB8", (16, 16)), src / "a.png", "RGB8")
    PIL_Image.fromarray(random_codes("RGB8", (16, 16))).save(src / "a.gif")
    assert run([src, "--size", "8", "--out", tmp_path / "o"]) == 1
    err = capsys.readouterr().err
    assert f"{src / 'a.png'}: would write the same output as {src / 'a.gif'}" in err
    assert [p.name for p in (tmp_path / "o").iterdir()] == ["a.png"]
