"""tresvale-resize: formats, conversions, alpha, batch behaviour, the demo,
the console script and the type stub."""

import os
import shutil
import struct
import subprocess
import sys
import zlib
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

PIL_Image = pytest.importorskip("PIL.Image")
pytest.importorskip("tqdm")

import tresvale  # noqa: E402

try:
    import tresvale_resize as cli
except ImportError:  # running against a build tree rather than an install
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
    import tresvale_resize as cli

from support import (MODES, expected_codes, expected_output, gradient16, leftovers, load,  # noqa: E402
                     png16_colour, random_codes, read16, run, save)

REPO = Path(__file__).resolve().parents[1]
F32 = np.float32


# ---------------------------------------------------------------- helpers



# ---------------------------------------------------------------- formats


LOSSLESS = [(ext, kind) for ext in ("png", "tif") for kind in MODES]
LOSSY = [("jpg", "L8"), ("jpg", "RGB8")]


@pytest.mark.parametrize("method", ["dpid", "cubic"])
@pytest.mark.parametrize("ext,kind", LOSSLESS + LOSSY)
def test_round_trip_matches_library(tmp_path, ext, kind, method):
    # Explicit method and exact size: the same pixels as every earlier version wrote.
    codes = random_codes(kind, (37, 41))
    if ext == "jpg":  # smooth content, so the lossy re-encoding stays close
        y, x = np.mgrid[0:37, 0:41]
        ramp = 3 * y + 2 * x if codes.ndim == 2 else (3 * y + 2 * x)[..., None]
        codes = np.clip(codes // 8 + ramp, 0, 255).astype(np.uint8)
    src = tmp_path / f"in.{ext}"
    save(codes, src, kind)
    _, decoded = load(src)  # JPEG: the tool sees the decoded samples
    quality = ["--quality", "95"] if ext == "jpg" else []  # the resize, not the encoder, is tested
    assert run([src, "--method", method, "--size", "17x13!", "--lambda", "0.75", *quality,
                "--out", tmp_path / "out"]) == 0
    mode, got = load(tmp_path / "out" / src.name)
    want = expected_output(decoded, kind, method, 13, 17, 0.75)
    assert mode == MODES[kind]
    assert got.shape == want.shape and got.dtype == want.dtype
    if ext == "jpg":
        assert np.abs(got.astype(int) - want.astype(int)).mean() < 2.5
    else:
        assert np.array_equal(got, want)
    assert leftovers(tmp_path) == []



@pytest.mark.parametrize("ext,channels,method", [("png", 3, "dpid"), ("png", 4, "cubic"),
                                                 ("tif", 3, "cubic"), ("tif", 4, "dpid")])
def test_sixteen_bit_colour_round_trip(tmp_path, ext, channels, method):
    codes = gradient16((37, 41), channels)
    assert codes.min() == 0 and codes.max() == 65535
    icc = bytes(range(256)) * 3  # Pillow passes the profile through unparsed
    src = tmp_path / f"in.{ext}"
    if ext == "png":
        png16_colour(src, codes, icc)
    else:
        tifffile = pytest.importorskip("tifffile")
        tifffile.imwrite(src, codes, photometric="rgb", extrasamples=(2,) if channels == 4 else None,
                         iccprofile=icc, metadata=None)
    assert np.array_equal(read16(src)[1], codes)
    quality = ["--quality", "95"] if ext == "jpg" else []  # the resize, not the encoder, is tested
    assert run([src, "--method", method, "--size", "17x13!", "--lambda", "0.75", *quality,
                "--out", tmp_path / "out"]) == 0
    out = tmp_path / "out" / src.name
    depth, got = read16(out)
    want = expected_output(codes, "RGB16" if channels == 3 else "RGBA16", method, 13, 17, 0.75)
    assert depth == 16 and got.dtype == np.uint16 and got.shape == (13, 17, channels)
    assert np.array_equal(got, want) and (want > 255).mean() > 0.5
    with PIL_Image.open(out) as im:  # another reader agrees on the layout and the profile
        assert im.mode == ("RGB" if channels == 3 else "RGBA") and im.info.get("icc_profile") == icc
    assert leftovers(tmp_path) == []


def test_scale_rounds_each_side_half_up(tmp_path):
    save(random_codes("RGB8", (37, 41)), tmp_path / "a.png", "RGB8")
    assert run([tmp_path / "a.png", "--scale", "0.5", "--out", tmp_path / "o"]) == 0
    assert load(tmp_path / "o" / "a.png")[1].shape == (19, 21, 3)  # 18.5 -> 19, 20.5 -> 21


# ---------------------------------------------------------------- conversions


def _near(targets, maximum, ulps=12):
    """float32 inputs whose products with `maximum` land on and around k + 0.5."""
    out = []
    for t in targets:
        x = F32(t / maximum)
        for _ in range(ulps):
            x = np.nextafter(x, F32(-1))
        for _ in range(2 * ulps):
            out.append(x)
            x = np.nextafter(x, F32(2))
    return np.array(out, dtype=F32)


@pytest.mark.parametrize("maximum", [255, 65535])
def test_from_float_rounds_half_away_and_saturates(maximum):
    ties = [0.5, 1.5, 2.5, 127.5, maximum - 0.5]
    x = _near(ties, maximum)
    products = x * F32(maximum)
    # the data must hold exact ties and products just below a tie, where a
    # float32 "+ 0.5" would round up
    assert any(float(p) % 1 == 0.5 for p in products)
    assert any(0.5 - 1e-4 < float(p) % 1 < 0.5 for p in products)
    want = [int(Fraction(float(p)) + Fraction(1, 2)) for p in products]  # p >= 0 here
    assert cli.from_float(x, maximum).tolist() == want

    odd = np.array([-0.0, -1e-8, -0.3, -np.inf, np.nan, 1.0, 1.0000001, 1.7, np.inf], dtype=F32)
    assert cli.from_float(odd, maximum).tolist() == [0, 0, 0, 0, 0, maximum, maximum, maximum, maximum]


def test_to_float_is_a_float32_division():
    codes = np.arange(256, dtype=np.uint8)
    assert np.array_equal(cli.to_float(codes, 255).view(np.uint32),
                          (codes.astype(F32) / F32(255)).view(np.uint32))
    codes16 = np.array([0, 1, 32767, 32768, 65534, 65535], dtype=np.uint16)
    assert np.array_equal(cli.to_float(codes16, 65535), codes16.astype(F32) / F32(65535))


# ---------------------------------------------------------------- alpha


@pytest.mark.parametrize("method", ["dpid", "cubic"])
def test_transparent_colour_does_not_bleed(tmp_path, method):
    img = np.zeros((24, 32, 4), dtype=np.uint8)
    img[:, :16] = (255, 0, 0, 255)  # opaque red
    img[:, 16:] = (0, 255, 0, 0)  # fully transparent green
    save(img, tmp_path / "a.png", "RGBA8")
    assert run([tmp_path / "a.png", "--method", method, "--size", "11x9!", "--out", tmp_path / "o"]) == 0
    _, got = load(tmp_path / "o" / "a.png")
    alpha = got[..., 3]
    assert 0 < alpha.min() < 255 or (alpha == 0).any()  # the edge is resampled
    assert not got[..., 1].any() and not got[..., 2].any()
    visible = alpha > 0
    assert (got[..., 0][visible] == 255).all()
    assert not got[..., :3][~visible].any()


# ---------------------------------------------------------------- batches


def test_folder_recursion_keeps_relative_paths(tmp_path):
    src = tmp_path / "in"
    for rel in ["a.png", "sub/b.jpg", "sub/deeper/c.TIF"]:
        (src / rel).parent.mkdir(parents=True, exist_ok=True)
        PIL_Image.fromarray(random_codes("RGB8", (20, 20))).save(src / rel)
    (src / "sub" / "notes.txt").write_text("not an image")
    out = src / "small"  # inside the input folder: a second run must not take its results as inputs
    for _ in range(2):
        assert run([src, "--size", "5x5!", "--out", out, "--overwrite"]) == 0
    found = sorted(p.relative_to(out).as_posix() for p in out.rglob("*") if p.is_file())
    assert found == ["a.png", "sub/b.jpg", "sub/deeper/c.TIF"]


def test_existing_output_needs_overwrite(tmp_path, capsys):
    save(random_codes("RGB8", (20, 20)), tmp_path / "a.png", "RGB8")
    out = tmp_path / "o"
    assert run([tmp_path / "a.png", "--size", "5x5!", "--out", out]) == 0
    before = (out / "a.png").read_bytes()
    capsys.readouterr()
    assert run([tmp_path / "a.png", "--size", "7x7!", "--out", out]) == 1
    assert str(tmp_path / "a.png") in capsys.readouterr().err
    assert (out / "a.png").read_bytes() == before
    assert run([tmp_path / "a.png", "--size", "7x7!", "--out", out, "--overwrite"]) == 0
    assert load(out / "a.png")[1].shape == (7, 7, 3)
    assert leftovers(tmp_path) == []


def test_bad_files_are_reported_and_the_batch_goes_on(tmp_path, capsys):
    src = tmp_path / "in"
    src.mkdir()
    for name in ["a.png", "c.png"]:
        save(random_codes("RGB8", (20, 20)), src / name, "RGB8")
    (src / "b.png").write_bytes(b"\x89PNG\r\n\x1a\n" + b"\0" * 40)  # corrupt
    good = tmp_path / "t.png"
    save(random_codes("RGB8", (20, 20)), good, "RGB8")
    (src / "d.tif").write_bytes(good.read_bytes()[:200])  # truncated
    png16_colour(src / "e.png", random_codes("L16", (6, 5, 2)))  # 16-bit grey + alpha
    status = run([src, tmp_path / "missing.png", "--size", "5x5!", "--out", tmp_path / "out"])
    err = capsys.readouterr().err
    assert status == 1
    for bad in ["b.png", "d.tif", "e.png"]:
        assert f"{src / bad}:" in err
    assert "16-bit RGB or RGBA" in err and f"{tmp_path / 'missing.png'}:" in err
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["a.png", "c.png"]
    assert leftovers(tmp_path) == []


def test_failed_write_leaves_nothing(tmp_path, monkeypatch):
    save(random_codes("RGB8", (20, 20)), tmp_path / "a.png", "RGB8")

    def broken_save(self, fp, *args, **kwargs):
        fp.write(b"partial")
        raise OSError("disk full")

    monkeypatch.setattr(PIL_Image.Image, "save", broken_save)
    assert run([tmp_path / "a.png", "--size", "5x5!", "--out", tmp_path / "o"]) == 1
    assert list((tmp_path / "o").iterdir()) == []


class _NativeFailure(BaseException):
    """Stands in for the module's internal-failure class (not an Exception)."""


@pytest.mark.parametrize("raised,escapes", [(_NativeFailure("index out of bounds"), False),
                                            (KeyboardInterrupt(), True)])
def test_internal_failure_is_reported_but_interrupts_escape(tmp_path, monkeypatch, capsys,
                                                            raised, escapes):
    for name in ["a.png", "b.png"]:
        save(random_codes("RGB8", (20, 20 if name == "a.png" else 21)), tmp_path / name, "RGB8")
    from tresvale_resize import banding

    real = banding.resize_rows

    def flaky(plan, band, *rows):
        if band.shape[1] == 21:
            raise raised
        return real(plan, band, *rows)

    monkeypatch.setattr(banding, "resize_rows", flaky)
    argv = [tmp_path / "a.png", tmp_path / "b.png", "--method", "cubic", "--size", "5x5!",
            "--out", tmp_path / "o", "--jobs", "1"]
    if escapes:
        with pytest.raises(KeyboardInterrupt):
            run(argv)
        return
    assert run(argv) == 1
    assert f"{tmp_path / 'b.png'}: _NativeFailure: index out of bounds" in capsys.readouterr().err
    assert (tmp_path / "o" / "a.png").exists() and not (tmp_path / "o" / "b.png").exists()


@pytest.mark.parametrize("kind, options, shape", [
    ("RGBA8", ["--scale", "0.3"], (12, 13)),  # ceil(0.3 x 37), ceil(0.3 x 41)
    ("L16", ["--width", "13"], (12, 13)),     # ceil(13 x 37 / 41)
])
def test_matlab_option_is_imresize_of_the_codes(tmp_path, kind, options, shape):
    codes = random_codes(kind, (37, 41))
    save(codes, tmp_path / "in.png", kind)
    assert run([tmp_path / "in.png", "--matlab", *options, "--out", tmp_path / "out"]) == 0
    mode, got = load(tmp_path / "out" / "in.png")
    assert mode == MODES[kind]
    np.testing.assert_array_equal(got, cli.imresize(codes, shape))


@pytest.mark.parametrize("argv", [["--size", "0x5"], ["--size", "5y5"], ["--scale", "-1"],
                                  ["--size", "5x5!", "--scale", "1"], [],
                                  ["--scale", "1", "--matlab", "--method", "dpid"],
                                  ["--scale", "1", "--matlab", "--linear"]])
def test_bad_options_exit_with_usage_error(tmp_path, argv):
    with pytest.raises(SystemExit) as exc:
        cli.main([str(tmp_path), "--out", str(tmp_path / "o"), *argv])
    assert exc.value.code == 2


# ---------------------------------------------------------------- demo


def test_demo_writes_its_sheet(tmp_path):
    assert cli.main(["--demo", str(tmp_path)]) == 0
    names = {p.name for p in tmp_path.iterdir()}
    assert {"comparison.png", "sample.png", "sample_box.png", "sample_dpid_0.5.png",
            "sample_dpid_1.png", "sample_cubic.png"} <= names
    mode, sheet = load(tmp_path / "comparison.png")
    assert mode == "RGB" and sheet.shape[0] > 256 and sheet.shape[1] > 5 * 128
    sample = cli.make_sample()
    assert np.array_equal(sample, cli.make_sample())  # deterministic
    assert np.array_equal(load(tmp_path / "sample.png")[1], expected_codes(sample, 255))
    box = tresvale.dpid_resize(sample, 128, 128, 0.0)
    assert np.array_equal(load(tmp_path / "sample_box.png")[1], expected_codes(box, 255))
    assert cli.main(["--demo", str(tmp_path)]) == 1  # nothing is overwritten
    assert leftovers(tmp_path) == []


# ---------------------------------------------------------------- console script


def test_console_script(tmp_path):
    script = Path(sys.executable).with_name("tresvale-resize")
    if not script.exists():
        pytest.skip("tresvale-resize is not installed beside this interpreter")
    save(random_codes("RGBA8", (30, 30)), tmp_path / "a.png", "RGBA8")
    (tmp_path / "b.jpg").write_bytes(b"not a jpeg")
    proc = subprocess.run([str(script), str(tmp_path), "--scale", "0.5", "--out", str(tmp_path / "o")],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1
    assert f"{tmp_path / 'b.jpg'}:" in proc.stderr
    assert load(tmp_path / "o" / "a.png")[1].shape == (15, 15, 4)


# ---------------------------------------------------------------- type stub


BAD_USAGE = """
import numpy as np
import tresvale
a = np.zeros((4, 4), dtype=np.float32)
r: int = tresvale.cubic_resize(a, 2, "2")
"""


def test_typed_usage_passes_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    env = dict(os.environ)
    module_dir = Path(tresvale.__file__).parent
    if not (module_dir / "tresvale-stubs" / "__init__.pyi").exists():
        env["MYPYPATH"] = str(REPO)  # a build tree: use the stub from the source tree
    shutil.copy(REPO / "examples" / "typed_usage.py", tmp_path / "typed_usage.py")
    (tmp_path / "bad_usage.py").write_text(BAD_USAGE)

    def mypy(name):
        return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                               "--cache-dir", str(tmp_path / ".cache"), name],
                              cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)

    good = mypy("typed_usage.py")
    assert good.returncode == 0, good.stdout + good.stderr
    bad = mypy("bad_usage.py")
    assert bad.returncode == 1
    assert "[arg-type]" in bad.stdout and "[assignment]" in bad.stdout
