"""Image files: decoding (Pillow; 16-bit RGB and RGBA PNG and TIFF through
pypng and tifffile, since Pillow holds colour with 8 bits per sample only),
ICC profiles, encoding, and writing a result atomically."""

from __future__ import annotations

import io
import os
import struct
import tempfile
import warnings
import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import BinaryIO, Callable

import numpy as np
import numpy.typing as npt

from .convert import F32, from_float, pixels, to_float
from .errors import FileError

__all__ = ["EXTENSIONS", "JPEG_QUALITY", "PNG_SIGNATURE", "TIFF_SIGNATURES", "ICC_TAG", "Decoded",
           "DeepColour", "read_image", "read_sixteen_bit_colour", "encode_image", "write_atomically",
           "Probe", "probe"]

EXTENSIONS = {
    ".png": "PNG",
    ".jpg": "JPEG",
    ".jpeg": "JPEG",
    ".tif": "TIFF",
    ".tiff": "TIFF",
}

JPEG_QUALITY = 95

# mkstemp creates files readable by the owner only; results get the usual
# permissions instead. Read once, before any worker thread exists.
_UMASK = os.umask(0)
os.umask(_UMASK)


# --------------------------------------------------------------------------
# Reading and writing through Pillow.


@dataclass
class Decoded:
    colour: F32            # H x W (grey) or H x W x 3
    alpha: F32 | None      # H x W, or None
    maximum: int           # 255 or 65535
    info: dict[str, object]


def read_image(path: Path) -> Decoded:
    from PIL import Image, UnidentifiedImageError

    deep = read_sixteen_bit_colour(path)
    if deep is not None:
        return deep
    try:
        with Image.open(path) as im:
            # The tile list tells the stored sample depth; load() clears it.
            deep_colour = im.mode in ("RGB", "RGBA", "LA") and _sixteen_bit_colour(im)
            im.load()
            if deep_colour:
                # Whatever read_sixteen_bit_colour did not take (grey + alpha,
                # other depths): resizing Pillow's 8-bit copy would silently
                # lose precision.
                raise FileError("colour deeper than 8 bits is supported only as 16-bit RGB or RGBA "
                                "PNG and TIFF (Pillow would reduce this one to 8 bits)")
            return _decode(im)
    except UnidentifiedImageError:
        raise FileError("not an image Pillow can read") from None
    except (OSError, SyntaxError, ValueError) as exc:
        # Truncated or damaged data surfaces as OSError/SyntaxError/ValueError.
        raise FileError(f"cannot read image: {exc}") from None


def _sixteen_bit_colour(im: object) -> bool:
    for tile in getattr(im, "tile", None) or []:
        raw = tile[3]
        raw = raw[0] if isinstance(raw, tuple) and raw else raw
        if isinstance(raw, str) and ";16" in raw:
            return True
    tags = getattr(im, "tag_v2", None)
    bits = tags.get(258) if tags is not None else None
    return isinstance(bits, tuple) and max(bits, default=0) > 8


def _decode(im: "object") -> Decoded:
    from PIL import Image

    assert isinstance(im, Image.Image)
    info: dict[str, object] = {}
    if "icc_profile" in im.info:
        info["icc_profile"] = im.info["icc_profile"]
    mode = im.mode
    if mode in ("I;16", "I;16B", "I;16L", "I;16N", "I"):
        data = pixels(im)
        if mode == "I" and (data.min() < 0 or data.max() > 65535):
            raise FileError("32-bit integer samples are not supported")
        return Decoded(to_float(data.astype(np.uint16), 65535), None, 65535, info)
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
        return Decoded(to_float(data, 255), None, 255, info)
    if im.mode == "LA":
        return Decoded(to_float(data[:, :, 0], 255), to_float(data[:, :, 1], 255), 255, info)
    if im.mode == "RGB":
        return Decoded(to_float(data, 255), None, 255, info)
    return Decoded(to_float(data[:, :, :3], 255), to_float(data[:, :, 3], 255), 255, info)


# --------------------------------------------------------------------------
# 16-bit colour PNG and TIFF, through pypng and tifffile.

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
TIFF_SIGNATURES = (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+")  # classic and BigTIFF
ICC_TAG = 34675


def read_sixteen_bit_colour(path: Path) -> Decoded | None:
    """Read a 16-bit RGB or RGBA PNG or TIFF at full precision; None for
    every other file, which is Pillow's to read (or to reject)."""
    try:
        with open(path, "rb") as handle:
            head = handle.read(26)
    except OSError as exc:
        raise FileError(f"cannot read image: {exc}") from None
    # IHDR is always the first chunk: bit depth at byte 24, colour type at 25
    # (2 = RGB, 6 = RGBA).
    if head[:8] == PNG_SIGNATURE and head[12:16] == b"IHDR" and len(head) == 26:
        if head[24] == 16 and head[25] in (2, 6):
            return _guarded(_read_png16, path)
        return None
    if head[:4] in TIFF_SIGNATURES:
        return _guarded(_read_tiff16, path)
    return None


def _guarded(reader: Callable[[Path], Decoded | None], path: Path) -> Decoded | None:
    try:
        return reader(path)
    except (FileError, MemoryError):
        raise
    except Exception as exc:  # damaged data surfaces as many kinds of error
        raise FileError(f"cannot read image: {exc}") from None


def _colour_and_alpha(codes: npt.NDArray[np.uint16], icc: bytes | None) -> Decoded:
    info: dict[str, object] = {} if icc is None else {"icc_profile": icc}
    alpha = to_float(codes[:, :, 3], 65535) if codes.shape[2] == 4 else None
    return Decoded(to_float(codes[:, :, :3], 65535), alpha, 65535, info)


def _read_png16(path: Path) -> Decoded:
    import png  # type: ignore[import-untyped,unused-ignore]

    with open(path, "rb") as handle:
        data = handle.read()
    # read() hands back the stored samples as they are: no sBIT rescaling,
    # and an RGB file's tRNS colour is ignored, as for 8-bit files.
    width, height, rows, meta = png.Reader(bytes=data).read()
    planes = meta["planes"]
    codes = np.vstack([np.frombuffer(row, dtype=np.uint16) for row in rows])
    return _colour_and_alpha(codes.reshape(height, width, planes), _png_icc_profile(data))


def _png_icc_profile(data: bytes) -> bytes | None:
    # pypng does not read iCCP; it sits between IHDR and the first IDAT.
    at = len(PNG_SIGNATURE)
    while at + 8 <= len(data):
        length, tag = struct.unpack(">I4s", data[at:at + 8])
        if tag == b"iCCP":
            body = data[at + 8:at + 8 + length]
            name_end = body.find(b"\0")
            if name_end < 0 or body[name_end + 1:name_end + 2] != b"\0":
                return None
            return zlib.decompress(body[name_end + 2:])
        if tag == b"IDAT":
            return None
        at += 12 + length
    return None


def _read_tiff16(path: Path) -> Decoded | None:
    import tifffile

    with open(path, "rb") as handle:
        try:
            tif = tifffile.TiffFile(handle)
        except Exception:
            return None  # not a TIFF tifffile understands: Pillow says why
        with tif:
            page = tif.pages[0]
            assert isinstance(page, tifffile.TiffPage)
            if page.bitspersample != 16 or page.samplesperpixel not in (3, 4):
                return None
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
            icc = page.tags.get(ICC_TAG)
            return _colour_and_alpha(np.ascontiguousarray(codes),
                                     None if icc is None else bytes(icc.value))


@dataclass
class DeepColour:
    """16-bit RGB or RGBA codes (H x W x 3 or 4) on their way to a file."""
    codes: npt.NDArray[np.uint16]

    def save(self, handle: BinaryIO, fmt: str, icc: bytes | None) -> None:
        if fmt == "PNG":
            self._save_png(handle, icc)
        elif fmt == "TIFF":
            import tifffile

            alpha = self.codes.shape[2] == 4
            # tifffile takes the name of a file object it is given, and an
            # fdopen'ed one has none; it writes into memory instead.
            buffer = io.BytesIO()
            tifffile.imwrite(buffer, self.codes, photometric="rgb",
                             extrasamples=(tifffile.EXTRASAMPLE.UNASSALPHA,) if alpha else None,
                             iccprofile=icc, metadata=None)
            handle.write(buffer.getbuffer())
        else:
            raise FileError("16-bit colour can be written as PNG or TIFF only")

    def _save_png(self, handle: BinaryIO, icc: bytes | None) -> None:
        import png  # type: ignore[import-untyped,unused-ignore]

        height, width, planes = self.codes.shape
        writer = png.Writer(width, height, greyscale=False, alpha=planes == 4, bitdepth=16)
        big_endian = self.codes.astype(">u2")
        buffer = io.BytesIO()
        writer.write_packed(buffer, (big_endian[i].tobytes() for i in range(height)))
        data = buffer.getvalue()
        if icc is not None:
            # pypng writes no iCCP; it must follow IHDR (always 25 bytes).
            body = b"ICC Profile\0\0" + zlib.compress(icc)
            chunk = (struct.pack(">I", len(body)) + b"iCCP" + body
                     + struct.pack(">I", zlib.crc32(b"iCCP" + body)))
            at = len(PNG_SIGNATURE) + 25
            data = data[:at] + chunk + data[at:]
        handle.write(data)


def encode_image(colour: F32, alpha: F32 | None, maximum: int) -> "object":
    from PIL import Image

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


def write_atomically(image: "object", target: Path, fmt: str, overwrite: bool,
                     info: dict[str, object] | None = None) -> None:
    """Write to a temporary file beside `target`, then move it into place, so
    a reader never sees a half-written file and a failure leaves nothing."""
    from PIL import Image

    assert isinstance(image, (Image.Image, DeepColour))
    options: dict[str, object] = dict(info or {})
    if fmt == "JPEG":
        options["quality"] = JPEG_QUALITY
    target.parent.mkdir(parents=True, exist_ok=True)
    tmp: Path | None = None
    try:
        # Inside the try: an interrupt (a worker's SIGTERM raises) that
        # arrives once the file exists still removes it.
        fd, tmp_name = tempfile.mkstemp(dir=target.parent, prefix=f".{target.name}.", suffix=".part")
        tmp = Path(tmp_name)
        with os.fdopen(fd, "wb") as handle:
            if isinstance(image, DeepColour):
                icc = options.get("icc_profile")
                image.save(handle, fmt, icc if isinstance(icc, bytes) else None)
            else:
                image.save(handle, format=fmt, **options)
        try:
            mode = target.stat().st_mode & 0o7777
        except FileNotFoundError:
            mode = 0o666 & ~_UMASK
        os.chmod(tmp, mode)
        if overwrite:
            os.replace(tmp, target)
        else:
            _place_without_clobber(tmp, target)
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
        raise FileError(f"{target} exists (use --overwrite to replace it)") from None
    except OSError:
        if target.exists():
            raise FileError(f"{target} exists (use --overwrite to replace it)") from None
        os.replace(tmp, target)
        return
    tmp.unlink()


# --------------------------------------------------------------------------
# Header-only probe, for planning a batch before any pixel is decoded.


@dataclass(frozen=True)
class Probe:
    width: int
    height: int
    channels: int           # stored samples per pixel (grey 1, grey + alpha 2, RGB 3, RGBA 4)
    bytes_per_sample: int   # 1 or 2
    format: str             # "PNG", "JPEG", "TIFF", ...


_MODE_CHANNELS = {"1": 1, "L": 1, "LA": 2, "La": 2, "P": 3, "PA": 4, "RGB": 3, "RGBA": 4, "RGBa": 4,
                  "RGBX": 3, "CMYK": 3, "YCbCr": 3, "LAB": 3, "HSV": 3,
                  "I;16": 1, "I;16B": 1, "I;16L": 1, "I;16N": 1, "I": 1, "F": 1}


def probe(path: Path) -> Probe:
    """Size and sample layout from the file's header; no pixel is decoded
    (Pillow's open reads the header only; 16-bit colour PNG and TIFF are
    recognised from their headers as read_image does)."""
    from PIL import Image, UnidentifiedImageError

    try:
        with open(path, "rb") as handle:
            head = handle.read(26)
    except OSError as exc:
        raise FileError(f"cannot read image: {exc}") from None
    if head[:8] == PNG_SIGNATURE and head[12:16] == b"IHDR" and len(head) == 26:
        width, height = struct.unpack(">II", head[16:24])
        if head[24] == 16 and head[25] in (2, 6):
            return Probe(width, height, 3 if head[25] == 2 else 4, 2, "PNG")
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # size limits are the reader's to enforce
            with Image.open(path) as im:
                width, height = im.size
                mode = im.mode
                deep = mode in ("RGB", "RGBA", "LA") and _sixteen_bit_colour(im)
                fmt = im.format or EXTENSIONS.get(path.suffix.lower(), "")
                if mode == "P" and "transparency" in im.info:
                    mode = "PA"
    except UnidentifiedImageError:
        raise FileError("not an image Pillow can read") from None
    except Exception as exc:  # damaged headers surface as many kinds of error
        raise FileError(f"cannot read image: {exc}") from None
    channels = _MODE_CHANNELS.get(mode, 4)
    wide = deep or mode.startswith("I;16") or mode in ("I", "F")
    return Probe(width, height, channels, 2 if wide else 1, fmt)
