"""Images read and written in bands of rows, with bounded memory.

A reader gives the header of a file at once (size, channels, sample depth,
EXIF orientation, the metadata the tool carries over) and then its stored
samples band by band, as integer NumPy arrays of rows x width x channels
(uint8 or uint16; 1 = grey, 2 = grey + alpha, 3 = RGB, 4 = RGBA), in the
file's stored orientation. The samples are those the tool decodes today.

    with open_bands(path, max_pixels) as reader:
        for r0, band in reader.bands(256):
            ...

- PNG: decoded row by row by the native decoder (libpng), holding one row;
  the rows are asked for in order. An interlaced PNG is decoded whole on the
  first read (its rows are complete only after the last pass; the decoder
  holds the image until the last row is read). Where the native decoder is
  not built, every PNG is decoded whole by Pillow, or pypng for 16-bit
  colour.
- TIFF: only the strips or tiles that overlap the rows asked for are read
  and decoded, a row of them at a time (the last row of them is kept, for
  the next band), in any order. Layouts other than unsigned 8- or 16-bit grey or
  RGB with an optional alpha (palettes, CMYK, YCbCr, bilevel, premultiplied
  alpha) are decoded whole by Pillow.
- JPEG and the rest: decoded whole by Pillow (a JPEG shrunk on load when a
  draft size is given), then handed out in bands.

`whole` tells which of these a reader does. Writers take the bands of an
image in order and write PNG (zlib, a filter per row) or TIFF (strips,
tifffile), holding one strip; their metadata comes from the same options
that encoders.save_options gives.
"""

from __future__ import annotations

import contextlib
import io
import struct
import zlib
from pathlib import Path
from typing import Any, BinaryIO, Iterable, Iterator

import numpy as np
import numpy.typing as npt

from . import messages as text
from .errors import FileError
from .decoders import (_TIFF_COMPRESSION, Source, _check_pixels, _exif_orientation, _guard_decode,
                       _PillowSource, _Png16Source, eight_bit_mode, open_regular, pypng_codes)
from .encoders import DeepColour, tifffile_extratags
from .formats import (EXTENSIONS, ICC_LIMIT, ICC_TAG, PNG_SIGNATURE, PORTABLE_TAGS, READABLE_NAMES, TIFF_SIGNATURES,
                      Metadata,
                      portable_exif)
from .orientation import ORIENTATION_TAG, upright

try:
    from ._png import close as _png_close  # type: ignore[import-not-found,unused-ignore]
    from ._png import open as _png_open
    from ._png import read_into as _png_read_into
    _native = True
except ImportError:  # built without libpng
    _native = False

__all__ = ["BandReader", "open_bands", "BandWriter", "PngBandWriter", "TiffBandWriter",
           "band_writer", "BandImage", "native_png"]

Codes = npt.NDArray[Any]


def native_png() -> bool:
    """Whether the native PNG row decoder is built."""
    return _native


class BandReader:
    """One opened image file: its header, then its rows."""

    format: str
    width: int
    height: int
    channels: int
    bit_depth: int          # 8 or 16
    orientation: int        # the file's EXIF orientation, 1 to 8; rows are as stored
    metadata: Metadata
    whole: bool             # the image is decoded whole, not band by band

    @property
    def dtype(self) -> np.dtype[Any]:
        return np.dtype(np.uint16 if self.bit_depth == 16 else np.uint8)

    def read_rows(self, r0: int, r1: int) -> Codes:
        """Rows r0 to r1 (exclusive) as a new rows x width x channels array."""
        if not 0 <= r0 <= r1 <= self.height:
            raise ValueError(f"rows {r0} to {r1} of an image of {self.height} rows")
        return self._read(r0, r1)

    def bands(self, rows: int, start: int = 0, stop: int | None = None) -> Iterator[tuple[int, Codes]]:
        """(first row, band) for bands of `rows` rows from `start` to `stop`."""
        if rows < 1:
            raise ValueError("a band has at least one row")
        stop = self.height if stop is None else stop
        for r0 in range(start, stop, rows):
            yield r0, self.read_rows(r0, min(r0 + rows, stop))

    def _read(self, r0: int, r1: int) -> Codes:
        raise NotImplementedError

    def close(self) -> None:
        pass

    def __enter__(self) -> "BandReader":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def open_bands(path: Path | str, max_pixels: int, draft: tuple[int, int] | None = None,
               threads: int = 1) -> BandReader:
    """A band reader for `path`, chosen by its name as the tool chooses its
    decoders. FileError (one line) for a file that cannot be read, is not
    what its name says or is beyond `max_pixels`, checked before any pixel
    memory is taken. `draft` (width, height, stored orientation) lets a JPEG
    decoder shrink by a power of two while keeping at least that size.
    `threads` decode the tiles or strips of a TIFF."""
    path = Path(path)
    fmt = EXTENSIONS.get(path.suffix.lower())
    if fmt is None:
        raise FileError(text.NOT_AN_IMAGE_NAME.format(names=READABLE_NAMES))
    handle = open_regular(path)
    try:
        head = handle.read(32)
        handle.seek(0)
        if fmt == "PNG" and head[:8] == PNG_SIGNATURE and head[12:16] == b"IHDR" and len(head) >= 26:
            width, height = struct.unpack(">II", head[16:24])
            _check_pixels(width, height, max_pixels)
            if _native:
                return _PngRows(path, handle, max_pixels)
        elif fmt == "TIFF" and head[:4] in TIFF_SIGNATURES:
            reader = _tiff_rows(path, handle, max_pixels, threads)
            if reader is not None:
                return reader
        return _WholeImage(path, handle, fmt, max_pixels, draft)
    except BaseException:
        handle.close()
        raise


# --------------------------------------------------------------------------
# PNG, row by row.


def _png_chunks(path: Path, handle: BinaryIO, width: int, height: int) -> tuple[Metadata, int]:
    """The metadata chunks and the orientation, read as the 16-bit PNG path
    reads them (the pixel data is skipped)."""
    chunks = _Png16Source(path, handle, width, height, False)
    handle.seek(0)
    return chunks.metadata, chunks.orientation


class _PngRows(BandReader):
    def __init__(self, path: Path, handle: BinaryIO, max_pixels: int) -> None:
        assert _native
        self.format, self.whole, self.handle = "PNG", False, handle
        head = handle.read(24)
        handle.seek(0)
        width, height = struct.unpack(">II", head[16:24])
        self.metadata, self.orientation = _png_chunks(path, handle, width, height)
        with _native_errors():
            (self._reader, self.width, self.height, self.channels, self.bit_depth,
             self.whole) = _png_open(handle.fileno(), max_pixels)
        self._next = 0

    def _read(self, r0: int, r1: int) -> Codes:
        if r0 < self._next:
            raise ValueError(f"PNG rows are read in order: row {r0} was asked for after row {self._next - 1}")
        with _native_errors():
            if r0 > self._next:  # rows passed over are decoded into one scratch row at a time
                skip = np.empty((1, self.width, self.channels), dtype=self.dtype)
                for _ in range(r0 - self._next):
                    _png_read_into(self._reader, skip)
            band = np.empty((r1 - r0, self.width, self.channels), dtype=self.dtype)
            _png_read_into(self._reader, band)
        self._next = r1
        return band

    def close(self) -> None:
        _png_close(self._reader)
        self.handle.close()


@contextlib.contextmanager
def _native_errors() -> Iterator[None]:
    try:
        yield
    except ValueError as exc:
        message = " ".join(str(exc).split())
        if "beyond the pixel limit" in message:
            raise FileError(message + " (raise it with --max-pixels)") from None
        if message == "Read Error":  # libpng's word for an early end of file
            message = "the file ends before the image does"
        raise FileError(f"cannot read PNG image: {message}") from None


# --------------------------------------------------------------------------
# TIFF, strip by strip or tile by tile.


def _tiff_rows(path: Path, handle: BinaryIO, max_pixels: int, threads: int) -> BandReader | None:
    """A segment reader, or None when the layout is one that Pillow decodes
    (or tifffile cannot read the file, when Pillow says why)."""
    import tifffile

    try:
        tif = tifffile.TiffFile(handle, name=path.name)
    except Exception:
        handle.seek(0)
        return None
    try:
        page = tif.pages.first
        assert isinstance(page, tifffile.TiffPage)
        _check_pixels(page.imagewidth, page.imagelength, max_pixels)
        extra = tuple(page.extrasamples)
        colour = {int(tifffile.PHOTOMETRIC.MINISBLACK): 1, int(tifffile.PHOTOMETRIC.RGB): 3}.get(
            int(page.photometric))
        if (page.bitspersample not in (8, 16) or page.sampleformat != tifffile.SAMPLEFORMAT.UINT
                or colour is None or page.samplesperpixel != colour + len(extra)
                or tifffile.EXTRASAMPLE.ASSOCALPHA in extra or page.imagedepth != 1
                or page.is_subsampled or not page.dataoffsets
                # grey with extra samples: Pillow's reading is what counts
                or (colour == 1 and extra)):
            tif.close()
            handle.seek(0)
            return None
        return _TiffSegments(path, handle, tif, page, colour, extra, threads)
    except BaseException:
        tif.close()
        raise


class _TiffSegments(BandReader):
    def __init__(self, path: Path, handle: BinaryIO, tif: Any, page: Any, colour: int,
                 extra: tuple[int, ...], threads: int) -> None:
        import tifffile

        self.format, self.whole, self.handle = "TIFF", False, handle
        self.tif, self.page = tif, page
        self.width, self.height = page.imagewidth, page.imagelength
        self.bit_depth = page.bitspersample
        alpha = extra[:1] == (tifffile.EXTRASAMPLE.UNASSALPHA,)
        self.channels = colour + (1 if alpha else 0)
        self._planes = page.samplesperpixel
        self._separate = page.planarconfig == tifffile.PLANARCONFIG.SEPARATE
        self.metadata, self.orientation = _tiff_metadata(page)
        if page.is_tiled:
            self._seg_rows, self._seg_cols = page.tilelength, page.tilewidth
            if self._seg_rows > self.height + 255 or self._seg_cols > self.width + 255:
                raise FileError(text.TIFF_TILES_TOO_LARGE)
        else:
            self._seg_rows, self._seg_cols = page.rowsperstrip or self.height, self.width
        self._seg_rows = max(1, min(self._seg_rows, self.height))
        self._down = -(-self.height // self._seg_rows)
        self._across = -(-self.width // self._seg_cols)
        count = self._down * self._across * (self._planes if self._separate else 1)
        if len(page.dataoffsets) < count or len(page.databytecounts) < count:
            raise FileError(text.TIFF_TOO_FEW_SEGMENTS)
        self._decode = page.decode
        self._jpegtables = getattr(page, "jpegtables", None)
        self._cached: tuple[int, Codes] | None = None
        self._pool: Any = None
        if threads > 1:
            from concurrent.futures import ThreadPoolExecutor

            self._pool = ThreadPoolExecutor(threads)

    def _read(self, r0: int, r1: int) -> Codes:
        band = np.empty((r1 - r0, self.width, self.channels), dtype=self.dtype)
        with _guard_decode("TIFF"):
            for down in range(r0 // self._seg_rows, (r1 - 1) // self._seg_rows + 1 if r1 > r0 else 0):
                rows = self._segment_row(down)
                top = down * self._seg_rows
                lo, hi = max(r0, top), min(r1, top + rows.shape[0])
                band[lo - r0:hi - r0] = rows[lo - top:hi - top, :, :self.channels]
        return band

    def _segment_row(self, down: int) -> Codes:
        """The rows of the `down`-th row of strips or tiles, decoded; the last
        one is kept, as bands are usually shorter than a row of tiles."""
        if self._cached is not None and self._cached[0] == down:
            return self._cached[1]
        self._cached = None
        top = down * self._seg_rows
        rows = np.zeros((min(self._seg_rows, self.height - top), self.width, self._planes), dtype=self.dtype)
        per_plane = self._down * self._across
        indices = [plane * per_plane + down * self._across + across
                   for plane in range(self._planes if self._separate else 1) for across in range(self._across)]
        offsets, counts = self.page.dataoffsets, self.page.databytecounts

        def read(index: int) -> bytes | None:
            if not (offsets[index] and counts[index]):
                return None
            self.handle.seek(offsets[index])
            return self.handle.read(counts[index])

        def place(data: bytes | None, index: int) -> None:
            # Decode and store one segment (the lock is released while
            # inflating and copying, so threads share a row of segments).
            segment, (plane, _, seg_top, left, _), _ = self._decode(data, index, jpegtables=self._jpegtables)
            del data
            if segment is None:
                return  # an empty segment reads as zeros
            segment = segment.reshape(segment.shape[-3:])  # length x width x samples
            height = min(segment.shape[0], rows.shape[0] - (seg_top - top))
            cols = min(segment.shape[1], self.width - left)
            if height <= 0 or cols <= 0:
                return
            if self._separate:
                rows[seg_top - top:seg_top - top + height, left:left + cols, plane] = segment[:height, :cols, 0]
            else:
                rows[seg_top - top:seg_top - top + height, left:left + cols] = \
                    segment[:height, :cols, :self._planes]

        # Read in order, one row of segments at a time; with threads, each
        # segment is decoded while the next ones are read.
        if self._pool is None:
            for index in indices:
                place(read(index), index)
        else:
            from concurrent.futures import wait

            futures: list[Any] = []
            try:
                for index in indices:
                    futures.append(self._pool.submit(place, read(index), index))
                for future in futures:
                    future.result()
            finally:
                for future in futures:
                    future.cancel()
                wait(futures)
        self._cached = (down, rows)
        return rows

    def close(self) -> None:
        if self._pool is not None:
            self._pool.shutdown()
        self._cached = None
        self.tif.close()
        self.handle.close()


def _tiff_metadata(page: Any) -> tuple[Metadata, int]:
    """A TIFF's metadata and orientation, as the 16-bit TIFF path takes them."""
    tags = {tag.code: tag.value for tag in page.tags.values()
            if tag.code in PORTABLE_TAGS or tag.code in (282, 283, 296, ICC_TAG)}
    orientation = _exif_orientation(tags)
    meta = Metadata(compression=_TIFF_COMPRESSION.get(int(page.compression)))
    icc = page.tags.get(ICC_TAG)
    if icc is not None:
        if icc.count > ICC_LIMIT:
            raise FileError(f"ICC profile of {icc.count} bytes, beyond the limit of {ICC_LIMIT}")
        meta.icc = bytes(icc.value)
    xres, yres, unit = tags.get(282), tags.get(283), tags.get(296, 2)
    if isinstance(xres, tuple) and isinstance(yres, tuple) and xres[1] and yres[1] and unit == 2:
        meta.dpi = (xres[0] / xres[1], yres[0] / yres[1])
    meta.exif = portable_exif(tags)
    return meta.checked(), orientation


# --------------------------------------------------------------------------
# Whole images: JPEG, WebP, BMP, GIF, interlaced PNG, other TIFF layouts.


class _WholeImage(BandReader):
    """Decoded whole on the first read (by Pillow, or by pypng for 16-bit
    colour PNG), then handed out in bands."""

    def __init__(self, path: Path, handle: BinaryIO, fmt: str, max_pixels: int,
                 draft: tuple[int, int] | None) -> None:
        self.format, self.whole, self.handle = fmt, True, handle
        self._codes: Codes | None = None
        self._source: Source = _PillowSource(path, handle, fmt, max_pixels)
        handle.seek(0)
        head = handle.read(26) if fmt == "PNG" else b""
        handle.seek(0)
        self._pypng = fmt == "PNG" and len(head) == 26 and head[24] == 16 and head[25] in (2, 6)
        source = self._source
        assert isinstance(source, _PillowSource)
        if draft is not None:
            source.draft(*draft)
        self.width, self.height = source.width, source.height
        self.orientation = source.orientation
        image = source.image
        mode = image.mode
        self.channels = {"L": 1, "1": 1, "LA": 2, "La": 2, "PA": 4, "RGBA": 4, "RGBa": 4}.get(mode, 3)
        if mode == "P":
            self.channels = 4 if "transparency" in image.info else 3
        elif mode.startswith("I"):
            self.channels = 1
        self.bit_depth = 16 if self._pypng or mode.startswith("I") else 8
        if self._pypng:
            self.channels = 4 if head[25] == 6 else 3
        if source.deep_colour and not self._pypng:
            raise FileError(text.DEEP_COLOUR_ONLY)
        with _guard_decode(fmt):
            self.metadata = source._metadata(rotate=False) if fmt != "PNG" else Metadata()
        if fmt == "PNG":
            self.metadata, self.orientation = _png_chunks(path, handle, self.width, self.height)

    def _read(self, r0: int, r1: int) -> Codes:
        if self._codes is None:
            self._codes = self._decode_whole()
        return np.array(self._codes[r0:r1])

    def _decode_whole(self) -> Codes:
        source = self._source
        assert isinstance(source, _PillowSource)
        with _guard_decode(self.format):
            if self._pypng:
                return _pypng_codes(self.handle)
            im = source.image
            im.load()
            size = (im.size[0], im.size[1])
            if size != (self.width, self.height):  # shrunk on load
                self.width, self.height = size
            turned = (self.format == "TIFF" and self.orientation != 1
                      and ORIENTATION_TAG not in getattr(im, "tag_v2", {}))
            codes = _pillow_codes(im)
        if turned:  # Pillow turned the TIFF upright as it loaded it: rows as stored
            codes = upright(codes, {6: 8, 8: 6}.get(self.orientation, self.orientation))
        if codes.shape[0] != self.height or codes.shape[1] != self.width:
            self.height, self.width = codes.shape[:2]
        return codes

    def close(self) -> None:
        self._codes = None
        self._source.close()


def _pillow_codes(im: Any) -> Codes:
    mode = im.mode
    if mode in ("I;16", "I;16B", "I;16L", "I;16N", "I"):
        data = np.asarray(im)
        if mode == "I" and (data.min() < 0 or data.max() > 65535):
            raise FileError(text.INT32_RANGE)
        return np.ascontiguousarray(data.astype(np.uint16))[:, :, np.newaxis]
    im = eight_bit_mode(im)
    data = np.asarray(im)
    return np.ascontiguousarray(data if data.ndim == 3 else data[:, :, np.newaxis])


def _pypng_codes(handle: BinaryIO) -> Codes:
    import png  # type: ignore[import-untyped,unused-ignore]

    handle.seek(0)
    codes: Codes = pypng_codes(png.Reader(file=handle))
    return codes


# --------------------------------------------------------------------------
# Writers.


class BandWriter:
    """Takes the bands of one image, top to bottom, and writes them to an
    open binary file; finish() completes the file and checks that every row
    came."""

    def __init__(self, handle: BinaryIO, width: int, height: int, channels: int, bit_depth: int) -> None:
        if channels not in (1, 2, 3, 4) or bit_depth not in (8, 16):
            raise ValueError(f"{channels} channels of {bit_depth} bits")
        self.handle, self.width, self.height = handle, width, height
        self.channels, self.bit_depth = channels, bit_depth
        self.rows = 0

    def _check(self, band: Codes) -> Codes:
        dtype = np.uint16 if self.bit_depth == 16 else np.uint8
        if band.ndim == 2 and self.channels == 1:
            band = band[:, :, np.newaxis]
        if band.shape[1:] != (self.width, self.channels) or band.dtype != dtype:
            raise ValueError(f"a band of shape {band.shape} and type {band.dtype} for an image of "
                             f"{self.width} x {self.channels} {np.dtype(dtype)} samples")
        if self.rows + band.shape[0] > self.height:
            raise ValueError("more rows than the image has")
        self.rows += band.shape[0]
        return band

    def write(self, band: Codes) -> None:
        raise NotImplementedError

    def finish(self) -> None:
        raise NotImplementedError

    def write_all(self, bands: Iterable[Codes]) -> None:
        try:
            for band in bands:
                self.write(band)
            self.finish()
        finally:
            self.close()

    def close(self) -> None:
        """Frees what the writer holds (its threads), finished or not."""


def band_writer(handle: BinaryIO, fmt: str, width: int, height: int, channels: int, bit_depth: int,
                options: dict[str, Any] | None = None, threads: int = 1) -> BandWriter:
    """A writer of `fmt` ("PNG" or "TIFF"); `options` as encoders.save_options
    gives them (icc_profile, exif, dpi, text or pnginfo, compression);
    `threads` compress."""
    if fmt == "PNG":
        return PngBandWriter(handle, width, height, channels, bit_depth, options, threads=threads)
    if fmt == "TIFF":
        return TiffBandWriter(handle, width, height, channels, bit_depth, options, threads=threads)
    raise FileError(f"{fmt} is written whole, not in bands")


class BandImage(DeepColour):
    """An image that exists only as its bands, on its way to a PNG or TIFF
    file: writing.write_atomically writes it like any other image (into a
    temporary file that is moved into place, or removed when a band or the
    writing fails)."""

    def __init__(self, width: int, height: int, channels: int, bit_depth: int,
                 bands: Iterable[Codes], threads: int = 1) -> None:
        super().__init__(np.empty((0, 0, channels), np.uint16))
        self.width, self.height, self.channels, self.bit_depth = width, height, channels, bit_depth
        self.bands, self.threads = bands, threads

    def save(self, handle: BinaryIO, fmt: str, options: dict[str, Any]) -> None:
        band_writer(handle, fmt, self.width, self.height, self.channels, self.bit_depth, options,
                    self.threads).write_all(self.bands)


def _chunk(tag: bytes, body: bytes) -> bytes:
    return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body))


# IDAT chunks of at most this much compressed data.
_IDAT_BYTES = 1 << 18
# Filtered bytes per deflate block; blocks are compressed independently
# (each primed with the 32 KiB before it), so threads can share the work.
_BLOCK_BYTES = 1 << 21


def _deflate_block(data: bytes, primer: bytes, level: int, last: bool) -> bytes:
    squeeze = zlib.compressobj(level, zlib.DEFLATED, -15, 9, zdict=primer) if primer else \
        zlib.compressobj(level, zlib.DEFLATED, -15, 9)
    return squeeze.compress(data) + squeeze.flush(zlib.Z_FINISH if last else zlib.Z_SYNC_FLUSH)


class PngBandWriter(BandWriter):
    """PNG through zlib: each row filtered with Up (the row above
    subtracted, byte by byte; None for the first row), one zlib stream
    across all rows, made of deflate blocks of 2 MiB that `threads` threads
    compress (each block holds its own copy of the 32 KiB before it as its
    dictionary, so the stream is the same whatever the number of threads).
    The metadata chunks follow IHDR. At most threads + 1 blocks are held."""

    def __init__(self, handle: BinaryIO, width: int, height: int, channels: int, bit_depth: int,
                 options: dict[str, Any] | None = None, level: int = 3, threads: int = 1) -> None:
        super().__init__(handle, width, height, channels, bit_depth)
        colour_type = {1: 0, 2: 4, 3: 2, 4: 6}[channels]
        handle.write(PNG_SIGNATURE)
        handle.write(_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, bit_depth, colour_type,
                                                  0, 0, 0)))
        handle.write(_png_metadata(options or {}))
        self._level, self._threads = level, max(1, threads)
        self._pool: Any = None
        if self._threads > 1:
            from concurrent.futures import ThreadPoolExecutor

            self._pool = ThreadPoolExecutor(self._threads)
        self._queue: list[Any] = []           # compressed blocks (or their futures), in order
        self._raw = bytearray()                # filtered bytes not yet in a block
        self._primer = b""                     # the 32 KiB before them
        self._adler = 1
        self._pending = bytearray(b"\x78\x5e")  # the zlib header
        self._previous: Codes | None = None

    def write(self, band: Codes) -> None:
        band = self._check(band)
        if band.shape[0] == 0:
            return
        raw = band.astype(">u2" if self.bit_depth == 16 else np.uint8, copy=False)
        rows = np.ascontiguousarray(raw).view(np.uint8).reshape(band.shape[0], -1)
        filtered = np.empty((rows.shape[0], rows.shape[1] + 1), dtype=np.uint8)
        filtered[:, 0] = 2
        filtered[1:, 1:] = rows[1:] - rows[:-1]
        if self._previous is None:
            filtered[0, 0] = 0
            filtered[0, 1:] = rows[0]
        else:
            filtered[0, 1:] = rows[0] - self._previous
        self._previous = rows[-1].copy()
        data = filtered.tobytes()
        self._adler = zlib.adler32(data, self._adler)
        self._raw += data
        while len(self._raw) >= 2 * _BLOCK_BYTES:
            self._block(False)

    def _block(self, last: bool) -> None:
        size = len(self._raw) if last else _BLOCK_BYTES
        data = bytes(self._raw[:size])
        del self._raw[:size]
        primer = self._primer
        self._primer = (primer + data)[-32768:]
        if self._pool is None:
            self._queue.append(_deflate_block(data, primer, self._level, last))
        else:
            self._queue.append(self._pool.submit(_deflate_block, data, primer, self._level, last))
        while len(self._queue) > (self._threads if not last else 0):
            done = self._queue.pop(0)
            self._pending += done if isinstance(done, bytes) else done.result()
            self._flush(False)

    def _flush(self, last: bool) -> None:
        while len(self._pending) >= _IDAT_BYTES or (last and self._pending):
            piece = bytes(self._pending[:_IDAT_BYTES])
            del self._pending[:_IDAT_BYTES]
            self.handle.write(_chunk(b"IDAT", piece))

    def finish(self) -> None:
        try:
            if self.rows != self.height:
                raise ValueError(f"{self.rows} rows written of {self.height}")
            self._block(True)
            self._pending += struct.pack(">I", self._adler)
            self._flush(True)
            self.handle.write(_chunk(b"IEND", b""))
        finally:
            self.close()

    def close(self) -> None:
        if self._pool is not None:
            self._pool.shutdown(cancel_futures=True)
            self._pool = None


def _png_metadata(options: dict[str, Any]) -> bytes:
    """iCCP, pHYs, eXIf and text chunks, as the 16-bit PNG writer makes them."""
    extra = b""
    icc = options.get("icc_profile")
    if isinstance(icc, bytes):
        extra += _chunk(b"iCCP", b"ICC Profile\0\0" + zlib.compress(icc))
    dpi = options.get("dpi")
    if dpi:
        extra += _chunk(b"pHYs", struct.pack(">IIB", int(dpi[0] / 0.0254 + 0.5),
                                              int(dpi[1] / 0.0254 + 0.5), 1))
    exif = options.get("exif")
    if isinstance(exif, bytes):
        extra += _chunk(b"eXIf", exif[6:] if exif.startswith(b"Exif\x00\x00") else exif)
    text = dict(options.get("text") or {})
    info = options.get("pnginfo")
    for tag, body, *_ in getattr(info, "chunks", []):  # Pillow's PngInfo: chunks ready made
        extra += _chunk(tag, body)
    for key, value in text.items():
        try:
            extra += _chunk(b"tEXt", key.encode("latin-1") + b"\0" + value.encode("latin-1"))
        except UnicodeEncodeError:
            extra += _chunk(b"iTXt", key.encode("utf-8") + b"\0\0\0\0\0" + value.encode("utf-8"))
    return extra


class _Named(io.RawIOBase):
    """A file object with a name tifffile can use (an fdopen'ed file's name
    is its descriptor), writing through to the real one."""

    def __init__(self, handle: BinaryIO, name: str) -> None:
        super().__init__()
        self._handle, self.name = handle, name

    def writable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def readable(self) -> bool:
        return True

    def write(self, data: Any) -> int:
        return self._handle.write(data)

    def read(self, size: int = -1) -> bytes:
        return self._handle.read(size)

    def seek(self, offset: int, whence: int = 0) -> int:
        return self._handle.seek(offset, whence)

    def tell(self) -> int:
        return self._handle.tell()

    def flush(self) -> None:
        self._handle.flush()


def _strips(bands: Iterable[Codes], check: Any, strip_rows: int) -> Iterator[bytes]:
    """The bands regrouped into strips of `strip_rows` rows (the last may be
    shorter), holding at most one strip and one band."""
    held: list[Codes] = []
    count = 0
    for band in bands:
        band = check(band)
        held.append(band)
        count += band.shape[0]
        while count >= strip_rows:
            joined = np.concatenate(held) if len(held) > 1 else held[0]
            yield np.ascontiguousarray(joined[:strip_rows]).tobytes()
            rest = joined[strip_rows:]
            held, count = ([rest] if rest.shape[0] else []), rest.shape[0]
    if count:
        yield np.ascontiguousarray(np.concatenate(held) if len(held) > 1 else held[0]).tobytes()


def _encoded(strips: Iterator[bytes], encode: Any, threads: int) -> Iterator[bytes]:
    """The strips encoded in order, by `threads` threads (at most threads + 1
    strips held)."""
    if threads <= 1:
        for strip in strips:
            yield encode(strip)
        return
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(threads) as pool:
        queue: list[Any] = []
        try:
            for strip in strips:
                queue.append(pool.submit(encode, strip))
                if len(queue) > threads:
                    yield queue.pop(0).result()
            while queue:
                yield queue.pop(0).result()
        finally:
            for future in queue:
                future.cancel()


class TiffBandWriter(BandWriter):
    """TIFF through tifffile, in strips of `strip_rows` rows gathered from the
    bands (one strip held at a time), compressed as the tool compresses TIFF
    today. tifffile pulls the strips, so this writer takes all bands at once
    (write_all)."""

    def __init__(self, handle: BinaryIO, width: int, height: int, channels: int, bit_depth: int,
                 options: dict[str, Any] | None = None, strip_rows: int = 64, threads: int = 1) -> None:
        super().__init__(handle, width, height, channels, bit_depth)
        self.options, self.threads = options or {}, threads
        self.strip_rows = max(1, min(strip_rows, height))

    def write(self, band: Codes) -> None:
        raise TypeError("a TIFF is written from all its bands at once: use write_all")

    def finish(self) -> None:
        raise TypeError("a TIFF is written from all its bands at once: use write_all")

    def write_all(self, bands: Iterable[Codes]) -> None:
        import tifffile

        options = self.options
        compression = {"tiff_lzw": "lzw", "tiff_adobe_deflate": "zlib", "tiff_deflate": "zlib",
                       "packbits": "packbits"}.get(options.get("compression") or "", "raw")
        # tifffile takes encoded strips from an iterator (arrays it takes only
        # as whole pages): they are encoded here, with its own encoders.
        # LZW and PackBits it encodes only through imagecodecs; without it,
        # Deflate.
        tag = {"lzw": 5, "zlib": 8, "packbits": 32773, "raw": 1}[compression]
        try:
            encode = tifffile.TIFF.COMPRESSORS[tag] if tag != 1 else bytes
        except KeyError:
            tag, encode = 8, tifffile.TIFF.COMPRESSORS[8]
        extratags = tifffile_extratags(options)
        dpi = options.get("dpi")
        alpha = self.channels in (2, 4)
        # As today: 16-bit colour went through tifffile (which names itself
        # as the software), the rest through Pillow (which does not).
        software = None if self.bit_depth == 16 and self.channels >= 3 else False
        dtype = np.uint16 if self.bit_depth == 16 else np.uint8
        size = self.height * self.width * self.channels * (self.bit_depth // 8)
        named: Any = _Named(self.handle, "bands.tif")
        with tifffile.TiffWriter(named, bigtiff=size > 2**32 - 2**25) as tif:
            tif.write(_encoded(_strips(bands, self._check, self.strip_rows), encode, self.threads),
                      shape=(self.height, self.width) + ((self.channels,) if self.channels > 1 else ()),
                      dtype=dtype, photometric="rgb" if self.channels >= 3 else "minisblack",
                      planarconfig="contig" if self.channels > 1 else None,
                      extrasamples=(tifffile.EXTRASAMPLE.UNASSALPHA,) if alpha else None,
                      iccprofile=options.get("icc_profile"), metadata=None, compression=tag,
                      rowsperstrip=self.strip_rows, software=software,
                      resolution=tuple(dpi) if dpi else None,
                      resolutionunit=tifffile.RESUNIT.INCH if dpi else None, extratags=extratags)
        if self.rows != self.height:
            raise ValueError(f"{self.rows} rows written of {self.height}")
