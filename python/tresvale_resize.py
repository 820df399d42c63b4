"""tresvale-resize: resize image files and folders with tresvale.

Images are read with Pillow, turned into float32 in [0, 1], resized with
``tresvale.dpid_resize`` or ``tresvale.cubic_resize`` and written back in the
format and bit depth they came in. Pillow holds colour with 8 bits per sample
only, so 16-bit RGB and RGBA PNG and TIFF files are recognised from their
headers first and go through pypng and tifffile instead. Files are processed
in a thread pool; the resizers release the interpreter lock, so the threads
really run in parallel.
"""

from __future__ import annotations

import argparse
import io
import math
import os
import struct
import sys
import tempfile
import threading
import zlib
from concurrent.futures import ThreadPoolExecutor, as_completed
from dataclasses import dataclass
from pathlib import Path
from typing import BinaryIO, Callable, Iterator, Sequence

import numpy as np
import numpy.typing as npt

import tresvale

__all__ = ["main", "make_sample", "to_float", "from_float", "resize_image"]

F32 = npt.NDArray[np.float32]

EXTENSIONS = {
    ".png": "PNG",
    ".jpg": "JPEG",
    ".jpeg": "JPEG",
    ".tif": "TIFF",
    ".tiff": "TIFF",
}

DEFAULT_LAMBDA = 0.5
JPEG_QUALITY = 95

# mkstemp creates files readable by the owner only; results get the usual
# permissions instead. Read once, before any worker thread exists.
_UMASK = os.umask(0)
os.umask(_UMASK)


class FileError(Exception):
    """A problem with one input file; the batch carries on without it."""


# --------------------------------------------------------------------------
# Sample conversion, as MATLAB's im2single / im2uint8 / im2uint16 do it.


def to_float(values: npt.NDArray[np.integer], maximum: int) -> F32:
    """Integer samples to float32 in [0, 1]: one float32 division by the
    largest code value."""
    return values.astype(np.float32) / np.float32(maximum)


def from_float(values: F32, maximum: int) -> npt.NDArray[np.integer]:
    """float32 samples to integer codes: one float32 multiplication by the
    largest code value, then round half away from zero with saturation.

    The rounding is done on the exact float64 image of the float32 product,
    so a product just below k + 0.5 never rounds up through a float32 add.
    NaN becomes 0, like a MATLAB integer cast.
    """
    scaled = (values.astype(np.float32, copy=False) * np.float32(maximum)).astype(np.float64)
    scaled = np.nan_to_num(scaled, nan=0.0, posinf=float(maximum), neginf=0.0)
    np.clip(scaled, 0.0, float(maximum), out=scaled)
    codes = np.floor(scaled + 0.5)
    dtype = np.uint8 if maximum == 255 else np.uint16
    return codes.astype(dtype)


# --------------------------------------------------------------------------
# Resizing one float image, with premultiplied alpha.


def _resize_colour(method: str, image: F32, h: int, w: int, lam: float) -> F32:
    if method == "dpid":
        return tresvale.dpid_resize(image, h, w, lam)
    return tresvale.cubic_resize(image, h, w)


def resize_image(image: F32, alpha: F32 | None, method: str, h: int, w: int,
                 lam: float) -> tuple[F32, F32 | None]:
    """Resize colour (H x W or H x W x 3) and optional alpha (H x W).

    With alpha, colour is premultiplied before the resize and divided by the
    resized alpha afterwards, so a transparent pixel's colour cannot bleed
    into its neighbours. Where the resized alpha is 0 the colour is 0.
    Alpha goes through the same method as a one-channel image.
    """
    if alpha is None:
        return _resize_colour(method, image, h, w, lam), None
    weight = alpha if image.ndim == 2 else alpha[:, :, np.newaxis]
    premultiplied = (image * weight).astype(np.float32, copy=False)
    colour = _resize_colour(method, premultiplied, h, w, lam)
    new_alpha = _resize_colour(method, alpha, h, w, lam)
    out_weight = new_alpha if colour.ndim == 2 else new_alpha[:, :, np.newaxis]
    safe = np.where(out_weight > 0, out_weight, np.float32(1))
    colour = np.where(out_weight > 0, colour / safe, np.float32(0)).astype(np.float32)
    return colour, new_alpha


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
        data = np.asarray(im)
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
    data = np.asarray(im)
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
    fd, tmp_name = tempfile.mkstemp(dir=target.parent, prefix=f".{target.name}.", suffix=".part")
    tmp = Path(tmp_name)
    try:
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
# The batch.


@dataclass(frozen=True)
class Job:
    source: Path
    target: Path


@dataclass(frozen=True)
class Settings:
    method: str
    size: tuple[int, int] | None
    scale: float | None
    lam: float
    overwrite: bool


def target_size(settings: Settings, height: int, width: int) -> tuple[int, int]:
    if settings.size is not None:
        return settings.size
    assert settings.scale is not None
    return (max(1, math.floor(height * settings.scale + 0.5)),
            max(1, math.floor(width * settings.scale + 0.5)))


def process(job: Job, settings: Settings) -> None:
    fmt = EXTENSIONS.get(job.source.suffix.lower())
    if fmt is None:
        raise FileError("not a PNG, JPEG or TIFF file name")
    if job.target.exists() and not settings.overwrite:
        raise FileError(f"{job.target} exists (use --overwrite to replace it)")
    decoded = read_image(job.source)
    height, width = decoded.colour.shape[:2]
    h, w = target_size(settings, height, width)
    colour, alpha = resize_image(decoded.colour, decoded.alpha, settings.method, h, w, settings.lam)
    if decoded.colour.ndim == 2 and colour.ndim == 3:  # pragma: no cover - grey stays rank 2
        colour = colour[:, :, 0]
    write_atomically(encode_image(colour, alpha, decoded.maximum), job.target, fmt,
                     settings.overwrite, decoded.info)


def collect_jobs(inputs: Sequence[str], out_dir: Path,
                 report: Callable[[str, str], None]) -> list[Job]:
    """Files map to out_dir/name; a folder's images (found recursively) keep
    their path relative to the folder."""
    jobs: list[Job] = []
    for item in inputs:
        path = Path(item)
        if path.is_dir():
            for source in _walk(path, skip=out_dir):
                jobs.append(Job(source, out_dir / source.relative_to(path)))
        elif path.exists():
            jobs.append(Job(path, out_dir / path.name))
        else:
            report(item, "no such file or folder")
    seen: dict[Path, Path] = {}
    unique: list[Job] = []
    for job in jobs:
        key = job.target.resolve()
        if key in seen:
            report(str(job.source), f"would write the same output as {seen[key]}")
            continue
        seen[key] = job.source
        unique.append(job)
    return unique


def _walk(folder: Path, skip: Path) -> Iterator[Path]:
    # The output folder may sit inside an input folder; its earlier results
    # are not inputs.
    skip_real = os.path.realpath(skip)
    for root, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if os.path.realpath(os.path.join(root, d)) != skip_real)
        for name in sorted(files):
            if Path(name).suffix.lower() in EXTENSIONS and not name.startswith("."):
                yield Path(root) / name


def run_batch(jobs: list[Job], settings: Settings, workers: int, progress: bool,
              report: Callable[[str, str], None]) -> None:
    from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]

    with ThreadPoolExecutor(max_workers=workers) as pool, \
            tqdm(total=len(jobs), unit="file", disable=not progress) as bar:
        futures = {pool.submit(process, job, settings): job for job in jobs}
        for future in as_completed(futures):
            job = futures[future]
            try:
                future.result()
            except (KeyboardInterrupt, SystemExit):
                raise
            except BaseException as exc:  # also the module's internal failure
                report(str(job.source), _describe(exc))
            bar.update(1)


def _describe(exc: BaseException) -> str:
    if isinstance(exc, FileError):
        return str(exc)
    if isinstance(exc, MemoryError):
        return "not enough memory for this size"
    return f"{type(exc).__name__}: {exc}"


# --------------------------------------------------------------------------
# The demo: a synthetic detailed sample and a comparison sheet.


def make_sample(size: int = 512) -> F32:
    """A deterministic detailed RGB test image in [0, 1]: a zone plate, line
    gratings at several angles and pitches, text-like strokes, a noise
    texture and smooth colour ramps. Made from arithmetic alone."""
    n = size
    half = n // 2
    y, x = np.mgrid[0:n, 0:n].astype(np.float64)
    img = np.zeros((n, n, 3), dtype=np.float64)

    # Top left: zone plate, whose local frequency rises towards the corners.
    cy = cx = half / 2
    r2 = (y - cy) ** 2 + (x - cx) ** 2
    zone = 0.5 + 0.5 * np.cos(np.pi * r2 / (1.4 * half))
    q = (slice(0, half), slice(0, half))
    img[q] = zone[q][:, :, None]

    # Top right: one-pixel lines at four angles and pitches, on colour.
    q = (slice(0, half), slice(half, n))
    yy, xx = y[q], x[q] - half
    band = (yy // (half // 4)).astype(int)
    pitch = np.choose(band, [3.0, 4.0, 5.0, 7.0])
    angle = np.choose(band, [0.0, np.pi / 6, np.pi / 3, np.pi / 2])
    t = xx * np.cos(angle) + yy * np.sin(angle)
    lines = (np.mod(t, pitch) < 1.0).astype(np.float64)
    base = np.stack([0.85 - 0.4 * yy / half, 0.55 + 0.3 * xx / half, 0.3 + 0.5 * yy / half], -1)
    img[q] = base * (1.0 - 0.85 * lines[:, :, None])

    # Bottom left: text-like strokes, short dark segments in a grid of cells.
    q = (slice(half, n), slice(0, half))
    page = np.full((half, half), 0.95)
    rng = np.random.default_rng(20240601)
    cell = 12
    for top in range(4, half - cell, cell + 4):
        for left in range(4, half - cell, cell - 3):
            for _ in range(int(rng.integers(2, 4))):
                y0, x0 = rng.integers(0, cell, 2)
                y1, x1 = rng.integers(0, cell, 2)
                steps = int(max(abs(y1 - y0), abs(x1 - x0))) + 1
                ys = np.rint(np.linspace(y0, y1, steps)).astype(int) + top
                xs = np.rint(np.linspace(x0, x1, steps)).astype(int) + left
                page[ys, xs] = 0.08
    img[q] = page[:, :, None] * np.array([1.0, 0.97, 0.9])

    # Bottom right: noise texture over colour ramps, with bright specks.
    q = (slice(half, n), slice(half, n))
    noise = rng.random((half, half))
    yy, xx = (y[q] - half) / half, (x[q] - half) / half
    ramp = np.stack([xx, 1.0 - yy, 0.5 + 0.5 * np.sin(6.0 * np.pi * (xx + yy))], -1)
    tex = 0.6 * ramp + 0.4 * noise[:, :, None]
    specks = rng.random((half, half)) < 0.004
    tex[specks] = 1.0
    img[q] = tex
    return np.clip(img, 0.0, 1.0).astype(np.float32)


DEMO_FACTOR = 4
# Crops (top, left, side) in output pixels: text-like strokes, and the
# gratings where the line angle changes.
DEMO_CROPS = ((72, 6, 20), (26, 84, 20))


def demo_results(sample: F32) -> list[tuple[str, str, F32]]:
    h, w = sample.shape[0] // DEMO_FACTOR, sample.shape[1] // DEMO_FACTOR
    return [
        ("box (l = 0)", "box", tresvale.dpid_resize(sample, h, w, 0.0)),
        ("DPID l = 0.5", "dpid_0.5", tresvale.dpid_resize(sample, h, w, 0.5)),
        ("DPID l = 1", "dpid_1", tresvale.dpid_resize(sample, h, w, 1.0)),
        ("cubic_resize", "cubic", tresvale.cubic_resize(sample, h, w)),
    ]


def _enlarge(image: np.ndarray, k: int) -> np.ndarray:
    return np.repeat(np.repeat(image, k, 0), k, 1)


def comparison_sheet(sample: F32, results: Sequence[tuple[str, F32]],
                     zoom: int = 2, crop_zoom: int = 8,
                     crops: Sequence[tuple[int, int, int]] = DEMO_CROPS) -> "object":
    """One column per result: the whole result enlarged `zoom` times and each
    crop enlarged `crop_zoom` times, all nearest neighbour, crops outlined in
    red. The first column holds the same crops of the original."""
    from PIL import Image, ImageDraw, ImageFont

    factor = sample.shape[0] // results[0][1].shape[0]
    out_h, out_w = results[0][1].shape[:2]
    pad, label_h = 8, 16
    crop_px = max(side for _, _, side in crops) * crop_zoom
    col_w = max(out_w * zoom, crop_px)
    top_h = out_h * zoom
    sheet_h = pad + label_h + top_h + len(crops) * (pad + crop_px) + pad
    columns = 1 + len(results)
    canvas = Image.new("RGB", (pad + columns * (col_w + pad), sheet_h), (255, 255, 255))
    draw = ImageDraw.Draw(canvas)
    font = ImageFont.load_default()

    def paste(image: np.ndarray, x: int, y: int) -> None:
        canvas.paste(Image.fromarray(from_float(image.astype(np.float32), 255).astype(np.uint8)), (x, y))

    for k in range(columns):
        x0 = pad + k * (col_w + pad)
        label = "original (crops)" if k == 0 else results[k - 1][0]
        draw.text((x0, pad), label, fill=(0, 0, 0), font=font)
        y_top = pad + label_h
        if k > 0:
            image = results[k - 1][1]
            paste(_enlarge(image, zoom), x0, y_top)
            for top, left, side in crops:
                draw.rectangle([x0 + left * zoom - 1, y_top + top * zoom - 1,
                                x0 + (left + side) * zoom, y_top + (top + side) * zoom],
                               outline=(255, 0, 0))
        for n, (top, left, side) in enumerate(crops):
            y = y_top + top_h + pad + n * (pad + crop_px)
            if k == 0:
                piece = sample[top * factor:(top + side) * factor, left * factor:(left + side) * factor]
                paste(_enlarge(piece, max(1, crop_zoom // factor)), x0, y)
            else:
                piece = results[k - 1][1][top:top + side, left:left + side]
                paste(_enlarge(piece, crop_zoom), x0, y)
    return canvas


def run_demo(folder: Path, overwrite: bool) -> int:
    from PIL import Image

    sample = make_sample()
    results = demo_results(sample)
    outputs: list[tuple[str, object]] = [("sample.png", Image.fromarray(from_float(sample, 255).astype(np.uint8)))]
    for _, stem, image in results:
        outputs.append((f"sample_{stem}.png", Image.fromarray(from_float(image, 255).astype(np.uint8))))
    outputs.append(("comparison.png", comparison_sheet(sample, [(lbl, img) for lbl, _, img in results])))
    failures = 0
    for name, picture in outputs:
        try:
            write_atomically(picture, folder / name, "PNG", overwrite)
        except FileError as exc:
            failures += 1
            print(f"tresvale-resize: {folder / name}: {exc}", file=sys.stderr)
    if not failures:
        print(f"wrote {folder / 'comparison.png'} and the images it compares")
    return 1 if failures else 0


# --------------------------------------------------------------------------
# Command line.


def _parse_size(text: str) -> tuple[int, int]:
    parts = text.lower().split("x")
    if len(parts) != 2 or not all(p.strip().isdigit() for p in parts):
        raise argparse.ArgumentTypeError(f"expected HEIGHTxWIDTH, e.g. 480x640, not {text!r}")
    h, w = int(parts[0]), int(parts[1])
    if h < 1 or w < 1:
        raise argparse.ArgumentTypeError("height and width must be at least 1")
    return h, w


def _parse_scale(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError("the scale must be a positive number")
    return value


def _parse_lambda(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError("lambda must be finite")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tresvale-resize",
        description="Resize PNG, JPEG and TIFF images (8-bit; 16-bit grey, RGB and RGBA "
                    "in PNG and TIFF) with "
                    "detail-preserving downscaling (DPID) or MATLAB-style bicubic resampling.")
    parser.add_argument("inputs", nargs="*", metavar="PATH",
                        help="image files, or folders searched recursively")
    parser.add_argument("--method", choices=("dpid", "cubic"), default="dpid",
                        help="dpid (default): detail-preserving, for shrinking; "
                             "cubic: MATLAB imresize bicubic, for shrinking or enlarging")
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--size", type=_parse_size, metavar="HxW",
                       help="output height and width in pixels, e.g. 480x640")
    group.add_argument("--scale", type=_parse_scale, metavar="F",
                       help="scale both sides by F (0.25 = a quarter); sides are rounded, at least 1")
    parser.add_argument("--lambda", dest="lam", type=_parse_lambda, default=DEFAULT_LAMBDA,
                        metavar="L",
                        help="DPID detail exponent: 0 is a plain box average, larger values "
                             f"keep more fine detail (default {DEFAULT_LAMBDA}; 1 is strong)")
    parser.add_argument("--out", type=Path, metavar="DIR", help="folder for the results")
    parser.add_argument("--overwrite", action="store_true", help="replace existing output files")
    parser.add_argument("--jobs", type=int, default=0, metavar="N",
                        help="worker threads (default: the number of CPUs)")
    parser.add_argument("--no-progress", action="store_true", help="do not show a progress bar")
    parser.add_argument("--demo", type=Path, metavar="DIR",
                        help="write a comparison sheet of both methods on a built-in sample into DIR")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.demo is not None:
        if args.inputs:
            parser.error("--demo takes no input paths")
        return run_demo(args.demo, args.overwrite)
    if not args.inputs:
        parser.error("give at least one image file or folder (or --demo DIR)")
    if args.out is None:
        parser.error("--out DIR is required")
    if args.size is None and args.scale is None:
        parser.error("give --size HxW or --scale F")
    if args.jobs < 0:
        parser.error("--jobs must be 0 (automatic) or more")

    lock = threading.Lock()
    failures = 0

    def report(path: str, message: str) -> None:
        nonlocal failures
        from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]
        with lock:
            failures += 1
            tqdm.write(f"tresvale-resize: {path}: {message}", file=sys.stderr)

    settings = Settings(args.method, args.size, args.scale, args.lam, args.overwrite)
    jobs = collect_jobs(args.inputs, args.out, report)
    workers = args.jobs or os.cpu_count() or 1
    progress = not args.no_progress and sys.stderr.isatty()
    run_batch(jobs, settings, workers, progress, report)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
