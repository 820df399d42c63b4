#!/usr/bin/env python3
"""Time and peak memory of reading and writing images in bands, against the
whole-image paths of the tool.

    python3 bench/bench_streams.py png  [--size 16000] [--smooth] [--bands-only] [--keep]
    python3 bench/bench_streams.py tiff [--size 30000] [--keep]   tiled 8-bit RGB TIFF
    python3 bench/bench_streams.py write [--size 4000]            PNG/TIFF writers

Every measurement runs in a fresh child process: the figures are its wall
time and its peak resident memory (VmHWM). Test files are made in
--dir (default: a temporary folder) and deleted afterwards unless --keep.
"""

from __future__ import annotations

import argparse
import io
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

BAND = 256


def high_water_kib() -> int:
    """This process's peak resident memory (VmHWM: unlike ru_maxrss, not
    carried over from the parent across exec)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


NOISE = 2  # amplitude of the noise, in 1/4096 of the range (--smooth: none)


def texture(r0: int, r1: int, width: int, top: int, seed: int) -> np.ndarray:
    """Rows r0..r1 of a smooth RGB gradient with a little noise."""
    rng = np.random.default_rng(seed + r0)
    y = np.arange(r0, r1, dtype=np.float32)[:, None, None]
    x = np.arange(width, dtype=np.float32)[None, :, None]
    phase = np.array([0.0, 1.0, 2.0], np.float32)
    base = 0.5 + 0.25 * np.sin(x / 900 + phase) + 0.2 * np.cos(y / 700 + 2 * phase)
    noise = rng.integers(-NOISE, NOISE + 1, (r1 - r0, width, 3)).astype(np.float32) * (top / 4096)
    return np.clip(base * top + noise, 0, top).astype(np.uint16 if top > 255 else np.uint8)


# ---- children: one measurement each ---------------------------------------------------

def child(kind: str, path: str) -> dict[str, float]:
    from tresvale_resize import bandio, decoders, encoders, formats, writing

    start = time.perf_counter()
    checksum = 0
    if kind.startswith("bands"):
        threads = int(kind[5:] or 1)
        with bandio.open_bands(Path(path), 10**10, threads=threads) as reader:
            for _, band in reader.bands(BAND):
                checksum += int(band[-1, -1, 0])
    elif kind == "whole-tool":
        decoded = decoders.read_image(Path(path), 10**10, rotate=False)
        checksum = int(decoded.colour[-1, -1, 0] * 1000)
    elif kind == "whole-tifffile":
        import tifffile

        checksum = int(tifffile.imread(path)[-1, -1, 0])
    elif kind == "whole-pypng":
        import png

        width, height, rows, meta = png.Reader(filename=path).read()
        codes = np.empty((height, width * meta["planes"]), np.uint16)
        for i, row in enumerate(rows):
            codes[i] = row
        checksum = int(codes[-1, -1])
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "peak_mib": high_water_kib() / 1024,
            "checksum": checksum}


def measure(kind: str, path: Path) -> dict[str, float]:
    out = subprocess.run([sys.executable, __file__, "--child", kind, str(path)], capture_output=True,
                         text=True, check=True)
    return json.loads(out.stdout)


def show(name: str, m: dict[str, float]) -> None:
    print(f"  {name:<28} {m['seconds']:8.2f} s  {m['peak_mib']:8.0f} MiB peak")


# ---- the cases -------------------------------------------------------------------------

def make_png(path: Path, size: int) -> float:
    from tresvale_resize import bandio

    start = time.perf_counter()
    with open(path, "wb") as handle:
        writer = bandio.PngBandWriter(handle, size, size, 3, 16, threads=4)
        for r0 in range(0, size, BAND):
            writer.write(texture(r0, min(r0 + BAND, size), size, 65535, 1))
        writer.finish()
    return time.perf_counter() - start


def make_tiff(path: Path, size: int, tile: int = 512) -> float:
    import tifffile

    def tiles():
        for r0 in range(0, size, tile):
            rows = texture(r0, min(r0 + tile, size), size, 255, 2)
            if rows.shape[0] < tile:
                rows = np.concatenate([rows, np.zeros((tile - rows.shape[0], size, 3), np.uint8)])
            for c0 in range(0, size, tile):
                piece = rows[:, c0:c0 + tile]
                if piece.shape[1] < tile:
                    piece = np.pad(piece, ((0, 0), (0, tile - piece.shape[1]), (0, 0)))
                yield np.ascontiguousarray(piece)

    start = time.perf_counter()
    tifffile.imwrite(path, tiles(), shape=(size, size, 3), dtype=np.uint8, photometric="rgb",
                     tile=(tile, tile), compression="zlib", bigtiff=True, metadata=None)
    return time.perf_counter() - start


def bench_png(folder: Path, size: int, keep: bool, bands_only: bool) -> None:
    path = folder / f"gradient16_{size}{'_smooth' if NOISE == 0 else ''}.png"
    if not path.exists():
        print(f"writing a {size} x {size} 16-bit RGB PNG in bands: {make_png(path, size):.1f} s, "
              f"{path.stat().st_size / 2**20:.0f} MiB")
    print(f"reading all rows of {path.name}:")
    a = measure("bands", path)
    show("bands (native, 256 rows)", a)
    if bands_only:
        if not keep:
            path.unlink()
        return
    b = measure("whole-pypng", path)
    show("whole, pypng (codes)", b)
    c = measure("whole-tool", path)
    show("whole, tool (read_image)", c)
    print(f"  ratio pypng / bands: time {b['seconds'] / a['seconds']:.1f}x, "
          f"memory {b['peak_mib'] / a['peak_mib']:.1f}x; tool / bands: time "
          f"{c['seconds'] / a['seconds']:.1f}x, memory {c['peak_mib'] / a['peak_mib']:.1f}x")
    if not keep:
        path.unlink()


def bench_tiff(folder: Path, size: int, keep: bool) -> None:
    path = folder / f"tiled_{size}.tif"
    if not path.exists():
        print(f"writing a {size} x {size} tiled RGB TIFF from an iterator of tiles: "
              f"{make_tiff(path, size):.1f} s, {path.stat().st_size / 2**20:.0f} MiB")
    print(f"reading all rows of {path.name}:")
    a = measure("bands", path)
    show("bands (256 rows), 1 thread", a)
    a4 = measure("bands4", path)
    show("bands (256 rows), 4 threads", a4)
    b = measure("whole-tifffile", path)
    show("whole, tifffile.imread", b)
    for name, m in (("1 thread", a), ("4 threads", a4)):
        print(f"  ratio whole / bands, {name}: time {b['seconds'] / m['seconds']:.2f}x, "
              f"memory {b['peak_mib'] / m['peak_mib']:.1f}x")
    if not keep:
        path.unlink()


def bench_write(size: int) -> None:
    """Writers on one image held in memory, into memory."""
    from PIL import Image
    import png
    from tresvale_resize import bandio, decoders, encoders, formats, writing

    for depth in (8, 16):
        top = 255 if depth == 8 else 65535
        image = np.concatenate([texture(r, min(r + BAND, size), size, top, 3) for r in range(0, size, BAND)])
        print(f"writing {size} x {size} RGB, {depth} bits:")
        rows = []
        for threads in (1, 4):
            buffer = io.BytesIO()
            start = time.perf_counter()
            bandio.band_writer(buffer, "PNG", size, size, 3, depth, threads=threads).write_all(
                image[r:r + BAND] for r in range(0, size, BAND))
            rows.append((f"PNG, bands, {threads} thread(s)", time.perf_counter() - start,
                         len(buffer.getvalue())))
        buffer = io.BytesIO()
        start = time.perf_counter()
        if depth == 8:
            Image.fromarray(image).save(buffer, format="PNG")
            rows.append(("PNG, Pillow (today)", time.perf_counter() - start, len(buffer.getvalue())))
        else:
            encoders.DeepColour(image).save(buffer, "PNG", {})
            rows.append(("PNG, pypng (today)", time.perf_counter() - start, len(buffer.getvalue())))
        buffer = io.BytesIO()
        start = time.perf_counter()
        png.Writer(size, size, greyscale=False, bitdepth=depth).write_packed(
            buffer, (image[i].astype(">u2" if depth == 16 else np.uint8).tobytes() for i in range(size)))
        rows.append(("PNG, pypng rows", time.perf_counter() - start, len(buffer.getvalue())))
        options = {"compression": "tiff_adobe_deflate"}
        for threads in (1, 4):
            buffer = io.BytesIO()
            start = time.perf_counter()
            bandio.band_writer(buffer, "TIFF", size, size, 3, depth, options, threads=threads).write_all(
                image[r:r + BAND] for r in range(0, size, BAND))
            rows.append((f"TIFF deflate, bands, {threads} thr.", time.perf_counter() - start,
                         len(buffer.getvalue())))
        buffer = io.BytesIO()
        start = time.perf_counter()
        if depth == 8:
            Image.fromarray(image).save(buffer, format="TIFF", compression="tiff_adobe_deflate")
            rows.append(("TIFF deflate, Pillow (today)", time.perf_counter() - start, len(buffer.getvalue())))
        else:
            encoders.DeepColour(image).save(buffer, "TIFF", options)
            rows.append(("TIFF deflate, tifffile (today)", time.perf_counter() - start,
                         len(buffer.getvalue())))
        for name, seconds, size_bytes in rows:
            print(f"  {name:<30} {seconds:7.2f} s  {size_bytes / 2**20:8.1f} MiB")


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(child(sys.argv[2], sys.argv[3])))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("case", choices=("png", "tiff", "write"))
    parser.add_argument("--size", type=int)
    parser.add_argument("--dir", type=Path)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--smooth", action="store_true", help="no noise: a file that compresses well")
    parser.add_argument("--bands-only", action="store_true", help="png: only the band reader")
    args = parser.parse_args()
    if args.smooth:
        global NOISE
        NOISE = 0
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        folder = args.dir if args.keep and args.dir else Path(tmp)
        if args.case == "png":
            bench_png(folder, args.size or 16000, args.keep, args.bands_only)
        elif args.case == "tiff":
            bench_tiff(folder, args.size or 30000, args.keep)
        else:
            bench_write(args.size or 4000)


if __name__ == "__main__":
    main()
