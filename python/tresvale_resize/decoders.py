"""Reading image files: opening safely, a cheap header probe, decoding
into integer codes, and the metadata carried over.

Pillow decodes everything but 16-bit colour, which it would reduce to 8
bits: 16-bit RGB and RGBA PNG and TIFF go through pypng and tifffile at full
precision. A file is opened only with the decoders its name claims, never
with any other Pillow plugin (PostScript, PDF, ...), and only if it is a
regular file. The declared size is checked against the pixel limit before
anything is decoded, on every path, and Pillow's own decompression-bomb
guard is left as it is (its warning is silenced per call, its error cannot
arise below our limit)."""

from __future__ import annotations

import contextlib
import io
import logging
import os
import stat
import struct
import warnings
import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import Any, BinaryIO, Iterator

import numpy as np
import numpy.typing as npt

from . import messages as text
from .convert import pixels
from .errors import FileError
from .formats import (EXTENSIONS, ICC_LIMIT, ICC_TAG, NAMES, PNG_SIGNATURE, PNG_XMP_KEY, PORTABLE_TAGS,
                      READABLE_NAMES, TEXT_LIMIT, TIFF_SIGNATURES, TIFF_XMP_TAG, XMP_LIMIT, Metadata,
                      Probe, portable_exif)
from .messages import os_message
from .options import DEFAULT_MAX_PIXELS
from .orientation import ORIENTATION_TAG, upright

__all__ = ["Decoded", "Source", "open_regular", "open_source", "open_data", "sniff_format",
           "require_codec", "png_metadata", "probe", "read_image", "silence_warnings"]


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
            raise FileError(text.NOT_REGULAR.format(kind=_kind(info.st_mode)))
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except OSError as exc:
        raise FileError(text.CANNOT_OPEN.format(why=os_message(exc))) from None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):  # replaced between the two looks
            raise FileError(text.NOT_REGULAR.format(kind=_kind(info.st_mode)))
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def _kind(mode: int) -> str:
    if stat.S_ISDIR(mode):
        return text.KINDS["dir"]
    if stat.S_ISFIFO(mode):
        return text.KINDS["fifo"]
    if stat.S_ISSOCK(mode):
        return text.KINDS["socket"]
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return text.KINDS["device"]
    return text.KINDS["other"]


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
        return "AVIF" if brand in _AVIF_BRANDS else "HEIC" if brand in _HEIF_BRANDS else None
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
        return FileError(text.NOT_AS_NAMED_UNKNOWN.format(name=name))
    if seen == name:
        return FileError(text.DAMAGED_FILE.format(name=name))
    return FileError(text.NOT_AS_NAMED.format(name=name, seen=seen))


def _check_pixels(width: int, height: int, limit: int) -> None:
    if width * height > limit:
        raise FileError(text.BEYOND_PIXEL_LIMIT.format(width=width, height=height,
                                                       pixels=width * height, limit=limit),
                        option="max_pixels")


Codes = npt.NDArray[Any]


@dataclass
class Decoded:
    colour: Codes          # H x W (grey) or H x W x 3 codes, upright unless told otherwise
    alpha: Codes | None    # H x W codes, or None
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
        raise FileError(text.NOT_AN_IMAGE_NAME.format(names=READABLE_NAMES))
    return _open_handle(path, open_regular(path), fmt, max_pixels)


_SNIFFED = {"PNG": "PNG", "JPEG": "JPEG", "TIFF": "TIFF", "WebP": "WEBP", "GIF": "GIF", "BMP": "BMP",
            "AVIF": "AVIF", "HEIC": "HEIF"}


def sniff_format(head: bytes) -> str | None:
    """The input format (a value of EXTENSIONS) that data's first bytes
    show, for data without a name; None when they show none read here."""
    if head[4:8] == b"ftyp" and len(head) >= 16:
        size = int.from_bytes(head[:4], "big")
        brands = head[8:min(max(size, 16), len(head))]
        listed = [brands[i:i + 4] for i in range(0, len(brands) - 3, 4)]
        if any(b in _AVIF_BRANDS for b in listed):
            return "AVIF"
        if any(b in _HEIF_BRANDS for b in listed):
            return "HEIF"
        return None
    seen = _sniff(head)
    return None if seen is None else _SNIFFED.get(seen)


def open_data(data: bytes, name: str, max_pixels: int) -> Source:
    """An image held in memory (read from a stream), its format told by
    its contents; `name` stands for it in messages."""
    fmt = sniff_format(data[:64])
    if fmt is None:
        raise FileError(text.NOT_AN_IMAGE.format(names=READABLE_NAMES))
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
    with open_source(Path(path), DEFAULT_MAX_PIXELS if max_pixels is None else max_pixels) as source:
        return source.probe()


def read_image(path: Path, max_pixels: int | None = None, rotate: bool = True) -> Decoded:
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
        if "MAX_TEXT_CHUNK" in message or "MAX_TEXT_MEMORY" in message:
            raise FileError(text.PNG_TEXT_TOO_LARGE) from None  # Pillow's words name its constants
        raise FileError(text.CANNOT_DECODE.format(name=NAMES.get(fmt, fmt), why=message)) from None


# --------------------------------------------------------------------------
# Pillow.


def _open_pillow(handle: BinaryIO, fmt: str) -> Any:
    """The image of format `fmt` in `handle`, opened by that format's own
    Pillow plugin. Image.open would also apply Pillow's decompression-bomb
    guard, a process-wide limit that would refuse large legitimate scans;
    the pixel limit of the call replaces it, and Pillow's settings are left
    as they are."""
    from PIL import Image

    Image.preinit()
    if fmt not in Image.OPEN:
        Image.init()
    factory, accept = Image.OPEN[fmt]
    handle.seek(0)
    prefix = handle.read(16)
    handle.seek(0)
    accepted = accept(prefix) if accept is not None else True
    if not accepted or isinstance(accepted, str):  # a str says why not
        raise _mismatch(fmt, handle)
    handle.seek(0)
    try:
        return factory(handle, "")
    except (SyntaxError, IndexError, TypeError, struct.error):
        raise _mismatch(fmt, handle) from None


def require_codec(fmt: str) -> None:
    """Make sure Pillow can read (and, for AVIF, write) `fmt`: AVIF needs a
    Pillow built with libavif; HEIC needs pillow-heif, whose opener is
    registered the first time a HEIC file is met."""
    if fmt == "AVIF":
        from PIL import features

        if not features.check("avif"):
            raise FileError(text.NO_AVIF)
    elif fmt == "HEIF":
        from PIL import Image

        Image.preinit()
        if "HEIF" not in Image.OPEN:
            try:
                from pillow_heif import register_heif_opener  # type: ignore[import-not-found,unused-ignore]
            except ImportError:
                raise FileError(text.HEIC_EXTRA) from None
            register_heif_opener()


class _PillowSource(Source):
    def __init__(self, path: Path, handle: BinaryIO, fmt: str, max_pixels: int) -> None:
        super().__init__(path, handle, fmt)
        require_codec(fmt)
        with _guard_decode(fmt):
            self.image = _open_pillow(handle, fmt)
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
                raise FileError(text.DEEP_COLOUR_ONLY)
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
            meta.exif = portable_exif(portable)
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


def pypng_codes(reader: Any) -> Any:
    """All rows of a pypng reader as one height x width x planes uint16 array."""
    width, height, rows, meta = reader.read()
    planes = meta["planes"]
    codes = np.empty((height, width * planes), dtype=np.uint16)
    n = 0
    for n, row in enumerate(rows, 1):
        codes[n - 1] = row
    if n != height:
        raise FileError(text.TOO_FEW_ROWS)
    return codes.reshape(height, width, planes)


def eight_bit_mode(im: Any) -> Any:
    """An 8-bit Pillow image in L, LA, RGB or RGBA: bilevel, palette, CMYK,
    YCbCr, LAB, HSV and premultiplied images converted as Pillow converts
    them; other modes refused."""
    mode = im.mode
    if mode == "1":
        return im.convert("L")
    if mode == "P" or mode == "PA":
        return im.convert("RGBA" if ("transparency" in im.info or mode == "PA") else "RGB")
    if mode in ("CMYK", "YCbCr", "LAB", "HSV", "RGBX"):
        return im.convert("RGB")
    if mode in ("La", "RGBa"):
        return im.convert("LA" if mode == "La" else "RGBA")
    if mode not in ("L", "LA", "RGB", "RGBA"):
        raise FileError(text.UNSUPPORTED_MODE.format(mode=mode))
    return im


def _decode(im: "object", metadata: Metadata) -> Decoded:
    from PIL import Image

    assert isinstance(im, Image.Image)
    mode = im.mode
    if mode in ("I;16", "I;16B", "I;16L", "I;16N", "I"):
        data = pixels(im)
        if mode == "I" and (data.min() < 0 or data.max() > 65535):
            raise FileError(text.INT32_RANGE)
        return Decoded(data.astype(np.uint16, copy=False), None, 65535, metadata)
    im = eight_bit_mode(im)
    data = pixels(im)
    if im.mode == "L":
        return Decoded(data, None, 255, metadata)
    if im.mode == "LA":
        return Decoded(data[:, :, 0], data[:, :, 1], 255, metadata)
    if im.mode == "RGB":
        return Decoded(data, None, 255, metadata)
    return Decoded(data[:, :, :3], data[:, :, 3], 255, metadata)


# --------------------------------------------------------------------------
# 16-bit colour PNG, through pypng.


def _inflate(data: bytes, limit: int, what: str) -> bytes:
    inflater = zlib.decompressobj()
    try:
        out = inflater.decompress(data, limit + 1)
    except zlib.error as exc:
        raise FileError(text.DAMAGED_PART.format(what=what, why=exc)) from None
    if len(out) > limit:
        raise FileError(text.INFLATES_TOO_FAR.format(what=what, limit=limit))
    return out


def png_metadata(handle: BinaryIO) -> Metadata:
    """A PNG's metadata chunks, read directly; pixel data is skipped."""
    meta = Metadata()
    handle.seek(len(PNG_SIGNATURE))
    while True:
        header = handle.read(8)
        if len(header) < 8:
            break
        length, tag = struct.unpack(">I4s", header)
        if tag in (b"iCCP", b"pHYs", b"eXIf", b"tEXt", b"zTXt", b"iTXt"):
            if length > ICC_LIMIT:
                raise FileError(text.PNG_CHUNK_TOO_LARGE.format(
                    tag=tag.decode("latin-1"), length=length, limit=ICC_LIMIT))
            body = handle.read(length)
            handle.seek(4, io.SEEK_CUR)
            _Png16Source._take(meta, tag, body)
            meta.checked()  # many small chunks must not add up either
        elif tag == b"IEND":
            break
        else:
            handle.seek(length + 4, io.SEEK_CUR)
    handle.seek(0)
    return meta


class _Png16Source(Source):
    def __init__(self, path: Path, handle: BinaryIO, width: int, height: int, alpha: bool) -> None:
        super().__init__(path, handle, "PNG")
        self.width, self.height = width, height
        self.channels = 4 if alpha else 3
        self.bytes_per_sample = 2
        self.metadata = png_metadata(self.handle)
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
            codes = pypng_codes(png.Reader(file=self.handle))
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
    alpha = codes[:, :, 3] if codes.shape[2] == 4 else None
    return Decoded(codes[:, :, :3], alpha, 65535, metadata, orientation, fmt)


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
        xmp = page.tags.get(TIFF_XMP_TAG)
        self.orientation = _exif_orientation(tags)
        meta = Metadata(compression=_TIFF_COMPRESSION.get(int(page.compression)))
        icc = page.tags.get(ICC_TAG)
        if icc is not None:
            if icc.count > ICC_LIMIT:
                raise FileError(text.ICC_TOO_LARGE.format(size=icc.count, limit=ICC_LIMIT))
            meta.icc = bytes(icc.value)
        xres, yres, unit = tags.get(282), tags.get(283), tags.get(296, 2)
        if isinstance(xres, tuple) and isinstance(yres, tuple) and xres[1] and yres[1] and unit == 2:
            meta.dpi = (xres[0] / xres[1], yres[0] / yres[1])
        meta.exif = portable_exif(tags)
        if xmp is not None:
            if xmp.count > XMP_LIMIT:
                raise FileError(text.XMP_TOO_LARGE.format(size=xmp.count, limit=XMP_LIMIT))
            value = xmp.value
            meta.xmp = (value.encode("utf-8") if isinstance(value, str) else bytes(value)) or None
        self.metadata = meta.checked()

    def decode(self, rotate: bool = True) -> Decoded:
        import tifffile

        page = self.page
        with _guard_decode("TIFF"):
            if (page.photometric != tifffile.PHOTOMETRIC.RGB
                    or page.sampleformat != tifffile.SAMPLEFORMAT.UINT):
                raise FileError(text.TIFF16_SAMPLES)
            extra = tuple(page.extrasamples)
            if extra == (tifffile.EXTRASAMPLE.ASSOCALPHA,):
                raise FileError(text.TIFF16_PREMULTIPLIED)
            codes = page.asarray()
            if page.planarconfig == tifffile.PLANARCONFIG.SEPARATE:
                codes = np.moveaxis(codes, 0, -1)
            if codes.ndim != 3 or codes.dtype != np.uint16:
                raise FileError(text.TIFF16_LAYOUT)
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
