"""Image files: opening safely, a cheap header probe, decoding, metadata,
encoding, and writing a result atomically.

Pillow decodes and encodes everything but 16-bit colour, which it would
reduce to 8 bits: 16-bit RGB and RGBA PNG and TIFF go through pypng and
tifffile at full precision. A file is opened only with the decoders its
name claims, never with any other Pillow plugin (PostScript, PDF, ...), and
only if it is a regular file. The declared size is checked against the pixel
limit before anything is decoded, on every path.
"""

from __future__ import annotations

import contextlib
import io
import logging
import os
import stat
import struct
import tempfile
import warnings
import zlib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, BinaryIO, Callable, Iterator

import numpy as np
import numpy.typing as npt

from .convert import F32, from_float, pixels, to_float
from .errors import FileError
from .messages import HEIC_EXTRA, NO_AVIF, NOT_AN_IMAGE, NOT_AN_IMAGE_NAME, escape, os_message, quote
from .options import FULL_CHROMA_QUALITY, JPEG_QUALITY
from .orientation import ORIENTATION_TAG, swaps_sides, upright

__all__ = ["EXTENSIONS", "WRITABLE", "OUTPUT_SUFFIX", "JPEG_QUALITY", "ICC_LIMIT", "EXIF_LIMIT",
           "TEXT_LIMIT", "PNG_SIGNATURE", "TIFF_SIGNATURES", "ICC_TAG", "Probe", "Metadata",
           "Decoded", "Source", "DeepColour", "escape", "quote", "os_message", "open_regular",
           "open_source", "probe", "read_image", "output_format", "output_path",
           "encode_image", "save_options", "write_atomically", "silence_warnings",
           "open_data", "sniff_format", "copy_atomically", "encode_bytes"]

# Input formats, by file name.
EXTENSIONS = {
    ".png": "PNG",
    ".jpg": "JPEG",
    ".jpeg": "JPEG",
    ".tif": "TIFF",
    ".tiff": "TIFF",
    ".webp": "WEBP",
    ".bmp": "BMP",
    ".gif": "GIF",
    ".avif": "AVIF",
    ".heic": "HEIF",
    ".heif": "HEIF",
}
WRITABLE = ("PNG", "JPEG", "TIFF", "WEBP", "AVIF")
OUTPUT_SUFFIX = {"PNG": ".png", "JPEG": ".jpg", "TIFF": ".tif", "WEBP": ".webp", "AVIF": ".avif"}
NAMES = {"PNG": "PNG", "JPEG": "JPEG", "TIFF": "TIFF", "WEBP": "WebP", "BMP": "BMP", "GIF": "GIF",
         "AVIF": "AVIF", "HEIF": "HEIC"}
SUBSAMPLING_CODES = {"444": 0, "422": 1, "420": 2}  # Pillow's numbers
XMP_LIMIT = 1 << 20
# The PNG text key that holds XMP (in an iTXt chunk).
PNG_XMP_KEY = "XML:com.adobe.xmp"
TIFF_XMP_TAG = 700
# Metadata larger than this is refused rather than inflated and copied.
ICC_LIMIT = 4 << 20
EXIF_LIMIT = 1 << 20
TEXT_LIMIT = 1 << 20

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
TIFF_SIGNATURES = (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+")  # classic and BigTIFF
ICC_TAG = 34675

# IFD0 tags that mean the same in any file; a TIFF's other tags describe
# its own layout and are not carried over.
PORTABLE_TAGS = (0x010E, 0x010F, 0x0110, ORIENTATION_TAG, 0x0131, 0x0132, 0x013B, 0x8298)

# mkstemp creates files readable by the owner only; results get the usual
# permissions instead. Read once, before any worker thread exists.
_UMASK = os.umask(0)
os.umask(_UMASK)


# --------------------------------------------------------------------------
# Messages.


_silenced = False


def silence_warnings() -> None:
    """Pillow's and tifffile's warnings would print without the file's name;
    problems that matter are reported as errors of that file instead. Once
    per process."""
    global _silenced
    if _silenced:
        return
    _silenced = True
    from PIL import Image

    warnings.filterwarnings("ignore", category=Image.DecompressionBombWarning)
    warnings.filterwarnings("ignore", module=r"PIL(\..*)?$")
    warnings.filterwarnings("ignore", module=r"tifffile(\..*)?$")
    warnings.filterwarnings("ignore", module=r"png$")
    logging.getLogger("tifffile").setLevel(logging.CRITICAL + 1)


# --------------------------------------------------------------------------
# Opening.


def open_regular(path: Path) -> BinaryIO:
    """Open a regular file for reading; anything else (a named pipe, a
    device, a folder) is refused without blocking on it."""
    try:
        info = os.stat(path)
        if not stat.S_ISREG(info.st_mode):
            raise FileError(f"not a regular file ({_kind(info.st_mode)})")
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except OSError as exc:
        raise FileError(f"cannot open: {os_message(exc)}") from None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):  # replaced between the two looks
            raise FileError(f"not a regular file ({_kind(info.st_mode)})")
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def _kind(mode: int) -> str:
    if stat.S_ISDIR(mode):
        return "a folder"
    if stat.S_ISFIFO(mode):
        return "a named pipe"
    if stat.S_ISSOCK(mode):
        return "a socket"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    return "not a plain file"


_MAGIC = ((PNG_SIGNATURE, "PNG"), (b"\xff\xd8\xff", "JPEG"), (b"GIF87a", "GIF"), (b"GIF89a", "GIF"),
          (b"BM", "BMP"), (b"%!PS", "PostScript"), (b"\xc5\xd0\xd3\xc6", "EPS"), (b"%PDF", "PDF"),
          (b"qoif", "QOI"), (b"\0\0\1\0", "ICO"), (b"8BPS", "PSD")) + tuple(
              (sig, "TIFF") for sig in TIFF_SIGNATURES)


_AVIF_BRANDS = (b"avif", b"avis")
_HEIF_BRANDS = (b"heic", b"heix", b"heim", b"heis", b"hevc", b"hevx", b"mif1", b"msf1")


def _sniff(head: bytes) -> str | None:
    if head[:4] == b"RIFF" and head[8:12] == b"WEBP":
        return "WebP"
    if head[4:8] == b"ftyp":
        brand = head[8:12]
        if brand in _AVIF_BRANDS:
            return "AVIF"
        if brand in _HEIF_BRANDS:
            return "HEIC"
        return None
    if head[:2] in (b"P1", b"P2", b"P3", b"P4", b"P5", b"P6"):
        return "PPM"
    for magic, name in _MAGIC:
        if head.startswith(magic):
            return name
    return None


def _mismatch(fmt: str, handle: BinaryIO) -> FileError:
    handle.seek(0)
    seen = _sniff(handle.read(16))
    name = NAMES[fmt]
    if seen is None:
        return FileError(f"not a {name} file, as its name says (unrecognised contents)")
    if seen == name:
        return FileError(f"damaged {name} file")
    return FileError(f"not a {name} file, as its name says: the contents look like {seen}")


def _check_pixels(width: int, height: int, limit: int) -> None:
    if width * height > limit:
        raise FileError(f"{width} x {height} is {width * height} pixels, beyond the pixel limit "
                        f"of {limit} (raise it with --max-pixels)")


# --------------------------------------------------------------------------
# What a file holds.


@dataclass(frozen=True)
class Probe:
    """A file's header: stored width and height (before orientation),
    channels (including alpha) and bytes per sample of the decoded image,
    the format name and the EXIF orientation (1 to 8)."""
    width: int
    height: int
    channels: int
    bytes_per_sample: int
    format: str
    orientation: int = 1


@dataclass
class Metadata:
    icc: bytes | None = None
    exif: bytes | None = None          # an EXIF block, as Pillow's save(exif=...) takes it
    dpi: tuple[float, float] | None = None
    text: dict[str, str] = field(default_factory=dict)
    compression: str | None = None     # a TIFF's: "tiff_lzw", "tiff_adobe_deflate", "packbits", "raw"
    subsampling: int | None = None     # a JPEG's: 0 = 4:4:4, 1 = 4:2:2, 2 = 4:2:0
    xmp: bytes | None = None           # an XMP packet

    def checked(self) -> "Metadata":
        if self.xmp is not None and len(self.xmp) > XMP_LIMIT:
            raise FileError(f"XMP packet of {len(self.xmp)} bytes, beyond the limit of {XMP_LIMIT}")
        if self.icc is not None and len(self.icc) > ICC_LIMIT:
            raise FileError(f"ICC profile of {len(self.icc)} bytes, beyond the limit of {ICC_LIMIT}")
        if self.exif is not None and len(self.exif) > EXIF_LIMIT:
            raise FileError(f"EXIF block of {len(self.exif)} bytes, beyond the limit of {EXIF_LIMIT}")
        if sum(len(k) + len(v) for k, v in self.text.items()) > TEXT_LIMIT:
            raise FileError(f"text chunks of more than {TEXT_LIMIT} bytes")
        return self


@dataclass
class Decoded:
    colour: F32            # H x W (grey) or H x W x 3, upright unless told otherwise
    alpha: F32 | None      # H x W, or None
    maximum: int           # 255 or 65535
    metadata: Metadata
    orientation: int = 1   # the file's EXIF orientation
    format: str = ""

    @property
    def info(self) -> dict[str, object]:
        return {} if self.metadata.icc is None else {"icc_profile": self.metadata.icc}


def _exif_orientation(exif: Any) -> int:
    try:
        value = int(exif.get(ORIENTATION_TAG, 1))
    except (TypeError, ValueError):
        return 1
    return value if 1 <= value <= 8 else 1


def _portable_exif(tags: Any) -> bytes | None:
    """An EXIF block of the descriptive IFD0 tags of `tags` (a TIFF's IFD)."""
    from PIL import Image

    exif = Image.Exif()
    for tag in PORTABLE_TAGS:
        value = tags.get(tag)
        if isinstance(value, (str, int)) and not isinstance(value, bool):
            exif[tag] = value
    return exif.tobytes() if len(exif) else None


class Source:
    """An opened image file: its header now, its pixels on decode()."""

    format: str
    width: int
    height: int
    channels: int
    bytes_per_sample: int
    orientation: int

    def __init__(self, path: Path, handle: BinaryIO, fmt: str) -> None:
        self.path = path
        self.handle = handle
        self.format = fmt

    def probe(self) -> Probe:
        return Probe(self.width, self.height, self.channels, self.bytes_per_sample, self.format,
                     self.orientation)

    def draft(self, width: int, height: int) -> None:
        """Let the decoder shrink by a power of two while keeping at least
        width x height (stored orientation); only JPEG can."""

    def decode(self, rotate: bool = True) -> Decoded:
        raise NotImplementedError

    def close(self) -> None:
        self.handle.close()

    def __enter__(self) -> "Source":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def open_source(path: Path, max_pixels: int) -> Source:
    """Open `path` with the decoders its name claims and read its header.
    Raises FileError for a file of an unknown kind, a file that is not what
    its name says, a non-regular file or one beyond the pixel limit."""
    fmt = EXTENSIONS.get(path.suffix.lower())
    if fmt is None:
        raise FileError(NOT_AN_IMAGE_NAME)
    return _open_handle(path, open_regular(path), fmt, max_pixels)


_SNIFFED = {"PNG": "PNG", "JPEG": "JPEG", "TIFF": "TIFF", "WebP": "WEBP", "GIF": "GIF", "BMP": "BMP",
            "AVIF": "AVIF", "HEIC": "HEIF"}


def sniff_format(head: bytes) -> str | None:
    """The input format (a value of EXTENSIONS) that a file's first bytes
    show, for data without a name; None when they show none we read."""
    if head[4:8] == b"ftyp" and len(head) >= 16:
        size = int.from_bytes(head[:4], "big")
        brands = head[8:min(max(size, 16), len(head))]
        compatible = [brands[i:i + 4] for i in range(0, len(brands) - 3, 4)]
        if any(b in _AVIF_BRANDS for b in compatible):
            return "AVIF"
        if any(b in _HEIF_BRANDS for b in compatible):
            return "HEIF"
        return None
    seen = _sniff(head)
    return None if seen is None else _SNIFFED.get(seen)


def open_data(data: bytes, name: str, max_pixels: int) -> Source:
    """An image held in memory (read from a stream), its format told by
    its contents; `name` stands for it in messages."""
    fmt = sniff_format(data[:64])
    if fmt is None:
        raise FileError(NOT_AN_IMAGE)
    return _open_handle(Path(name), io.BytesIO(data), fmt, max_pixels)


def _open_handle(path: Path, handle: BinaryIO, fmt: str, max_pixels: int) -> Source:
    try:
        head = handle.read(32)
        handle.seek(0)
        source: Source | None = None
        if fmt == "PNG" and head[:8] == PNG_SIGNATURE and head[12:16] == b"IHDR" and len(head) >= 26:
            width, height = struct.unpack(">II", head[16:24])
            _check_pixels(width, height, max_pixels)
            if head[24] == 16 and head[25] in (2, 6):
                source = _Png16Source(path, handle, width, height, head[25] == 6)
        elif fmt == "TIFF" and head[:4] in TIFF_SIGNATURES:
            source = _tiff16_source(path, handle, max_pixels)
        if source is None:
            source = _PillowSource(path, handle, fmt, max_pixels)
        return source
    except BaseException:
        handle.close()
        raise


def probe(path: Path | str, max_pixels: int | None = None) -> Probe:
    """The header of one image file, reading only the header; FileError as
    open_source raises it."""
    from .options import DEFAULT_MAX_PIXELS

    with open_source(Path(path), DEFAULT_MAX_PIXELS if max_pixels is None else max_pixels) as source:
        return source.probe()


def read_image(path: Path, max_pixels: int | None = None, rotate: bool = True) -> Decoded:
    from .options import DEFAULT_MAX_PIXELS

    with open_source(Path(path), DEFAULT_MAX_PIXELS if max_pixels is None else max_pixels) as source:
        return source.decode(rotate)


@contextlib.contextmanager
def _guard_decode(fmt: str) -> Iterator[None]:
    """Decoding errors of any kind become one-line FileErrors."""
    try:
        yield
    except (FileError, MemoryError):
        raise
    except Exception as exc:  # damaged data surfaces as many kinds of error
        message = os_message(exc) if isinstance(exc, OSError) and exc.errno else str(exc)
        message = " ".join(message.split()) or type(exc).__name__
        raise FileError(f"cannot read {NAMES.get(fmt, fmt)} image: {message}") from None


# --------------------------------------------------------------------------
# Pillow.


def require_codec(fmt: str) -> None:
    """Make sure Pillow can read and write `fmt`: AVIF needs a Pillow built
    with libavif; HEIC needs pillow-heif, whose opener is registered the
    first time a HEIC file is met."""
    if fmt == "AVIF":
        from PIL import features

        if not features.check("avif"):
            raise FileError(NO_AVIF)
    elif fmt == "HEIF":
        from PIL import Image

        if "HEIF" not in Image.OPEN:
            try:
                from pillow_heif import register_heif_opener  # type: ignore[import-not-found,unused-ignore]
            except ImportError:
                raise FileError(HEIC_EXTRA) from None
            register_heif_opener()


class _PillowSource(Source):
    def __init__(self, path: Path, handle: BinaryIO, fmt: str, max_pixels: int) -> None:
        super().__init__(path, handle, fmt)
        from PIL import Image, UnidentifiedImageError

        # The pixel limit below replaces Pillow's own guard, which would
        # refuse large legitimate scans with an exception of its own.
        Image.MAX_IMAGE_PIXELS = None
        require_codec(fmt)
        with _guard_decode(fmt):
            try:
                self.image = Image.open(handle, formats=[fmt])
            except UnidentifiedImageError:
                raise _mismatch(fmt, handle) from None
        self.width, self.height = self.image.size
        tags = getattr(self.image, "tag_v2", None)
        if fmt == "TIFF" and tags is not None and isinstance(tags.get(256), int) \
                and isinstance(tags.get(257), int):
            self.width, self.height = tags[256], tags[257]  # Pillow gives the upright size
        _check_pixels(self.width, self.height, max_pixels)
        mode = self.image.mode
        self.channels = {"L": 1, "1": 1, "LA": 2, "La": 2, "PA": 4, "RGBA": 4, "RGBa": 4}.get(mode, 3)
        if mode == "P":
            self.channels = 4 if "transparency" in self.image.info else 3
        self.bytes_per_sample = 2 if mode.startswith("I") else 1
        # The tile list tells the stored sample depth; load() clears it.
        self.deep_colour = mode in ("RGB", "RGBA", "LA") and _sixteen_bit_colour(self.image)
        with _guard_decode(fmt):
            self.orientation = self._orientation()
            self.tagged = ORIENTATION_TAG in self.image.getexif() if fmt != "PNG" else \
                self.orientation != 1

    def _orientation(self) -> int:
        from PIL import Image

        if self.format != "PNG":
            return _exif_orientation(self.image.getexif())
        # A PNG's getexif() decodes the whole image to find an eXIf chunk
        # after the pixels; the header's is enough until decode().
        raw = self.image.info.get("exif")
        if not isinstance(raw, bytes):
            return 1
        exif = Image.Exif()
        exif.load(raw)
        return _exif_orientation(exif)

    def draft(self, width: int, height: int) -> None:
        if self.format == "JPEG" and self.image.mode in ("L", "RGB"):
            self.image.draft(self.image.mode, (width, height))

    def decode(self, rotate: bool = True) -> Decoded:
        im = self.image
        with _guard_decode(self.format):
            im.load()
            if self.deep_colour:
                # Whatever the 16-bit path did not take (grey + alpha, other
                # depths): resizing Pillow's 8-bit copy would lose precision.
                raise FileError("colour deeper than 8 bits is supported only as 16-bit RGB or RGBA "
                                "PNG and TIFF (Pillow would reduce this one to 8 bits)")
            # Pillow turns a TIFF upright as it loads it (and drops its tag).
            turned = (self.format == "TIFF" and self.orientation != 1
                      and ORIENTATION_TAG not in getattr(im, "tag_v2", {}))
            if self.format == "PNG":
                self.orientation = _exif_orientation(im.getexif())  # also one after the pixels
                self.tagged = ORIENTATION_TAG in im.getexif()
            metadata = self._metadata(rotate)
            decoded = _decode(im, metadata)
        decoded.format = self.format
        decoded.orientation = self.orientation
        if turned and not rotate:
            undo = {6: 8, 8: 6}.get(self.orientation, self.orientation)
            decoded.colour = upright(decoded.colour, undo)
            if decoded.alpha is not None:
                decoded.alpha = upright(decoded.alpha, undo)
        elif rotate and not turned and self.orientation != 1:
            decoded.colour = upright(decoded.colour, self.orientation)
            if decoded.alpha is not None:
                decoded.alpha = upright(decoded.alpha, self.orientation)
        return decoded

    def _metadata(self, rotate: bool) -> Metadata:
        from PIL import Image

        im = self.image
        info = im.info
        icc = info.get("icc_profile")
        meta = Metadata(icc=icc if isinstance(icc, bytes) and icc else None)
        exif = im.getexif()
        if self.format == "TIFF":
            portable = {tag: exif.get(tag) for tag in PORTABLE_TAGS}
            if self.tagged:
                portable[ORIENTATION_TAG] = 1 if rotate else self.orientation
            meta.exif = _portable_exif(portable)
        elif len(exif):
            raw = info.get("exif")
            if rotate and exif.get(ORIENTATION_TAG, 1) != 1:
                exif[ORIENTATION_TAG] = 1
                meta.exif = exif.tobytes()
            elif isinstance(raw, bytes) and raw:
                meta.exif = raw
            else:
                meta.exif = exif.tobytes()
        dpi = info.get("dpi")
        if isinstance(dpi, tuple) and len(dpi) == 2:
            try:
                meta.dpi = (float(dpi[0]), float(dpi[1]))
            except (TypeError, ValueError):
                pass
        text = getattr(im, "text", None) if self.format == "PNG" else None
        if isinstance(text, dict):
            meta.text = {str(k): str(v) for k, v in text.items() if k != PNG_XMP_KEY}
        xmp = info.get("xmp")
        if isinstance(xmp, str):
            xmp = xmp.encode("utf-8")
        if isinstance(xmp, bytes) and xmp:
            meta.xmp = xmp
        if self.format == "TIFF":
            compression = info.get("compression")
            meta.compression = compression if compression in (
                "tiff_lzw", "tiff_adobe_deflate", "tiff_deflate", "packbits", "raw") else None
        if self.format == "JPEG":
            from PIL import JpegImagePlugin

            sampling = JpegImagePlugin.get_sampling(im)
            meta.subsampling = sampling if sampling in (0, 1, 2) else None
        assert isinstance(im, Image.Image)
        return meta.checked()


def _sixteen_bit_colour(im: object) -> bool:
    for tile in getattr(im, "tile", None) or []:
        raw = tile[3]
        raw = raw[0] if isinstance(raw, tuple) and raw else raw
        if isinstance(raw, str) and ";16" in raw:
            return True
    tags = getattr(im, "tag_v2", None)
    bits = tags.get(258) if tags is not None else None
    return isinstance(bits, tuple) and max(bits, default=0) > 8


def _decode(im: "object", metadata: Metadata) -> Decoded:
    from PIL import Image

    assert isinstance(im, Image.Image)
    mode = im.mode
    if mode in ("I;16", "I;16B", "I;16L", "I;16N", "I"):
        data = pixels(im)
        if mode == "I" and (data.min() < 0 or data.max() > 65535):
            raise FileError("32-bit integer samples are supported only from 0 to 65535")
        return Decoded(to_float(data.astype(np.uint16), 65535), None, 65535, metadata)
    if mode == "1":
        im = im.convert("L")
    elif mode == "P" or mode == "PA":
        im = im.convert("RGBA" if ("transparency" in im.info or mode == "PA") else "RGB")
    elif mode in ("CMYK", "YCbCr", "LAB", "HSV", "RGBX"):
        im = im.convert("RGB")
    elif mode in ("La", "RGBa"):
        im = im.convert("LA" if mode == "La" else "RGBA")
    elif mode not in ("L", "LA", "RGB", "RGBA"):
        raise FileError(f"unsupported image mode {mode}")
    data = pixels(im)
    if im.mode == "L":
        return Decoded(to_float(data, 255), None, 255, metadata)
    if im.mode == "LA":
        return Decoded(to_float(data[:, :, 0], 255), to_float(data[:, :, 1], 255), 255, metadata)
    if im.mode == "RGB":
        return Decoded(to_float(data, 255), None, 255, metadata)
    return Decoded(to_float(data[:, :, :3], 255), to_float(data[:, :, 3], 255), 255, metadata)


# --------------------------------------------------------------------------
# 16-bit colour PNG, through pypng.


def _inflate(data: bytes, limit: int, what: str) -> bytes:
    inflater = zlib.decompressobj()
    try:
        out = inflater.decompress(data, limit + 1)
    except zlib.error as exc:
        raise FileError(f"damaged {what}: {exc}") from None
    if len(out) > limit:
        raise FileError(f"{what} inflates to more than {limit} bytes")
    return out


class _Png16Source(Source):
    def __init__(self, path: Path, handle: BinaryIO, width: int, height: int, alpha: bool) -> None:
        super().__init__(path, handle, "PNG")
        self.width, self.height = width, height
        self.channels = 4 if alpha else 3
        self.bytes_per_sample = 2
        self.metadata = self._read_chunks()
        self.orientation = 1
        if self.metadata.exif is not None:
            from PIL import Image

            exif = Image.Exif()
            try:
                exif.load(self.metadata.exif)
                self.orientation = _exif_orientation(exif)
            except Exception:
                self.metadata.exif = None  # unreadable: not carried over
        self.metadata.checked()

    def _read_chunks(self) -> Metadata:
        # The metadata chunks are read directly; pixel data is skipped.
        meta = Metadata()
        handle = self.handle
        handle.seek(len(PNG_SIGNATURE))
        while True:
            header = handle.read(8)
            if len(header) < 8:
                break
            length, tag = struct.unpack(">I4s", header)
            if tag in (b"iCCP", b"pHYs", b"eXIf", b"tEXt", b"zTXt", b"iTXt"):
                if length > ICC_LIMIT:
                    raise FileError(f"PNG {tag.decode('latin-1')} chunk of {length} bytes, "
                                    f"beyond the limit of {ICC_LIMIT}")
                body = handle.read(length)
                handle.seek(4, io.SEEK_CUR)
                self._take(meta, tag, body)
                meta.checked()  # many small chunks must not add up either
            elif tag == b"IEND":
                break
            else:
                handle.seek(length + 4, io.SEEK_CUR)
        handle.seek(0)
        return meta

    @staticmethod
    def _take(meta: Metadata, tag: bytes, body: bytes) -> None:
        if tag == b"iCCP":
            name_end = body.find(b"\0")
            if name_end >= 0 and body[name_end + 1:name_end + 2] == b"\0":
                meta.icc = _inflate(body[name_end + 2:], ICC_LIMIT, "ICC profile")
        elif tag == b"pHYs" and len(body) == 9:
            x, y, unit = struct.unpack(">IIB", body)
            if unit == 1:
                meta.dpi = (x * 0.0254, y * 0.0254)
        elif tag == b"eXIf":
            meta.exif = b"Exif\x00\x00" + body
        elif tag == b"tEXt" and b"\0" in body:
            key, value = body.split(b"\0", 1)
            meta.text[key.decode("latin-1")] = value.decode("latin-1")
        elif tag == b"zTXt" and b"\0" in body:
            key, rest = body.split(b"\0", 1)
            meta.text[key.decode("latin-1")] = _inflate(rest[1:], TEXT_LIMIT, "PNG text").decode("latin-1")
        elif tag == b"iTXt" and b"\0" in body:
            key, rest = body.split(b"\0", 1)
            if len(rest) >= 2:
                compressed, rest = rest[0], rest[2:]
                parts = rest.split(b"\0", 2)
                if len(parts) == 3:
                    value = _inflate(parts[2], TEXT_LIMIT, "PNG text") if compressed else parts[2]
                    if key.decode("latin-1") == PNG_XMP_KEY:
                        meta.xmp = value
                    else:
                        meta.text[key.decode("latin-1")] = value.decode("utf-8", "replace")

    def decode(self, rotate: bool = True) -> Decoded:
        import png  # type: ignore[import-untyped,unused-ignore]

        with _guard_decode("PNG"):
            # read() hands back the stored samples as they are: no sBIT
            # rescaling, and an RGB file's tRNS colour is ignored, as for
            # 8-bit files.
            width, height, rows, meta = png.Reader(file=self.handle).read()
            planes = meta["planes"]
            codes = np.empty((height, width * planes), dtype=np.uint16)
            n = 0
            for n, row in enumerate(rows, 1):
                codes[n - 1] = row
            if n != height:
                raise FileError("damaged PNG image: too few rows")
            codes = codes.reshape(height, width, planes)
        decoded = _colour_and_alpha(codes, self.metadata, "PNG", self.orientation, rotate)
        return decoded


def _colour_and_alpha(codes: npt.NDArray[np.uint16], metadata: Metadata, fmt: str,
                      orientation: int, rotate: bool) -> Decoded:
    if rotate and orientation != 1:
        codes = upright(codes, orientation)
        if metadata.exif is not None:
            from PIL import Image

            exif = Image.Exif()
            exif.load(metadata.exif)
            exif[ORIENTATION_TAG] = 1
            metadata.exif = exif.tobytes()
    alpha = to_float(codes[:, :, 3], 65535) if codes.shape[2] == 4 else None
    return Decoded(to_float(codes[:, :, :3], 65535), alpha, 65535, metadata, orientation, fmt)


# --------------------------------------------------------------------------
# 16-bit colour TIFF, through tifffile.

_TIFF_COMPRESSION = {1: "raw", 5: "tiff_lzw", 8: "tiff_adobe_deflate", 32946: "tiff_deflate",
                     32773: "packbits"}


def _tiff16_source(path: Path, handle: BinaryIO, max_pixels: int) -> Source | None:
    import tifffile

    try:
        # An fdopen'ed file's name is its descriptor, which tifffile cannot use.
        tif = tifffile.TiffFile(handle, name=path.name)
    except Exception:
        handle.seek(0)
        return None  # not a TIFF tifffile understands: Pillow says why
    try:
        page = tif.pages.first
        assert isinstance(page, tifffile.TiffPage)
        _check_pixels(page.imagewidth, page.imagelength, max_pixels)
        if page.bitspersample != 16 or page.samplesperpixel not in (3, 4):
            tif.close()
            handle.seek(0)
            return None
        return _Tiff16Source(path, handle, tif, page)
    except BaseException:
        tif.close()
        raise


class _Tiff16Source(Source):
    def __init__(self, path: Path, handle: BinaryIO, tif: Any, page: Any) -> None:
        import tifffile

        super().__init__(path, handle, "TIFF")
        self.tif, self.page = tif, page
        self.width, self.height = page.imagewidth, page.imagelength
        extra = tuple(page.extrasamples)
        self.channels = 4 if extra == (tifffile.EXTRASAMPLE.UNASSALPHA,) else 3
        self.bytes_per_sample = 2
        tags = {tag.code: tag.value for tag in page.tags.values()
                if tag.code in PORTABLE_TAGS or tag.code in (282, 283, 296, ICC_TAG)}
        xmp_tag = page.tags.get(TIFF_XMP_TAG)
        self.orientation = _exif_orientation(tags)
        meta = Metadata(compression=_TIFF_COMPRESSION.get(int(page.compression)))
        icc = page.tags.get(ICC_TAG)
        if icc is not None:
            if icc.count > ICC_LIMIT:
                raise FileError(f"ICC profile of {icc.count} bytes, beyond the limit of {ICC_LIMIT}")
            meta.icc = bytes(icc.value)
        xres, yres, unit = tags.get(282), tags.get(283), tags.get(296, 2)
        if isinstance(xres, tuple) and isinstance(yres, tuple) and xres[1] and yres[1] and unit == 2:
            meta.dpi = (xres[0] / xres[1], yres[0] / yres[1])
        meta.exif = _portable_exif(tags)
        if xmp_tag is not None:
            if xmp_tag.count > XMP_LIMIT:
                raise FileError(f"XMP packet of {xmp_tag.count} bytes, beyond the limit of {XMP_LIMIT}")
            value = xmp_tag.value
            meta.xmp = value.encode("utf-8") if isinstance(value, str) else bytes(value) or None
        self.metadata = meta.checked()

    def decode(self, rotate: bool = True) -> Decoded:
        import tifffile

        page = self.page
        with _guard_decode("TIFF"):
            if (page.photometric != tifffile.PHOTOMETRIC.RGB
                    or page.sampleformat != tifffile.SAMPLEFORMAT.UINT):
                raise FileError("16-bit colour TIFF is supported only as unsigned RGB or RGBA samples")
            extra = tuple(page.extrasamples)
            if extra == (tifffile.EXTRASAMPLE.ASSOCALPHA,):
                raise FileError("16-bit TIFF with premultiplied alpha is not supported")
            codes = page.asarray()
            if page.planarconfig == tifffile.PLANARCONFIG.SEPARATE:
                codes = np.moveaxis(codes, 0, -1)
            if codes.ndim != 3 or codes.dtype != np.uint16:
                raise FileError("unsupported 16-bit TIFF layout")
            if extra != (tifffile.EXTRASAMPLE.UNASSALPHA,):
                codes = codes[:, :, :3]  # no extra sample, or one that is not alpha
        if rotate and self.orientation != 1:
            from PIL import Image

            exif = Image.Exif()
            if self.metadata.exif is not None:
                exif.load(self.metadata.exif)
            exif[ORIENTATION_TAG] = 1
            self.metadata.exif = exif.tobytes()
            codes = upright(codes, self.orientation)
        return _colour_and_alpha(np.ascontiguousarray(codes), self.metadata, "TIFF", self.orientation,
                                 False)

    def close(self) -> None:
        self.tif.close()
        super().close()


# --------------------------------------------------------------------------
# Writing.


def output_format(target: Path) -> str:
    """The format a result is written in, from its name."""
    fmt = EXTENSIONS.get(target.suffix.lower())
    if fmt not in WRITABLE:
        raise FileError(f"cannot write {quote(target.suffix or target.name)} files; "
                        f"name the result .png, .jpg, .tif, .webp or .avif")
    assert fmt is not None
    require_codec(fmt)
    return fmt


def output_path(target: Path, fmt: str | None) -> Path:
    """`target` renamed for the output format: `fmt` when given, otherwise
    the format its name says, with BMP and GIF becoming PNG. A name that
    already says the format keeps its spelling (.jpeg, .TIF)."""
    current = EXTENSIONS.get(target.suffix.lower())
    if fmt is None:
        fmt = current if current in WRITABLE else "PNG"
    if current == fmt:
        return target
    return target.with_name(target.stem + OUTPUT_SUFFIX[fmt]) if current else \
        target.with_name(target.name + OUTPUT_SUFFIX[fmt])


@dataclass
class DeepColour:
    """16-bit RGB or RGBA codes (H x W x 3 or 4) on their way to a file."""
    codes: npt.NDArray[np.uint16]

    def save(self, handle: BinaryIO, fmt: str, options: dict[str, Any]) -> None:
        if fmt == "PNG":
            self._save_png(handle, options)
        elif fmt == "TIFF":
            self._save_tiff(handle, options)
        else:
            raise FileError("16-bit colour can be written as PNG or TIFF only")

    def _save_tiff(self, handle: BinaryIO, options: dict[str, Any]) -> None:
        import tifffile

        alpha = self.codes.shape[2] == 4
        compression = {"tiff_lzw": "lzw", "tiff_adobe_deflate": "zlib", "tiff_deflate": "zlib",
                       "packbits": "packbits"}.get(options.get("compression") or "raw")
        if compression == "lzw":
            try:
                import imagecodecs  # type: ignore[import-not-found,unused-ignore]  # noqa: F401
            except ImportError:
                compression = "zlib"  # tifffile writes LZW only through imagecodecs
        extratags: list[tuple[int, str, int, Any, bool]] = []
        exif = options.get("exif")
        if isinstance(exif, bytes):
            from PIL import Image

            tags = Image.Exif()
            tags.load(exif)
            for tag in PORTABLE_TAGS:
                value = tags.get(tag)
                if tag == ORIENTATION_TAG and isinstance(value, int):
                    extratags.append((tag, "H", 1, value, True))
                elif isinstance(value, str) and tag != 0x0131:
                    extratags.append((tag, "s", 0, value, True))
        xmp = options.get("xmp")
        if isinstance(xmp, bytes):
            extratags.append((TIFF_XMP_TAG, "B", len(xmp), xmp, True))
        dpi = options.get("dpi")
        # tifffile takes the name of a file object it is given, and an
        # fdopen'ed one has none; it writes into memory instead.
        buffer = io.BytesIO()
        tifffile.imwrite(buffer, self.codes, photometric="rgb",
                         extrasamples=(tifffile.EXTRASAMPLE.UNASSALPHA,) if alpha else None,
                         iccprofile=options.get("icc_profile"), metadata=None,
                         compression=compression,
                         resolution=tuple(dpi) if dpi else None,
                         resolutionunit=tifffile.RESUNIT.INCH if dpi else None,
                         extratags=extratags)
        handle.write(buffer.getbuffer())

    def _save_png(self, handle: BinaryIO, options: dict[str, Any]) -> None:
        import png  # type: ignore[import-untyped,unused-ignore]

        height, width, planes = self.codes.shape
        writer = png.Writer(width, height, greyscale=False, alpha=planes == 4, bitdepth=16)
        big_endian = self.codes.astype(">u2")
        buffer = io.BytesIO()
        writer.write_packed(buffer, (big_endian[i].tobytes() for i in range(height)))
        data = buffer.getvalue()

        def chunk(tag: bytes, body: bytes) -> bytes:
            return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body))

        # pypng writes none of these; they follow IHDR (always 25 bytes).
        extra = b""
        icc = options.get("icc_profile")
        if isinstance(icc, bytes):
            extra += chunk(b"iCCP", b"ICC Profile\0\0" + zlib.compress(icc))
        dpi = options.get("dpi")
        if dpi:
            extra += chunk(b"pHYs", struct.pack(">IIB", int(dpi[0] / 0.0254 + 0.5),
                                                 int(dpi[1] / 0.0254 + 0.5), 1))
        exif = options.get("exif")
        if isinstance(exif, bytes):
            extra += chunk(b"eXIf", exif[6:] if exif.startswith(b"Exif\x00\x00") else exif)
        xmp = options.get("xmp")
        if isinstance(xmp, bytes):
            extra += chunk(b"iTXt", PNG_XMP_KEY.encode("latin-1") + b"\0\0\0\0\0" + xmp)
        for key, value in (options.get("text") or {}).items():
            try:
                extra += chunk(b"tEXt", key.encode("latin-1") + b"\0" + value.encode("latin-1"))
            except UnicodeEncodeError:
                extra += chunk(b"iTXt", key.encode("utf-8") + b"\0\0\0\0\0" + value.encode("utf-8"))
        at = len(PNG_SIGNATURE) + 25
        handle.write(data[:at] + extra + data[at:])


def encode_image(colour: F32, alpha: F32 | None, maximum: int, fmt: str = "PNG") -> "object":
    """Codes for `fmt`: the float image rounded to the input's depth, or to
    8 bits for JPEG and WebP, which hold no more."""
    from PIL import Image

    if fmt in ("JPEG", "WEBP"):
        maximum = 255
    if fmt == "JPEG" and alpha is not None:
        raise FileError("JPEG has no alpha channel: write this image as PNG, TIFF or WebP (--format)")
    codes = from_float(colour, maximum)
    if maximum == 65535 and codes.ndim == 3:
        planes = [codes] if alpha is None else [codes, from_float(alpha, maximum)[:, :, np.newaxis]]
        return DeepColour(np.ascontiguousarray(np.dstack(planes), dtype=np.uint16))
    if maximum == 65535:
        # 16-bit grey, which Pillow holds as it is (16-bit grey + alpha is refused).
        return Image.fromarray(np.ascontiguousarray(codes, dtype=np.uint16))
    if alpha is not None:
        a = from_float(alpha, 255)
        stacked = np.dstack([codes, a]) if codes.ndim == 2 else np.dstack([codes, a[:, :, np.newaxis]])
        return Image.fromarray(np.ascontiguousarray(stacked))
    return Image.fromarray(np.ascontiguousarray(codes))


def jpeg_subsampling(choice: str, quality: int, source: int | None) -> int:
    """Pillow's subsampling number for a JPEG of `quality`: `choice` is
    "auto" (4:2:0 below FULL_CHROMA_QUALITY, 4:4:4 from it on), "keep"
    (the input's, `source`, or auto for an input that is not a JPEG) or
    "444", "422", "420"."""
    if choice == "keep" and source is not None:
        return source
    if choice in SUBSAMPLING_CODES:
        return SUBSAMPLING_CODES[choice]
    return 0 if quality >= FULL_CHROMA_QUALITY else 2


def save_options(fmt: str, metadata: Metadata | None, quality: int | None = None,
                 strip: bool = False, image: object = None,
                 subsampling: str = "auto") -> dict[str, Any]:
    """Keyword arguments of Pillow's save (and of DeepColour.save) that carry
    `metadata` into a file of format `fmt`; `strip` keeps the ICC profile only."""
    options: dict[str, Any] = {}
    if fmt == "JPEG":
        options["quality"] = JPEG_QUALITY if quality is None else quality
        options["subsampling"] = jpeg_subsampling(
            subsampling, options["quality"], None if metadata is None else metadata.subsampling)
    elif fmt in ("WEBP", "AVIF") and quality is not None:
        options["quality"] = quality
    if metadata is None:
        return options
    if metadata.icc is not None:
        options["icc_profile"] = metadata.icc
    if fmt == "TIFF" and metadata.compression is not None:
        options["compression"] = metadata.compression
    if strip:
        return options
    if metadata.exif is not None:
        if fmt == "TIFF":
            from PIL import Image

            exif = Image.Exif()
            exif.load(metadata.exif)
            portable = _portable_exif(exif)
            if portable is not None:
                options["exif"] = portable
        else:
            options["exif"] = metadata.exif
    if metadata.dpi is not None and fmt not in ("WEBP", "AVIF"):
        options["dpi"] = metadata.dpi
    text = dict(metadata.text) if fmt == "PNG" else {}
    deep = isinstance(image, DeepColour)
    if metadata.xmp is not None:
        if fmt in ("JPEG", "WEBP", "AVIF") or deep:
            options["xmp"] = metadata.xmp
        elif fmt == "TIFF":
            options["tiffinfo"] = _tiff_tags(options.pop("exif", None), metadata.xmp)
    if fmt == "PNG" and not deep and (text or metadata.xmp is not None):
        from PIL import PngImagePlugin

        info = PngImagePlugin.PngInfo()
        for key, value in text.items():
            info.add_text(key, value)
        if metadata.xmp is not None:
            info.add_itxt(PNG_XMP_KEY, metadata.xmp.decode("utf-8", "replace"))
        options["pnginfo"] = info
    elif fmt == "PNG" and text:
        options["text"] = text
    return options


def _tiff_tags(exif: bytes | None, xmp: bytes) -> Any:
    """The tags Pillow writes into a TIFF: the portable EXIF tags and the
    XMP packet (as bytes, its type in the TIFF standard)."""
    from PIL import Image, TiffImagePlugin, TiffTags

    ifd = TiffImagePlugin.ImageFileDirectory_v2()
    if exif is not None:
        tags = Image.Exif()
        tags.load(exif)
        for tag, value in tags.items():
            ifd[tag] = value
    ifd[TIFF_XMP_TAG] = xmp
    ifd.tagtype[TIFF_XMP_TAG] = TiffTags.BYTE
    return ifd


# Temporary files: ".tv<pid>-<random>.part" beside the target.
TEMP_PREFIX = ".tv"
TEMP_SUFFIX = ".part"


def write_atomically(image: "object", target: Path, fmt: str, overwrite: bool,
                     options: dict[str, Any] | None = None) -> None:
    """Write to a temporary file beside `target`, then move it into place, so
    a reader never sees a half-written file and a failure leaves nothing.
    The temporary name is short, so that a long target name still fits the
    file system's limit. Raises FileError naming `target`, never the
    temporary file."""
    from PIL import Image

    assert isinstance(image, (Image.Image, DeepColour))
    options = dict(options or {})
    if fmt == "JPEG" and "quality" not in options:
        options["quality"] = JPEG_QUALITY

    def fill(handle: BinaryIO, target: Path) -> None:
        if isinstance(image, DeepColour):
            image.save(handle, fmt, options)
        else:
            image.save(handle, format=fmt, **options)

    _through_temporary(target, overwrite, fill)


def copy_atomically(source: BinaryIO, target: Path, overwrite: bool) -> None:
    """The rest of `source` (an input file, from its start) copied to
    `target` byte for byte, atomically as write_atomically writes."""
    import shutil

    def fill(handle: BinaryIO, target: Path) -> None:
        source.seek(0)
        shutil.copyfileobj(source, handle, 1 << 20)

    _through_temporary(target, overwrite, fill)


def encode_bytes(image: "object", fmt: str, options: dict[str, Any]) -> bytes:
    """The file that write_atomically would write, in memory."""
    buffer = io.BytesIO()
    try:
        if isinstance(image, DeepColour):
            image.save(buffer, fmt, options)
        else:
            image.save(buffer, format=fmt, **options)  # type: ignore[attr-defined]
    except OSError as exc:
        raise FileError(f"cannot encode the result: {os_message(exc) if exc.errno else exc}") from None
    return buffer.getvalue()


def _through_temporary(target: Path, overwrite: bool,
                       fill: Callable[[BinaryIO, Path], None]) -> None:
    """`fill(handle, target)` writes the file that is to become `target`
    into a temporary one, which is then moved into place."""
    try:
        target.parent.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise FileError(f"cannot create the folder {quote(target.parent)}: {os_message(exc)}") from None
    tmp: Path | None = None
    try:
        # Inside the try: an interrupt (a worker's SIGTERM raises) that
        # arrives once the file exists still removes it. The process ID in
        # the name lets the batch sweep what a killed worker left behind.
        try:
            fd, tmp_name = tempfile.mkstemp(dir=target.parent, prefix=f"{TEMP_PREFIX}{os.getpid()}-",
                                            suffix=TEMP_SUFFIX)
        except OSError as exc:
            raise FileError(f"cannot write in {quote(target.parent)}: {os_message(exc)}") from None
        tmp = Path(tmp_name)
        with os.fdopen(fd, "wb") as handle:
            fill(handle, target)
        try:
            mode = target.stat().st_mode & 0o7777
        except OSError:
            mode = 0o666 & ~_UMASK
        os.chmod(tmp, mode)
        if overwrite:
            os.replace(tmp, target)
        else:
            _place_without_clobber(tmp, target)
    except FileError:
        if tmp is not None:
            tmp.unlink(missing_ok=True)
        raise
    except OSError as exc:
        if tmp is not None:
            tmp.unlink(missing_ok=True)
        if exc.errno is None:  # Pillow's own (e.g. a mode the format cannot hold)
            raise FileError(f"cannot write {quote(target)}: {exc}") from None
        raise FileError(f"cannot write {quote(target)}: {os_message(exc)}") from None
    except BaseException:
        if tmp is not None:
            tmp.unlink(missing_ok=True)
        raise


def _place_without_clobber(tmp: Path, target: Path) -> None:
    # A hard link fails if the target appeared meanwhile, which a plain
    # exists() check followed by a rename cannot promise.
    try:
        os.link(tmp, target)
    except FileExistsError:
        raise FileError(f"{quote(target)} exists (use --overwrite to replace it)") from None
    except OSError:
        if os.path.lexists(target):
            raise FileError(f"{quote(target)} exists (use --overwrite to replace it)") from None
        os.replace(tmp, target)
        return
    tmp.unlink()
