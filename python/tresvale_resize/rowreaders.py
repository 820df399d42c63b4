"""Reading a range of an image file's rows without its other rows: the
strips or tiles that hold them (TIFF, through tifffile), or the rows from the
start of the file up to them (PNG, through pypng, which stops there).

Only files whose stored samples are exactly the codes the decoders give are
read this way: 8- or 16-bit grey, grey + alpha (8-bit), RGB and RGBA with
unassociated alpha, stored upright, not interlaced or paletted. Anything else
has no row reader (None) and is decoded whole."""

from __future__ import annotations

import struct
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from . import messages as text
from .decoders import open_regular
from .errors import FileError
from .formats import PNG_SIGNATURE

__all__ = ["RowReader", "row_reader"]

Codes = npt.NDArray[Any]


class RowReader:
    """The rows of one file, by ranges: shape (H, W) or (H, W, 3) of the
    colour, `alpha`, the largest code `maximum`."""

    height: int
    width: int
    planes: int     # colour planes: 1 or 3
    alpha: bool
    maximum: int

    @property
    def shape(self) -> tuple[int, ...]:
        return (self.height, self.width) if self.planes == 1 else (self.height, self.width, 3)

    def samples(self, first: int, end: int) -> Codes:
        """Rows [first, end) as H x W x samples codes."""
        raise NotImplementedError

    def read(self, first: int, end: int) -> tuple[Codes, Codes | None]:
        """Rows [first, end): colour (H x W or H x W x 3) and alpha (H x W or None)."""
        codes = self.samples(first, end)
        colour = codes[:, :, 0] if self.planes == 1 else codes[:, :, :3]
        return colour, (codes[:, :, -1] if self.alpha else None)


class _TiffRows(RowReader):
    def __init__(self, path: Path, page: Any) -> None:
        self.path = path
        self.height, self.width = page.imagelength, page.imagewidth
        samples = page.samplesperpixel
        self.planes = 1 if samples <= 2 else 3
        self.alpha = samples in (2, 4)
        self.maximum = 255 if page.bitspersample == 8 else 65535
        self.chunk_rows = page.chunks[0]
        self.across = page.chunked[1]

    def samples(self, first: int, end: int) -> Codes:
        import tifffile

        dtype = np.uint8 if self.maximum == 255 else np.uint16
        channels = self.planes + (1 if self.alpha else 0)
        out = np.empty((end - first, self.width, channels), dtype=dtype)
        if end <= first:
            return out
        wanted = [row * self.across + col
                  for row in range(first // self.chunk_rows, (end - 1) // self.chunk_rows + 1)
                  for col in range(self.across)]
        with open_regular(self.path) as handle, tifffile.TiffFile(handle, name=self.path.name) as tif:
            page = tif.pages.first
            for data, index in tif.filehandle.read_segments(
                    [page.dataoffsets[i] for i in wanted], [page.databytecounts[i] for i in wanted],
                    indices=wanted, sort=True):
                segment, at, _ = page.decode(data, index, jpegtables=page.jpegtables,
                                             jpegheader=page.jpegheader)
                if segment is None:
                    raise FileError(text.FILE_CHANGED)
                y, x = at[2], at[3]
                block: Codes = np.asarray(segment).reshape(segment.shape[-3:])
                rows, cols = int(block.shape[0]), int(block.shape[1])
                top, bottom = max(first, y), min(end, y + rows, self.height)
                right = min(self.width, x + cols)
                out[top - first:bottom - first, x:right] = block[top - y:bottom - y, :right - x]
        return out


class _PngRows(RowReader):
    def __init__(self, path: Path, width: int, height: int, depth: int, kind: int) -> None:
        self.path = path
        self.width, self.height = width, height
        self.planes = 3 if kind in (2, 6) else 1
        self.alpha = kind in (4, 6)
        self.maximum = 255 if depth == 8 else 65535

    def samples(self, first: int, end: int) -> Codes:
        import png  # type: ignore[import-untyped,unused-ignore]

        dtype = np.uint8 if self.maximum == 255 else np.uint16
        channels = self.planes + (1 if self.alpha else 0)
        out = np.empty((end - first, self.width * channels), dtype=dtype)
        if end > first:
            with open_regular(self.path) as handle:
                rows = png.Reader(file=handle).read()[2]
                for n, row in enumerate(rows):
                    if n >= first:
                        out[n - first] = row
                    if n + 1 >= end:
                        break
                else:
                    raise FileError(text.TOO_FEW_ROWS)
        return out.reshape(end - first, self.width, channels)


def row_reader(path: Path, fmt: str, orientation: int) -> RowReader | None:
    """The row reader of `path` (format `fmt`, EXIF orientation as found),
    or None when its rows are to be decoded whole."""
    if orientation not in (0, 1):
        return None
    if fmt == "PNG":
        with open_regular(path) as handle:
            head = handle.read(33)
        if head[:8] != PNG_SIGNATURE or head[12:16] != b"IHDR" or len(head) < 29:
            return None
        width, height, depth, kind, _, _, interlace = struct.unpack(">IIBBBBB", head[16:29])
        if depth not in (8, 16) or kind not in (0, 2, 4, 6) or interlace or (depth, kind) == (16, 4):
            return None
        return _PngRows(path, width, height, depth, kind)
    if fmt == "TIFF":
        import tifffile

        try:
            with open_regular(path) as handle, tifffile.TiffFile(handle, name=path.name) as tif:
                page = tif.pages.first
                extra = tuple(page.extrasamples)
                photometric = {1: 1, 2: 3}.get(int(page.photometric))
                if (photometric is None or page.bitspersample not in (8, 16)
                        or page.sampleformat != tifffile.SAMPLEFORMAT.UINT
                        or page.planarconfig != tifffile.PLANARCONFIG.CONTIG
                        or page.samplesperpixel - len(extra) != photometric
                        or extra not in ((), (tifffile.EXTRASAMPLE.UNASSALPHA,))
                        or (page.bitspersample == 16 and page.samplesperpixel == 2)
                        or page.tags.get(274) is not None and page.tags[274].value != 1
                        or len(page.shaped) != 5 or page.shaped[0] != 1 or page.shaped[1] != 1):
                    return None
                return _TiffRows(path, page)
        except Exception:
            return None
    return None
