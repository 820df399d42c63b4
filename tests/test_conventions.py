"""tresvale-resize: the conventions of vipsthumbnail, ImageMagick and Pillow
users: name patterns, short options, paths among options, standard input and
output, N%, filled and cropped boxes, AVIF and HEIC, XMP, colour profiles,
untouched files copied, the JPEG defaults, a batch run again."""

import io
import os
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

PIL_Image = pytest.importorskip("PIL.Image")
from PIL import ImageCms, JpegImagePlugin, PngImagePlugin, features  # noqa: E402

import tresvale  # noqa: E402

try:
    import tresvale_resize
except ImportError:  # running against a build tree rather than an install
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
    import tresvale_resize

from tresvale_resize import crop, naming, options as opts, streams  # noqa: E402
from tresvale_resize.errors import FileError  # noqa: E402
from support import package_root  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
F32 = np.float32
HAVE_AVIF = features.check("avif")
try:
    import pillow_heif  # noqa: F401
    HAVE_HEIF = True
except ImportError:
    HAVE_HEIF = False


def run(argv):
    return tresvale_resize.main([*map(str, argv), "--no-progress"])


def child(argv, stdin=b"", pre=""):
    """The tool in a child interpreter, bytes in and out."""
    code = textwrap.dedent(f"""
        import sys
        {pre}
        from tresvale_resize.launch import console
        sys.exit(console())
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(package_root())] + sys.path))
    return subprocess.run([sys.executable, "-c", code, *map(str, argv), "--no-progress"],
                          input=stdin, capture_output=True, timeout=60, env=env)


def photo(shape=(30, 40), seed=0):
    """Smooth colour content with some detail, as uint8 RGB (h, w, 3)."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:shape[0], 0:shape[1]]
    base = np.stack([4 * x, 3 * y, 2 * (x + y)], axis=2) + rng.integers(0, 24, shape + (3,))
    return np.clip(base, 0, 255).astype(np.uint8)


def pixels_of(path_or_bytes):
    source = io.BytesIO(path_or_bytes) if isinstance(path_or_bytes, bytes) else path_or_bytes
    with PIL_Image.open(source) as im:
        im.load()
        return im.format, im.size, np.asarray(im), dict(im.info)


def leftovers(folder):
    return [p for p in Path(folder).rglob("*") if p.name.startswith(".") or p.suffix == ".part"]


# ---------------------------------------------------------------- geometry: N%, ^, --crop


GEOMETRY = [
    # image (w, h), make_settings options, resized (w, h), cut to (w, h) or None
    ((400, 300), dict(size="50%"), (200, 150), None),
    ((41, 37), dict(size="50%"), (21, 19), None),            # rounded half up, as --scale 0.5
    ((400, 300), dict(size="12.5%"), (50, 38), None),
    ((400, 300), dict(size="200x200^"), (267, 200), None),   # covers the box: the height meets it
    ((300, 400), dict(size="200x200^"), (200, 267), None),
    ((400, 300), dict(size="100^"), (133, 100), None),       # N^ is an N x N box
    ((400, 300), dict(size="100x300^"), (400, 300), None),   # the height limits: no change
    ((400, 300), dict(size="200x200", crop="centre"), (267, 200), (200, 200)),
    ((400, 300), dict(size="200x200^", crop="attention"), (267, 200), (200, 200)),
    ((400, 300), dict(size="800x100", crop="center"), (800, 600), (800, 100)),
    ((400, 300), dict(size="400x300", crop="centre"), (400, 300), None),
]


@pytest.mark.parametrize("image,options,resized,cut", GEOMETRY)
def test_percent_fill_and_crop_geometry(image, options, resized, cut):
    settings = opts.make_settings(**options)
    h, w = opts.target_size(settings, image[1], image[0])
    assert (w, h) == resized
    box = opts.crop_size(settings, h, w)
    assert (None if box is None else (box[1], box[0])) == cut


@pytest.mark.parametrize("options,words", [
    (dict(size="50%", scale=0.5), "either a size or"),
    (dict(size="0%"), "more than 0"),
    (dict(size="200x^"), "needs both"),
    (dict(size="200x", crop="centre"), "both a width and a height"),
    (dict(scale=0.5, crop="centre"), "both a width and a height"),
    (dict(size="200x200>", crop="centre"), "cannot also be"),
    (dict(size="9", crop="middle"), "crop must be"),
    (dict(size="9", subsampling="411"), "subsampling must be"),
])
def test_bad_geometry_is_refused(options, words):
    with pytest.raises(ValueError, match=words):
        opts.make_settings(**options)


def test_crop_window_rules():
    flat = np.full((10, 30), 0.5, F32)
    assert crop.window(flat, None, (10, 10), "centre") == (0, 10)
    assert crop.window(flat, None, (10, 10), "attention") == (0, 10)  # no energy: the centre
    busy = flat.copy()
    busy[:, 24:28] = np.tile([0.0, 1.0], (10, 2))  # detail near the right edge, edges 23 to 27
    assert crop.window(busy, None, (10, 10), "attention") == (0, 18)  # all of it, nearest the centre
    # An edge between two rows measured apart (the measure goes by blocks of rows).
    step = np.full((200, 10), 0.5, F32)
    step[128:] = 1.0
    assert crop.window(step, None, (20, 10), "attention") == (108, 0)
    # Saturated colour draws the eye where the grey rest does not; alpha hides it.
    colour = np.full((30, 10, 3), 0.5, F32)
    colour[3:8, :, 0] = 1.0    # rows 2 to 7 hold its energy (edges, saturation)
    colour[22:27, :, 2] = 0.7  # less saturated, rows 21 to 26
    assert crop.window(colour, None, (10, 10), "attention") == (2, 0)
    alpha = np.ones((30, 10), F32)
    alpha[:12] = 0
    assert crop.window(colour, alpha, (10, 10), "attention") == (17, 0)
    # Skin tones count; grey of the same brightness does not.
    skin = np.full((10, 30, 3), 0.6, F32)
    skin[:, 2:9] = [0.85, 0.62, 0.5]
    assert crop.window(skin, None, (10, 10), "attention")[1] <= 2


def test_crop_cuts_the_filled_resize(tmp_path):
    codes = photo((30, 40))
    PIL_Image.fromarray(codes).save(tmp_path / "a.png")
    assert run([tmp_path / "a.png", "-s", "16x16", "--crop", "centre", "--method", "cubic",
                "-o", tmp_path / "o"]) == 0
    _, size, got, _ = pixels_of(tmp_path / "o" / "a.png")
    assert size == (16, 16)
    full = tresvale.cubic_resize(codes.astype(F32) / F32(255), 16, 21)
    want = np.clip(np.floor(full[:, 2:18] * F32(255) + F32(0.5)), 0, 255).astype(np.uint8)
    assert np.array_equal(got, want)


# ---------------------------------------------------------------- naming, -s, -o, paths among options


@pytest.mark.parametrize("pattern,source,target", [
    ("tn_%s.jpg", "photos/a.png", "photos/tn_a.jpg"),
    ("small/%s.webp", "photos/a.b.png", "photos/small/a.b.webp"),
    ("/abs/out/%s_t.png", "photos/a.png", "/abs/out/a_t.png"),
    ("%s-%s.png", "a.jpg", "a-a.png"),
    ("tn_%s.jpg", "-", "tn_stdin.jpg"),
    ("%s_small", "photos/a.gif", "photos/a_small.gif"),     # no suffix: the input's
    ("%s.v2", "a.tif", "a.v2.tif"),
])
def test_pattern_targets(pattern, source, target):
    assert naming.pattern_target(pattern, Path(source)) == Path(target)


def test_pattern_batch_beside_the_inputs(tmp_path):
    src = tmp_path / "in"
    (src / "sub").mkdir(parents=True)
    for name in ("a.png", "sub/b.jpg", "sub/c.gif"):
        PIL_Image.fromarray(photo()).save(src / name)
    # Paths after options and between them, short options, a pattern.
    assert run(["-s", "10", src / "a.png", "-o", "tn_%s.jpg", src / "sub"]) == 0
    made = sorted(str(p.relative_to(src)) for p in src.rglob("tn_*"))
    assert made == ["sub/tn_b.jpg", "sub/tn_c.jpg", "tn_a.jpg"]
    assert pixels_of(src / "sub" / "tn_c.jpg")[:2] == ("JPEG", (10, 8))
    # Run again over the folder: earlier results are not inputs, and a
    # result that would replace its input is refused.
    before = {p: p.read_bytes() for p in src.rglob("*") if p.is_file()}
    assert run([src, "-s", "10", "-o", "tn_%s.jpg", "--overwrite"]) == 0
    assert sorted(p.name for p in src.rglob("tn_tn_*")) == []
    assert run([src / "sub" / "b.jpg", "-s", "10", "-o", "%s.jpg", "--overwrite"]) == 1
    # An earlier result named as an input is an input: no result replaces it.
    assert run([src / "a.png", src / "tn_a.jpg", "-s", "10", "-o", "tn_%s.jpg", "--overwrite"]) == 1
    assert {p: p.read_bytes() for p in src.rglob("*") if p in before} == before
    assert leftovers(tmp_path) == []


# ---------------------------------------------------------------- standard input and output


def test_streams_in_process(tmp_path):
    codes = photo((20, 30))
    png = io.BytesIO()
    PIL_Image.fromarray(codes).save(png, format="PNG")
    settings = opts.make_settings(size="15", method="cubic")
    out = io.BytesIO()
    assert streams.resize_stream("-", Path("-"), settings, stdin=io.BytesIO(png.getvalue()), stdout=out) is None
    fmt, size, got, _ = pixels_of(out.getvalue())
    want = tresvale.cubic_resize(codes.astype(F32) / F32(255), 10, 15)
    assert (fmt, size) == ("PNG", (15, 10))
    assert np.array_equal(got, np.clip(np.floor(want * F32(255) + F32(0.5)), 0, 255).astype(np.uint8))
    # --format decides; a folder or pattern as the target names the result "stdin".
    out = io.BytesIO()
    settings = opts.make_settings(size="15", format="jpeg")
    streams.resize_stream("-", Path("-"), settings, stdin=io.BytesIO(png.getvalue()), stdout=out)
    assert pixels_of(out.getvalue())[0] == "JPEG"
    written = streams.resize_stream("-", tmp_path / "o", settings, stdin=io.BytesIO(png.getvalue()))
    assert written == tmp_path / "o" / "stdin.jpg" and written.is_file()
    with pytest.raises(FileError, match="exists"):
        streams.resize_stream("-", tmp_path / "o", settings, stdin=io.BytesIO(png.getvalue()))
    with pytest.raises(streams.Existing):
        streams.resize_stream("-", tmp_path / "o", settings, stdin=io.BytesIO(png.getvalue()),
                              skip_existing=True)
    with pytest.raises(FileError, match="not an image"):
        streams.resize_stream("-", Path("-"), settings, stdin=io.BytesIO(b"hello"), stdout=io.BytesIO())


def test_streams_through_pipes(tmp_path):
    png = io.BytesIO()
    PIL_Image.fromarray(photo((20, 30))).save(png, format="PNG")
    proc = child(["-", "-s", "50%", "--out", "-", "--format", "webp"], stdin=png.getvalue())
    assert proc.returncode == 0, proc.stderr
    assert pixels_of(proc.stdout)[:2] == ("WEBP", (15, 10))
    (tmp_path / "a.png").write_bytes(png.getvalue())
    proc = child([tmp_path / "a.png", "-s", "8", "-o", "-"])
    assert proc.returncode == 0 and pixels_of(proc.stdout)[:2] == ("PNG", (8, 5))
    for argv, stdin, words in [(["-", "-s", "8", "-o", "-"], b"GIF89a damaged", b"damaged GIF"),
                               (["-", "-", "-s", "8", "-o", "-"], b"", b"one input"),
                               ([tmp_path, "-s", "8", "-o", "-"], b"", b"not a folder")]:
        proc = child(argv, stdin=stdin)
        assert proc.returncode in (1, 2) and proc.stdout == b"" and words in proc.stderr, proc.stderr
        assert b"Traceback" not in proc.stderr
    proc = child(["-", "-s", "8", "-o", "-"], pre="import os; os.close(0); sys.stdin = None")
    assert proc.returncode == 1 and b"standard input is closed" in proc.stderr, proc.stderr
    # A reader that goes away: one line, no traceback.
    big = io.BytesIO()
    PIL_Image.fromarray(photo((60, 80))).save(big, format="PNG")
    code = textwrap.dedent(f"""
        import subprocess, sys
        tool = subprocess.Popen([sys.executable, "-m", "tresvale_resize", "-", "-s", "70",
                                 "-o", "-", "--format", "tiff", "--no-progress"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        tool.stdout.close()
        _, err = tool.communicate(sys.stdin.buffer.read())
        sys.stderr.buffer.write(err)
        sys.exit(tool.returncode)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(package_root())] + sys.path))
    proc = subprocess.run([sys.executable, "-c", code], input=big.getvalue(), capture_output=True,
                          timeout=60, env=env)
    assert proc.returncode == 1 and b"standard output was closed" in proc.stderr, proc.stderr
    assert b"Traceback" not in proc.stderr and b"Exception ignored" not in proc.stderr


# ---------------------------------------------------------------- AVIF and HEIC


@pytest.mark.skipif(not HAVE_AVIF, reason="this Pillow has no AVIF")
def test_avif_in_and_out(tmp_path):
    PIL_Image.fromarray(photo((24, 32))).save(tmp_path / "a.png")
    assert run([tmp_path / "a.png", "-s", "16", "-o", "%s_t.avif"]) == 0
    fmt, size, _, _ = pixels_of(tmp_path / "a_t.avif")
    assert (fmt, size) == ("AVIF", (16, 12))
    assert run([tmp_path / "a_t.avif", "-s", "8", "-o", tmp_path / "o"]) == 0
    assert pixels_of(tmp_path / "o" / "a_t.avif")[:2] == ("AVIF", (8, 6))
    assert run([tmp_path / "a_t.avif", "-s", "8", "--format", "png", "-o", tmp_path / "o"]) == 0
    assert pixels_of(tmp_path / "o" / "a_t.png")[:2] == ("PNG", (8, 6))


@pytest.mark.skipif(not HAVE_HEIF, reason="the heic extra (pillow-heif) is not installed")
def test_heic_in(tmp_path):
    import pillow_heif

    codes = photo((24, 32))
    pillow_heif.from_bytes(mode="RGB", size=(32, 24), data=codes.tobytes()).save(
        tmp_path / "a.heic", quality=95)
    assert run([tmp_path / "a.heic", "-s", "16", "-o", tmp_path / "o"]) == 0
    fmt, size, got, _ = pixels_of(tmp_path / "o" / "a.png")  # written as PNG
    assert (fmt, size) == ("PNG", (16, 12))
    small = tresvale.dpid_resize(codes.astype(F32) / F32(255), 12, 16, 0.5) * F32(255)
    assert np.abs(got.astype(float) - small).mean() < 6  # the HEVC coding's loss


def test_heic_without_the_extra_is_one_line(tmp_path):
    (tmp_path / "a.heic").write_bytes(b"\0\0\0\x18ftypheic\0\0\0\0mif1heic")
    pre = "sys.modules['pillow_heif'] = None"
    proc = child([tmp_path / "a.heic", "-s", "8", "-o", tmp_path / "o"], pre=pre)
    lines = proc.stderr.decode().splitlines()
    assert proc.returncode == 1 and lines[0] == (
        f"tresvale-resize: {tmp_path / 'a.heic'}: reading HEIC needs the heic extra "
        f"(pip install 'tresvale[heic]')"), proc.stderr


# ---------------------------------------------------------------- XMP


XMP = (b'<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/">'
       b'<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description '
       b'xmlns:dc="http://purl.org/dc/elements/1.1/" dc:format="image/test"/></rdf:RDF>'
       b'</x:xmpmeta><?xpacket end="w"?>')


def xmp_of(path):
    with PIL_Image.open(path) as im:
        im.load()
        xmp = im.info.get("xmp")
    return xmp.encode() if isinstance(xmp, str) else xmp


def write_with_xmp(path, deep):
    ext = path.suffix
    if deep:  # 16-bit colour, which Pillow cannot write: through the tool's own writers
        from tresvale_resize.encoders import DeepColour, save_options
        from tresvale_resize.formats import Metadata
        from tresvale_resize.writing import write_atomically

        image = DeepColour(np.full((12, 16, 3), 30000, np.uint16))
        fmt = "PNG" if ext == ".png" else "TIFF"
        write_atomically(image, path, fmt, False, save_options(fmt, Metadata(xmp=XMP), image=image))
        return
    im = PIL_Image.fromarray(photo((12, 16)))
    if ext == ".png":
        info = PngImagePlugin.PngInfo()
        info.add_itxt("XML:com.adobe.xmp", XMP.decode())
        im.save(path, pnginfo=info)
    elif ext == ".tif":
        im.save(path, tiffinfo={700: XMP})
    else:
        im.save(path, xmp=XMP)


XMP_CASES = [(".jpg", False), (".png", False), (".webp", False), (".tif", False), (".png", True),
             (".tif", True)] + ([(".avif", False)] if HAVE_AVIF else [])


@pytest.mark.parametrize("ext,deep", XMP_CASES)
def test_xmp_is_kept_unless_stripped(tmp_path, ext, deep):
    src = tmp_path / f"a{ext}"
    write_with_xmp(src, deep)
    assert xmp_of(src) == XMP
    assert run([src, "-s", "8", "-o", tmp_path / "o"]) == 0
    assert xmp_of(tmp_path / "o" / src.name) == XMP
    assert run([src, "-s", "8", "--strip", "-o", tmp_path / "s"]) == 0
    assert xmp_of(tmp_path / "s" / src.name) is None
    if ext == ".png" and not deep:
        with PIL_Image.open(tmp_path / "o" / src.name) as im:
            assert list(im.text) == ["XML:com.adobe.xmp"]  # once, as iTXt


# ---------------------------------------------------------------- --export-profile


def linear_rgb_profile():
    """A matrix/TRC display profile: sRGB's primaries (adapted to D50) with a
    straight-line transfer curve (gamma 1)."""
    def s15(v):
        return struct.pack(">i", round(v * 65536))

    def xyz(x, y, z):
        return b"XYZ \0\0\0\0" + s15(x) + s15(y) + s15(z)

    curve = b"curv\0\0\0\0" + struct.pack(">IH", 1, 0x0100) + b"\0\0"
    text = b"linear"
    desc = b"desc\0\0\0\0" + struct.pack(">I", len(text) + 1) + text + b"\0" + b"\0" * 79
    tags = [(b"desc", desc), (b"wtpt", xyz(0.9642, 1.0, 0.8249)),
            (b"rXYZ", xyz(0.4361, 0.2225, 0.0139)), (b"gXYZ", xyz(0.3851, 0.7169, 0.0971)),
            (b"bXYZ", xyz(0.1431, 0.0606, 0.7141)), (b"rTRC", curve), (b"gTRC", curve),
            (b"bTRC", curve), (b"cprt", b"text\0\0\0\0none\0\0\0\0")]
    offset = 128 + 4 + 12 * len(tags)
    table, body = b"", b""
    for sig, data in tags:
        table += sig + struct.pack(">II", offset + len(body), len(data))
        body += data + b"\0" * (-len(data) % 4)
    size = offset + len(body)
    header = (struct.pack(">I", size) + b"lcms" + bytes([2, 0x10, 0, 0]) + b"mntrRGB XYZ "
              + b"\0" * 12 + b"acsp" + b"\0" * 24 + b"\0\0\0\0" + s15(0.9642) + s15(1.0)
              + s15(0.8249) + b"\0" * 48)
    assert len(header) == 128
    return header + struct.pack(">I", len(tags)) + table + body


def srgb_code(linear):
    v = linear / 255
    return 255 * np.where(v <= 0.0031308, 12.92 * v, 1.055 * v ** (1 / 2.4) - 0.055)


def test_export_profile_converts_and_embeds(tmp_path):
    profile = linear_rgb_profile()
    (tmp_path / "linear.icc").write_bytes(profile)
    flat = np.zeros((8, 12, 3), np.uint8)
    flat[..., 0], flat[..., 1], flat[..., 2] = 20, 128, 230
    PIL_Image.fromarray(flat).save(tmp_path / "lin.png", icc_profile=profile)
    PIL_Image.fromarray(flat).save(tmp_path / "plain.png")
    PIL_Image.fromarray(flat[..., 0]).save(tmp_path / "grey.png")
    srgb = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
    assert run([tmp_path / "lin.png", tmp_path / "plain.png", tmp_path / "grey.png", "-s", "6",
                "--export-profile", "srgb", "-o", tmp_path / "o"]) == 0
    _, _, got, info = pixels_of(tmp_path / "o" / "lin.png")
    assert info["icc_profile"] == srgb
    assert np.abs(got.astype(float) - srgb_code(np.array([20, 128, 230.0]))).max() <= 2
    _, _, got, info = pixels_of(tmp_path / "o" / "plain.png")  # untagged is taken as sRGB
    assert info["icc_profile"] == srgb and np.abs(got.astype(int) - flat[:4, :6]).max() <= 1
    _, _, got, _ = pixels_of(tmp_path / "o" / "grey.png")
    assert got.shape == (4, 6, 3) and np.abs(got.astype(int) - 20).max() <= 1
    # To the profile in a file: the other way, and that profile embedded.
    assert run([tmp_path / "plain.png", "-s", "6", "--export-profile", tmp_path / "linear.icc",
                "-o", tmp_path / "l"]) == 0
    _, _, got, info = pixels_of(tmp_path / "l" / "plain.png")
    assert info["icc_profile"] == profile
    assert np.abs(srgb_code(got[0, 0].astype(float)) - [20, 128, 230]).max() <= 3


@pytest.mark.parametrize("value", ["missing.icc", "notes.txt"])
def test_bad_export_profile_is_a_usage_error(tmp_path, value, capsys):
    (tmp_path / "notes.txt").write_text("not a profile")
    with pytest.raises(SystemExit) as exc:
        run([tmp_path, "-s", "8", "--export-profile", tmp_path / value, "-o", tmp_path / "o"])
    assert exc.value.code == 2 and "export profile" in capsys.readouterr().err


# ---------------------------------------------------------------- untouched files are copied


COPIES = [
    # options, copied byte for byte
    (["-s", "80x80>"], True),
    (["-s", "40x30!"], True),
    (["-s", "50%"], False),
    (["-s", "40x30", "--crop", "attention"], True),
    (["-s", "80x80>", "--subsampling", "keep"], True),
    (["-s", "80x80>", "--strip"], False),
    (["-s", "80x80>", "--quality", "75"], False),
    (["-s", "80x80>", "--subsampling", "444"], False),
    (["-s", "80x80>", "--export-profile", "srgb"], False),
    (["-s", "80x80>", "--format", "png"], False),
]


@pytest.mark.parametrize("argv,copied", COPIES)
def test_a_file_needing_no_change_is_copied(tmp_path, argv, copied):
    src = tmp_path / "a.jpg"
    PIL_Image.fromarray(photo()).save(src, quality=95, xmp=XMP)
    os.chmod(src, 0o640)
    assert run([src, *argv, "-o", tmp_path / "o"]) == 0
    out = next((tmp_path / "o").iterdir())
    assert (out.read_bytes() == src.read_bytes()) == copied
    assert leftovers(tmp_path) == []


def test_in_place_a_file_needing_no_change_stays_as_it_is(tmp_path):
    PIL_Image.fromarray(photo()).save(tmp_path / "a.jpg", quality=95)
    before = (tmp_path / "a.jpg").read_bytes(), os.stat(tmp_path / "a.jpg").st_ino
    assert run([tmp_path / "a.jpg", "-s", "80x80>", "--in-place"]) == 0
    assert ((tmp_path / "a.jpg").read_bytes(), os.stat(tmp_path / "a.jpg").st_ino) == before
    assert leftovers(tmp_path) == []


def test_turned_file_is_not_copied(tmp_path):
    exif = PIL_Image.Exif()
    exif[0x0112] = 6
    PIL_Image.fromarray(photo()).save(tmp_path / "a.jpg", exif=exif)
    assert run([tmp_path / "a.jpg", "-s", "80x80>", "-o", tmp_path / "o"]) == 0
    assert pixels_of(tmp_path / "o" / "a.jpg")[1] == (30, 40)
    assert run([tmp_path / "a.jpg", "-s", "80x80>", "--no-rotate", "-o", tmp_path / "n"]) == 0
    assert (tmp_path / "n" / "a.jpg").read_bytes() == (tmp_path / "a.jpg").read_bytes()


# ---------------------------------------------------------------- JPEG defaults


@pytest.mark.parametrize("argv,quality,sampling", [
    ([], 75, 2),                                   # vipsthumbnail's: Q 75, 4:2:0
    (["--quality", "89"], 89, 2),
    (["--quality", "90"], 90, 0),                  # 4:4:4 from 90 on
    (["--subsampling", "keep"], 75, 0),            # the input's (4:4:4 here)
    (["--subsampling", "422"], 75, 1),
    (["--quality", "95", "--subsampling", "420"], 95, 2),
])
def test_jpeg_defaults(tmp_path, argv, quality, sampling):
    PIL_Image.fromarray(photo((40, 40))).save(tmp_path / "a.jpg", quality=95, subsampling=0)
    assert run([tmp_path / "a.jpg", "-s", "20", *argv, "-o", tmp_path / "o"]) == 0
    with PIL_Image.open(tmp_path / "o" / "a.jpg") as im:
        assert JpegImagePlugin.get_sampling(im) == sampling
        tables = im.quantization
    reference = io.BytesIO()
    PIL_Image.fromarray(photo((8, 8))).save(reference, format="JPEG", quality=quality)
    with PIL_Image.open(reference) as im:
        assert tables == im.quantization


# ---------------------------------------------------------------- the file API


def test_resize_file_takes_the_new_options(tmp_path):
    from tresvale_resize import resize_file

    PIL_Image.fromarray(photo((30, 40))).save(tmp_path / "a.png")
    out = resize_file(tmp_path / "a.png", tmp_path / "b.jpg", size="16x16", crop="attention",
                      subsampling="444", export_profile="srgb", matlab=True)
    with PIL_Image.open(out) as im:
        assert im.size == (16, 16) and JpegImagePlugin.get_sampling(im) == 0
        assert im.info["icc_profile"] == ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
    with pytest.raises(TypeError, match="export_profile must be"):
        resize_file(tmp_path / "a.png", tmp_path / "c.png", size=8, export_profile=3)
    with pytest.raises(ValueError, match="crop must be"):
        resize_file(tmp_path / "a.png", tmp_path / "c.png", size=8, crop="left")
