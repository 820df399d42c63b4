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
from test_cli import (cli, expected_output, load, png16_colour, random_codes, run,  # noqa: E402
                      save, gradient16, read16, leftovers)

from tresvale_resize import options as opts  # noqa: E402

F32 = np.float32
REPO = Path(__file__).resolve().parents[1]


def run_tool(*argv, limit_mb=None, timeout=60, pre=""):
    """The command in a child interpreter (optionally under an address-space
    limit); returns the CompletedProcess."""
    code = textwrap.dedent(f"""
        import resource, sys
        limit = {limit_mb!r}
        if limit:
            resource.setrlimit(resource.RLIMIT_AS, (limit << 20, limit << 20))
        {pre}
        from tresvale_resize import main
        sys.exit(main(sys.argv[1:]))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(REPO / "python")] + sys.path))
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
        proc = no_traceback(run_tool(tmp_path / "a.png", "--scale", scale, "--out", tmp_path / "o"))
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


@pytest.mark.parametrize("ext", ["png", "tif"])
@pytest.mark.parametrize("orientation", range(1, 9))
def test_orientation_is_applied_before_resizing(tmp_path, ext, orientation):
    codes = random_codes("RGB8", (10, 14), seed=orientation)
    src = tmp_path / f"a.{ext}"
    PIL_Image.fromarray(codes).save(src, exif=exif_with(orientation, x010f="Cam"))
    with PIL_Image.open(src) as im:
        upright = np.asarray(ImageOps.exif_transpose(im))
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
    assert run([tmp_path / "a.jpg", "--size", "16", "--out", tmp_path / "o"]) == 0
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
