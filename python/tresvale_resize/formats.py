"""The formats the tool reads and writes, in one place: file names and
their formats, the formats a result can be written in, the names shown to
the user, the default JPEG quality, the metadata limits and signatures;
what a file holds (its header, its metadata), and the name of a result."""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from . import messages as text
from .errors import FileError
from .orientation import ORIENTATION_TAG

__all__ = ["EXTENSIONS", "WRITABLE", "OUTPUT_SUFFIX", "NAMES", "JPEG_QUALITY", "FULL_CHROMA_QUALITY",
           "SUBSAMPLING_CODES", "XMP_LIMIT", "PNG_XMP_KEY", "TIFF_XMP_TAG", "ICC_LIMIT",
           "EXIF_LIMIT", "TEXT_LIMIT", "PNG_SIGNATURE", "TIFF_SIGNATURES", "ICC_TAG",
           "PORTABLE_TAGS", "OUTPUT_FORMATS", "READABLE_NAMES", "WRITABLE_NAMES", "WRITABLE_SUFFIXES", "Probe", "Metadata", "portable_exif", "output_format", "output_path"]

# Input formats, by file name.
EXTENSIONS = {
    ".png": "PNG",
    ".jpg": "JPEG",
    ".jpeg": "JPEG",
    ".tif": "TIFF",
    ".tiff": "TIFF",
    ".webp": "WEBP",
    ".avif": "AVIF",
    ".heic": "HEIF",
    ".heif": "HEIF",
    ".bmp": "BMP",
    ".gif": "GIF",
}
# Output formats: the formats a result can be written in, the suffix a
# renamed result takes, and the names --format and format= accept.
WRITABLE = ("PNG", "JPEG", "TIFF", "WEBP", "AVIF")
OUTPUT_SUFFIX = {"PNG": ".png", "JPEG": ".jpg", "TIFF": ".tif", "WEBP": ".webp", "AVIF": ".avif"}
OUTPUT_FORMATS = {"png": "PNG", "jpeg": "JPEG", "jpg": "JPEG", "tiff": "TIFF", "tif": "TIFF",
                  "webp": "WEBP", "avif": "AVIF"}
# The names users see.
NAMES = {"PNG": "PNG", "JPEG": "JPEG", "TIFF": "TIFF", "WEBP": "WebP", "AVIF": "AVIF",
         "HEIF": "HEIC", "BMP": "BMP", "GIF": "GIF"}
# vipsthumbnail's JPEG defaults: quality 75, and chroma subsampled 4:2:0
# below quality 90, kept whole (4:4:4) from 90 on.
JPEG_QUALITY = 75
FULL_CHROMA_QUALITY = 90
SUBSAMPLING_CODES = {"444": 0, "422": 1, "420": 2}  # Pillow's numbers
# The XMP packet: its limit, its PNG text key (an iTXt chunk), its TIFF tag.
XMP_LIMIT = 1 << 20
PNG_XMP_KEY = "XML:com.adobe.xmp"
TIFF_XMP_TAG = 700
# Metadata larger than this is refused rather than inflated and copied.
ICC_LIMIT = 4 << 20
EXIF_LIMIT = 1 << 20
TEXT_LIMIT = 1 << 20



def _listing(items: list[str]) -> str:
    return ", ".join(items[:-1]) + " or " + items[-1]


READABLE_NAMES = _listing(list(NAMES.values()))                     # PNG, JPEG, ... or GIF
WRITABLE_NAMES = _listing([fmt.lower() for fmt in WRITABLE])         # png, jpeg, tiff or webp
WRITABLE_SUFFIXES = _listing(list(OUTPUT_SUFFIX.values()))          # .png, .jpg, .tif or .webp

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
TIFF_SIGNATURES = (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+")  # classic and BigTIFF
ICC_TAG = 34675

# IFD0 tags that mean the same in any file; a TIFF's other tags describe
# its own layout and are not carried over.
PORTABLE_TAGS = (0x010E, 0x010F, 0x0110, ORIENTATION_TAG, 0x0131, 0x0132, 0x013B, 0x8298)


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
            raise FileError(text.XMP_TOO_LARGE.format(size=len(self.xmp), limit=XMP_LIMIT))
        if self.icc is not None and len(self.icc) > ICC_LIMIT:
            raise FileError(text.ICC_TOO_LARGE.format(size=len(self.icc), limit=ICC_LIMIT))
        if self.exif is not None and len(self.exif) > EXIF_LIMIT:
            raise FileError(text.EXIF_TOO_LARGE.format(size=len(self.exif), limit=EXIF_LIMIT))
        if sum(len(k) + len(v) for k, v in self.text.items()) > TEXT_LIMIT:
            raise FileError(text.TEXT_TOO_LARGE.format(limit=TEXT_LIMIT))
        return self



def portable_exif(tags: Any) -> bytes | None:
    """An EXIF block of the descriptive IFD0 tags of `tags` (a TIFF's IFD)."""
    from PIL import Image

    exif = Image.Exif()
    for tag in PORTABLE_TAGS:
        value = tags.get(tag)
        if isinstance(value, (str, int)) and not isinstance(value, bool):
            exif[tag] = value
    return exif.tobytes() if len(exif) else None



def output_format(target: Path) -> str:
    """The format a result is written in, from its name."""
    fmt = EXTENSIONS.get(target.suffix.lower())
    if fmt not in WRITABLE:
        raise FileError(text.CANNOT_WRITE_KIND.format(suffix=text.quote(target.suffix or target.name),
                                                      suffixes=WRITABLE_SUFFIXES))
    assert fmt is not None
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


