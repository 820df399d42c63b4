"""Encoding results: float32 images rounded to codes for the output
format, 16-bit colour written through pypng and tifffile, and the keyword
arguments that carry a file's metadata into its result."""

from __future__ import annotations

import io
import struct
import zlib
from dataclasses import dataclass
from typing import Any, BinaryIO

import numpy as np
import numpy.typing as npt

from . import messages as text
from .convert import F32, from_float
from .errors import FileError
from .formats import (FULL_CHROMA_QUALITY, JPEG_QUALITY, PNG_SIGNATURE, PNG_XMP_KEY, PORTABLE_TAGS,
                      SUBSAMPLING_CODES, TIFF_XMP_TAG, Metadata, portable_exif)
from .messages import os_message
from .orientation import ORIENTATION_TAG

__all__ = ["DeepColour", "encode_image", "encode_codes", "output_maximum", "save_options",
           "jpeg_subsampling", "encode_bytes"]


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
            raise FileError(text.DEEP_COLOUR_FORMATS)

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
        extratags = tifffile_extratags(options)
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


def output_maximum(maximum: int, fmt: str) -> int:
    """The largest code of the result: the input's, or 255 for JPEG and
    WebP, which hold no more."""
    return 255 if fmt in ("JPEG", "WEBP") else maximum


def encode_image(colour: F32, alpha: F32 | None, maximum: int, fmt: str = "PNG") -> "object":
    """Codes for `fmt`: the float image rounded to the input's depth, or to
    8 bits for JPEG and WebP, which hold no more."""
    maximum = output_maximum(maximum, fmt)
    if fmt == "JPEG" and alpha is not None:
        raise FileError(text.JPEG_NO_ALPHA, option="format")
    codes = from_float(colour, maximum)
    return encode_codes(codes, None if alpha is None else from_float(alpha, maximum), fmt)


def encode_codes(codes: npt.NDArray[Any], alpha: npt.NDArray[Any] | None, fmt: str = "PNG"
                 ) -> "object":
    """The image that writes `codes` (uint8 or uint16, H x W or H x W x 3)
    and `alpha` (H x W codes of the same type, or None) as `fmt`."""
    from PIL import Image

    if fmt == "JPEG" and alpha is not None:
        raise FileError(text.JPEG_NO_ALPHA, option="format")
    if codes.dtype == np.uint16 and codes.ndim == 3:
        planes = [codes] if alpha is None else [codes, alpha[:, :, np.newaxis]]
        return DeepColour(np.ascontiguousarray(np.dstack(planes), dtype=np.uint16))
    if codes.dtype == np.uint16:
        # 16-bit grey, which Pillow holds as it is (16-bit grey + alpha is refused).
        return Image.fromarray(np.ascontiguousarray(codes, dtype=np.uint16))
    if alpha is not None:
        a = alpha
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
            portable = portable_exif(exif)
            if portable is not None:
                options["exif"] = portable
        else:
            options["exif"] = metadata.exif
    if metadata.dpi is not None and fmt not in ("WEBP", "AVIF"):
        options["dpi"] = metadata.dpi
    text_chunks = dict(metadata.text) if fmt == "PNG" else {}
    deep = isinstance(image, DeepColour)
    if metadata.xmp is not None:
        if fmt in ("JPEG", "WEBP", "AVIF") or deep:
            options["xmp"] = metadata.xmp
        elif fmt == "TIFF":
            options["tiffinfo"] = _tiff_tags(options.pop("exif", None), metadata.xmp)
    if fmt == "PNG" and not deep and (text_chunks or metadata.xmp is not None):
        from PIL import PngImagePlugin

        info = PngImagePlugin.PngInfo()
        for key, value in text_chunks.items():
            info.add_text(key, value)
        if metadata.xmp is not None:
            info.add_itxt(PNG_XMP_KEY, metadata.xmp.decode("utf-8", "replace"))
        options["pnginfo"] = info
    elif fmt == "PNG" and text_chunks:
        options["text"] = text_chunks
    return options


def tifffile_extratags(options: dict[str, Any]) -> list[tuple[int, str, int, Any, bool]]:
    """The metadata of `options` (as save_options gives them) that tifffile
    writes as extra tags: the portable EXIF tags and the XMP packet."""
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
    return extratags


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


def encode_bytes(image: object, fmt: str, options: dict[str, Any]) -> bytes:
    """The file that writing.write_atomically would write, in memory."""
    buffer = io.BytesIO()
    try:
        if isinstance(image, DeepColour):
            image.save(buffer, fmt, options)
        else:
            image.save(buffer, format=fmt, **options)  # type: ignore[attr-defined]
    except OSError as exc:
        why = os_message(exc) if exc.errno else str(exc)
        raise FileError(text.CANNOT_ENCODE.format(why=why)) from None
    return buffer.getvalue()
