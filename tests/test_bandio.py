"""Band readers and writers: the bands of every kind of PNG and TIFF are the
samples the tool decodes today, whatever the split; hostile PNG files fail
alone, cleanly and in little memory; written bands read back exactly."""

import io
import itertools
import json
import os
import struct
import zlib

import numpy as np
import png
import pytest
import tifffile
from PIL import Image, PngImagePlugin

from support import run_python, write_png_rows
from tresvale_resize import bandio, decoders, encoders, formats, writing
from tresvale_resize.errors import FileError

rng = np.random.default_rng(18)


def read_split(reader, parts, shuffle):
    """All rows of `reader`, read in `parts` bands of random heights (in a
    random order when `shuffle`)."""
    h = reader.height
    cuts = sorted({0, h, *rng.integers(0, h + 1, parts - 1).tolist()})
    pairs = list(zip(cuts, cuts[1:]))
    if shuffle:
        rng.shuffle(pairs)
    out = np.full((h, reader.width, reader.channels), 7, dtype=reader.dtype)
    for r0, r1 in pairs:
        band = reader.read_rows(r0, r1)
        assert band.shape == (r1 - r0, reader.width, reader.channels) and band.flags.c_contiguous
        out[r0:r1] = band
    return out


def assert_as_today(path, codes):
    """`codes` are the samples that the tool's whole-image decoder gives."""
    today = decoders.read_image(path, rotate=False)
    c = codes.shape[2]
    colour = codes[:, :, 0] if c <= 2 else codes[:, :, :3]
    assert today.colour.dtype == codes.dtype
    np.testing.assert_array_equal(colour, today.colour)
    if c in (2, 4):
        assert today.alpha is not None
        np.testing.assert_array_equal(codes[:, :, -1], today.alpha)
    else:
        assert today.alpha is None
    return today


# ---- PNG kinds -----------------------------------------------------------------------

def palette(n, alphas):
    """n palette entries, the first `alphas` of them with an alpha (tRNS)."""
    return [tuple(rng.integers(0, 256, 4 if i < alphas else 3).tolist()) for i in range(n)]


# (name, pypng writer arguments, planes per pixel in the rows handed to it, maximum sample)
PNG_KINDS = [
    *[(f"grey{b}", dict(greyscale=True, bitdepth=b), 1, 2**b - 1) for b in (1, 2, 4, 8, 16)],
    ("grey+alpha8", dict(greyscale=True, alpha=True, bitdepth=8), 2, 255),
    ("rgb8", dict(greyscale=False, bitdepth=8), 3, 255),
    ("rgba8", dict(greyscale=False, alpha=True, bitdepth=8), 4, 255),
    ("rgb16", dict(greyscale=False, bitdepth=16), 3, 65535),
    ("rgba16", dict(greyscale=False, alpha=True, bitdepth=16), 4, 65535),
    *[(f"palette{b}", dict(palette=palette(2**b, 0), bitdepth=b), 1, 2**b - 1) for b in (1, 2, 4, 8)],
    *[(f"palette{b}+tRNS", dict(palette=palette(2**b, 2**b // 2 + 1), bitdepth=b), 1, 2**b - 1)
      for b in (1, 4, 8)],
    ("grey8+tRNS", dict(greyscale=True, bitdepth=8, transparent=5), 1, 255),
    ("rgb16+tRNS", dict(greyscale=False, bitdepth=16, transparent=(1, 2, 3)), 3, 65535),
    ("rgb8 interlaced", dict(greyscale=False, bitdepth=8, interlace=True), 3, 255),
    ("rgba16 interlaced", dict(greyscale=False, alpha=True, bitdepth=16, interlace=True), 4, 65535),
    ("grey2 interlaced", dict(greyscale=True, bitdepth=2, interlace=True), 1, 3),
]


@pytest.mark.parametrize("name,kind,planes,top", PNG_KINDS, ids=[k[0] for k in PNG_KINDS])
def test_png_bands_are_what_the_tool_decodes(tmp_path, name, kind, planes, top):
    h, w = rng.integers(1, 40, 2).tolist()
    samples = rng.integers(0, top + 1, (h, w * planes))
    path = tmp_path / "k.png"
    write_png_rows(path, w, h, samples, **kind)
    with bandio.open_bands(path, 10**9) as reader:
        assert (reader.width, reader.height) == (w, h)
        assert reader.whole == ("interlaced" in name or not bandio.native_png())
        codes = read_split(reader, 4, shuffle=False)
        assert reader.dtype == (np.uint16 if kind["bitdepth"] == 16 else np.uint8)
    assert_as_today(path, codes)


def test_png_metadata_orientation_and_order(tmp_path):
    """Metadata as the tool keeps it today; rows as stored; rows asked for out of
    order are refused, rows passed over are skipped."""
    path = tmp_path / "m.png"
    x = rng.integers(0, 256, (9, 5, 3), dtype=np.uint8)
    exif = Image.Exif()
    exif[0x0112] = 6
    exif[0x010F] = "Maker"
    info = PngImagePlugin.PngInfo()
    info.add_text("Title", "bands")
    info.add_itxt("Comment", "ünï", zip=True)
    Image.fromarray(x).save(path, icc_profile=b"icc!" * 100, dpi=(300, 150), exif=exif.tobytes(),
                            pnginfo=info)
    with bandio.open_bands(path, 10**9) as reader:
        assert reader.orientation == 6
        meta = reader.metadata
        np.testing.assert_array_equal(reader.read_rows(2, 4), x[2:4])
        if bandio.native_png():
            with pytest.raises(ValueError, match="in order"):
                reader.read_rows(1, 2)
        np.testing.assert_array_equal(reader.read_rows(7, 9), x[7:9])
    assert meta == decoders.read_image(path, rotate=False).metadata
    assert meta.icc == b"icc!" * 100 and meta.text == {"Title": "bands", "Comment": "ünï"}
    tags = Image.Exif()
    tags.load(meta.exif)
    assert tags[0x0112] == 6 and tags[0x010F] == "Maker"


# ---- hostile PNG files, in a child under an address-space limit -----------------------

def chunk(tag, body):
    return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body))


def png_bytes(w, h, idat, extra=b"", depth=8, colour=0):
    return (formats.PNG_SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, colour, 0, 0, 0))
            + extra + chunk(b"IDAT", idat) + chunk(b"IEND", b""))


def hostile_files():
    good = png_bytes(64, 64, zlib.compress(bytes(65 * 64)))
    at = good.index(b"IDAT")
    bad_crc = bytearray(good)
    length = struct.unpack(">I", good[at - 4:at])[0]
    bad_crc[at + 4 + length] ^= 0xFF  # the CRC after IDAT's data
    bad_zlib = png_bytes(64, 64, b"\x78\x9c" + bytes(rng.integers(0, 256, 300, dtype=np.uint8)))
    bad_filter = png_bytes(4, 4, zlib.compress(b"\x09" + bytes(4) + bytes(15)))
    # 256 MiB of zeros behind a 1 x 1 header: only the one row is inflated.
    bomb = zlib.compressobj(1)
    zeros = bytes(1 << 20)
    idat = b"".join(bomb.compress(zeros) for _ in range(256))
    bomb_file = png_bytes(1, 1, idat + bomb.flush())
    big_text = chunk(b"tEXt", b"k\0" + b"v" * (1 << 20))
    ztxt_bomb = chunk(b"zTXt", b"k\0\0" + zlib.compress(bytes(64 << 20)))
    interlaced = io.BytesIO()
    png.Writer(64, 64, greyscale=True, interlace=True).write(
        interlaced, rng.integers(0, 256, (64, 64)).tolist())
    many = b"".join(chunk(b"tEXt", b"k%d\0" % i + b"v" * (1 << 16)) for i in range(20))
    return {
        "truncated": (good[:at + 12], "cannot read PNG image: the file ends before the image does"),
        "truncated, interlaced": (interlaced.getvalue()[:-300], "the file ends before the image does"),
        "bad CRC": (bytes(bad_crc), "cannot read PNG image: IDAT: CRC error"),
        "bad zlib data": (bad_zlib, "cannot read PNG image: "),
        "bad filter": (bad_filter, "cannot read PNG image: bad adaptive filter value"),
        "beyond the pixel limit": (png_bytes(200000, 100000, b""), "beyond the pixel limit of 1000000000"),
        "inflation bomb": (bomb_file, None),
        "ICC beyond its limit": (good[:33] + chunk(b"iCCP", b"p\0\0" + bytes(5 << 20)) + good[33:],
                                 "beyond the limit of 4194304"),
        "EXIF beyond its limit": (good[:33] + chunk(b"eXIf", b"MM\0*" + bytes(2 << 20)) + good[33:],
                                  "EXIF block of"),
        "text beyond its limit": (good[:33] + big_text + good[33:], "text chunks of more than 1048576"),
        "zTXt bomb": (good[:33] + ztxt_bomb + good[33:], "PNG text inflates to more than 1048576"),
        "many text chunks": (good[:33] + many + good[33:], "text chunks of more than 1048576"),
    }


HOSTILE_CHILD = """
    import json, os, resource, sys
    from pathlib import Path
    if "asan" not in os.environ.get("LD_PRELOAD", ""):  # ASan's shadow needs terabytes
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
    from tresvale_resize import bandio
    from tresvale_resize.errors import FileError
    out = {}
    for path in sorted(Path(sys.argv[1]).glob("*.png")):
        try:
            with bandio.open_bands(path, 10**9) as reader:
                rows = sum(band.shape[0] for _, band in reader.bands(16))
            out[path.stem] = ["ok", rows]
        except FileError as exc:
            out[path.stem] = ["FileError", str(exc)]
    # VmHWM: unlike ru_maxrss, not carried over from the parent across exec
    peak = [int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:")][0]
    print(json.dumps([out, peak]))
"""


@pytest.mark.skipif(not bandio.native_png(), reason="the native PNG decoder is not built")
def test_hostile_png_files_fail_alone_and_quietly(tmp_path):
    cases = hostile_files()
    for i, (name, (data, _)) in enumerate(cases.items()):
        (tmp_path / f"{i:02d}.png").write_bytes(data)
    child = run_python(HOSTILE_CHILD.replace("sys.argv[1]", repr(str(tmp_path))))
    assert child.returncode == 0, child.stderr
    assert child.stderr == ""  # nothing from libpng
    results, peak_kib = json.loads(child.stdout)
    for i, (name, (_, message)) in enumerate(cases.items()):
        kind, detail = results[f"{i:02d}"]
        if message is None:
            assert (kind, detail) == ("ok", 1), name
        else:
            assert kind == "FileError" and message in detail and "\n" not in detail, name + " " + json.dumps(results[f"{i:02d}"])
    if "asan" not in os.environ.get("LD_PRELOAD", ""):
        assert peak_kib < 200 << 10


# ---- TIFF: strips and tiles -----------------------------------------------------------

TIFF_LAYOUTS = list(itertools.product((np.uint8, np.uint16), (1, 3, 4), ("strips", "tiles"),
                                      ("contig", "separate"), (None, "zlib")))


@pytest.mark.parametrize("dtype,channels,segments,planar,compression", TIFF_LAYOUTS)
def test_tiff_bands_read_only_their_segments(tmp_path, dtype, channels, segments, planar, compression):
    h, w = rng.integers(1, 70, 2).tolist()
    x = rng.integers(0, np.iinfo(dtype).max + 1, (h, w, channels), dtype=dtype)
    kw = dict(photometric="rgb" if channels >= 3 else "minisblack", compression=compression,
              extrasamples=[2] if channels == 4 else None)
    if channels > 1:
        kw["planarconfig"] = planar
    kw.update(tile=(16, 16)) if segments == "tiles" else kw.update(rowsperstrip=int(rng.integers(1, 9)))
    data = x[:, :, 0] if channels == 1 else (x if planar == "contig" else np.moveaxis(x, -1, 0))
    path = tmp_path / "t.tif"
    tifffile.imwrite(path, data, **kw)
    with bandio.open_bands(path, 10**9, threads=2 if compression else 1) as reader:
        assert not reader.whole
        reads = []
        real_read = reader.handle.read
        reader.handle.read = lambda n=-1: reads.append(n) or real_read(n)
        if h >= 20:  # one band reads only the segments it overlaps
            np.testing.assert_array_equal(reader.read_rows(17, 20), x[17:20])
            tall, across = (16, -(-w // 16)) if segments == "tiles" else (kw["rowsperstrip"], 1)
            planes = channels if planar == "separate" and channels > 1 else 1
            assert len(reads) == (19 // tall - 17 // tall + 1) * across * planes
        codes = read_split(reader, 5, shuffle=True)
    np.testing.assert_array_equal(codes, x)
    assert_as_today(path, codes)


def test_tiff_metadata_and_stored_orientation(tmp_path):
    x = rng.integers(0, 256, (12, 7, 3), dtype=np.uint8)
    path = tmp_path / "o.tif"
    tifffile.imwrite(path, x, photometric="rgb", tile=(16, 16), iccprofile=b"prof" * 10,
                     resolution=(300, 300), resolutionunit="INCH", compression="zlib", metadata=None,
                     extratags=[(0x0112, "H", 1, 6, True), (0x010E, "s", 0, "desc", True)])
    with bandio.open_bands(path, 10**9) as reader:
        assert (reader.orientation, reader.width, reader.height) == (6, 7, 12)
        codes = read_split(reader, 3, shuffle=True)
        meta = reader.metadata
    np.testing.assert_array_equal(codes, x)
    today = assert_as_today(path, codes)
    assert meta == today.metadata
    tags = Image.Exif()
    tags.load(meta.exif)
    assert tags[0x0112] == 6 and tags[0x010E] == "desc"


def test_other_layouts_and_formats_are_decoded_whole(tmp_path):
    x = rng.integers(0, 256, (20, 30, 3), dtype=np.uint8)
    Image.fromarray(x).convert("CMYK").save(tmp_path / "c.tif")
    Image.fromarray(x).save(tmp_path / "j.jpg", quality=90)
    for name in ("c.tif", "j.jpg"):
        with bandio.open_bands(tmp_path / name, 10**9) as reader:
            assert reader.whole
            assert_as_today(tmp_path / name, read_split(reader, 3, shuffle=True))
    big = Image.fromarray(np.repeat(np.repeat(x, 40, 0), 40, 1))
    big.save(tmp_path / "big.jpg", quality=90)
    with bandio.open_bands(tmp_path / "big.jpg", 10**9, draft=(300, 200)) as reader:
        band = reader.read_rows(0, 10)
        assert reader.width * 2 < 1200 and reader.width >= 300 and band.shape[1] == reader.width
    with pytest.raises(FileError, match="beyond the pixel limit"):
        bandio.open_bands(tmp_path / "big.jpg", 1000)


# ---- writers ---------------------------------------------------------------------------

WRITES = list(itertools.product(("PNG", "TIFF"), (1, 2, 3, 4), (8, 16)))


def write_as_today(path, fmt, codes, options):
    """`codes` written by the tool's whole-image writers."""
    if codes.dtype == np.uint16 and codes.shape[2] >= 3:
        image = encoders.DeepColour(codes)
    else:
        image = Image.fromarray(codes[:, :, 0] if codes.shape[2] == 1 else codes)
    writing.write_atomically(image, path, fmt, True, options)


@pytest.mark.parametrize("fmt,channels,depth", WRITES)
def test_written_bands_read_back_as_today(tmp_path, fmt, channels, depth):
    h, w = rng.integers(1, 90, 2).tolist()
    dtype = np.uint16 if depth == 16 else np.uint8
    x = rng.integers(0, 2**depth, (h, w, channels), dtype=dtype)
    x[: h // 2] = x[: h // 2] // 97  # some smooth rows too
    cuts = sorted({0, h, *rng.integers(0, h + 1, 4).tolist()})
    exif = Image.Exif()
    exif[0x010F] = "Maker"
    metadata = formats.Metadata(icc=b"profile" * 9, dpi=(72.0, 96.0), text={"Title": "t", "Note": "ω"},
                                compression="tiff_adobe_deflate", exif=exif.tobytes())
    suffix = ".png" if fmt == "PNG" else ".tif"
    ours, theirs = tmp_path / ("bands" + suffix), tmp_path / ("today" + suffix)
    with open(ours, "wb") as handle:
        writer = bandio.band_writer(handle, fmt, w, h, channels, depth,
                                     encoders.save_options(fmt, metadata))
        writer.write_all(x[a:b] for a, b in zip(cuts, cuts[1:]))
    if depth == 16 and channels == 2:
        # 16-bit grey + alpha: no reader or writer of the tool takes it today
        if fmt == "TIFF":
            np.testing.assert_array_equal(tifffile.imread(ours), x)
        else:
            _, _, rows, _ = png.Reader(filename=str(ours)).read()
            np.testing.assert_array_equal(np.array([list(r) for r in rows]).reshape(x.shape), x)
        return
    with bandio.open_bands(ours, 10**9) as reader:
        np.testing.assert_array_equal(read_split(reader, 3, shuffle=False), x)
    image = (encoders.DeepColour(x) if depth == 16 and channels >= 3 else
             Image.fromarray(x[:, :, 0] if channels == 1 else x))
    writing.write_atomically(image, theirs, fmt, True,
                             encoders.save_options(fmt, metadata, image=image))
    today = decoders.read_image(theirs, rotate=False)
    if fmt == "TIFF" and channels == 2:
        return  # Pillow reads grey + alpha TIFF whole, as it wrote it
    assert assert_as_today(ours, x).metadata == today.metadata


@pytest.mark.parametrize("fmt", ["PNG", "TIFF"])
def test_threads_share_the_compression_of_many_blocks(fmt):
    """Several deflate blocks (or strips), compressed by one thread or by
    three, give the same file, which reads back exactly."""
    x = np.repeat(rng.integers(0, 256, (1100, 1, 4), dtype=np.uint8), 1000, axis=1)
    x[::7] = rng.integers(0, 256, (158, 1000, 4), dtype=np.uint8)
    files = []
    for threads in (1, 3):
        buffer = io.BytesIO()
        bandio.band_writer(buffer, fmt, 1000, 1100, 4, 8, {"compression": "tiff_adobe_deflate"},
                            threads=threads).write_all(x[r:r + 300] for r in range(0, 1100, 300))
        files.append(buffer.getvalue())
    assert files[0] == files[1]
    decoded = Image.open(io.BytesIO(files[0]))
    np.testing.assert_array_equal(np.asarray(decoded), x)


def test_band_images_are_written_atomically(tmp_path):
    """Through the tool's atomic writer: the whole file, or (a band failing
    half-way) no file at all and no temporary file left."""
    x = rng.integers(0, 256, (50, 20, 3), dtype=np.uint8)
    for fmt, name in (("PNG", "out.png"), ("TIFF", "out.tif")):
        writing.write_atomically(bandio.BandImage(20, 50, 3, 8, (x[r:r + 8] for r in range(0, 50, 8))),
                                 tmp_path / name, fmt, False, {})
        np.testing.assert_array_equal(np.asarray(Image.open(tmp_path / name)), x)

    def failing():
        yield x[:8]
        raise FileError("resize failed")

    for fmt, name in (("PNG", "bad.png"), ("TIFF", "bad.tif")):
        with pytest.raises(FileError, match="resize failed"):
            writing.write_atomically(bandio.BandImage(20, 50, 3, 8, failing()), tmp_path / name, fmt,
                                     False, {})
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.png", "out.tif"]


def test_writers_refuse_wrong_bands():
    writer = bandio.band_writer(io.BytesIO(), "PNG", 4, 3, 3, 8)
    with pytest.raises(ValueError, match="shape"):
        writer.write(np.zeros((1, 5, 3), np.uint8))
    writer.write(np.zeros((2, 4, 3), np.uint8))
    with pytest.raises(ValueError, match="2 rows written of 3"):
        writer.finish()
    with pytest.raises(ValueError, match="more rows"):
        bandio.band_writer(io.BytesIO(), "TIFF", 4, 3, 1, 8).write_all([np.zeros((4, 4), np.uint8)])
