"""tresvale-resize against the tools it replaces, on a folder of photographs.

Builds (once, cached in --data) 50 photo-like 3000 x 4000 JPEGs and 30 of
6000 x 8000: mosaics of the photographs that scikit-image ships, each tile
scaled, mirrored at random and tinted, with mild sensor-like noise, saved at
quality 90. Then times, as whole processes, side by side in each round:

- tresvale-resize --scale 0.25: dpid l = 0.5, dpid l = 0, cubic, and cubic
  with --draft (when the tool has that option);
- a Pillow LANCZOS thread loop, an OpenCV INTER_AREA thread loop and a
  pyvips ``thumbnail`` thread loop (one thread per CPU each, JPEG quality 95).

Reported: the median wall time of each command, its ratio to the Pillow loop
(median of the per-round ratios, so machine noise that hits a whole round
cancels), and the peak memory of the command summed over all its processes
(PSS, so pages that forked workers share are counted once), as a ratio to the
Pillow loop's. The large files get one line per command, fewer rounds.

Before timing, the tool's outputs for a few files are checked against the
literal NumPy form of the conversion (codes / 255 in float32, the resize,
x * 255 rounded half away from zero and saturated): same pixels.

With --real-only: the photographs of Debian's wallpaper packages (30 or
more; apt-get install libvips-tools mate-backgrounds plasma-workspace-wallpapers
lomiri-wallpapers-20.04) to an 800-px box at JPEG quality 85, whole
processes on cores 0-3: ``--jobs 4`` (default, --method cubic, --draft)
against ``xargs -P 4 -n 1 vipsthumbnail``, interleaved rounds, medians of
wall time and of the process tree's peak PSS, as ratios to vipsthumbnail;
then a 30000 x 30000 tiled RGB TIFF to a 2048-px box (the tool, the file
spread over 4 local Dask workers, vipsthumbnail) and a 16-bit 16000 x 16000
PNG to an 800-px box.

Usage: python bench/bench_cli.py [--data DIR] [--rounds 3] [--large-rounds 1]
       [--skip-large] [--jobs N]
       python bench/bench_cli.py --real-only [--skip-real] [--skip-gigapixel]
       [--skip-deep-png] [--rounds 3] [--data DIR]
Needs the bench extra: pip install ".[bench]".
"""

from __future__ import annotations

import argparse
import io
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np

PHOTOS = ["astronaut.png", "chelsea.png", "coffee.png", "hubble_deep_field.jpg", "ihc.png",
          "motorcycle_left.png", "retina.jpg", "rocket.jpg"]


# ---------------------------------------------------------------- data


def _photos() -> list[np.ndarray]:
    import skimage
    from PIL import Image

    folder = Path(skimage.__file__).parent / "data"
    return [np.asarray(Image.open(folder / name).convert("RGB")) for name in PHOTOS]


def _make_photo(args: tuple[int, int, int, str]) -> None:
    from PIL import Image

    seed, height, width, path = args
    rng = np.random.default_rng(seed)
    photos = _photos()
    canvas = np.empty((height, width, 3), np.uint8)
    y = 0
    while y < height:
        tile_h = int(rng.integers(height // 4, height // 2))
        x = 0
        while x < width:
            tile_w = int(rng.integers(width // 4, width // 2))
            photo = photos[int(rng.integers(len(photos)))]
            tile = np.asarray(Image.fromarray(photo).resize((tile_w, tile_h), Image.BICUBIC))
            if rng.random() < 0.5:
                tile = tile[:, ::-1]
            h, w = min(tile_h, height - y), min(tile_w, width - x)
            gain = rng.uniform(0.8, 1.2, 3).astype(np.float32)
            canvas[y:y + h, x:x + w] = np.clip(tile[:h, :w] * gain, 0, 255)
            x += tile_w
        y += tile_h
    for top in range(0, height, 512):  # noise in strips: little memory
        strip = canvas[top:top + 512]
        noise = rng.standard_normal(strip.shape[:2] + (1,), dtype=np.float32) * np.float32(2.0)
        strip[...] = np.clip(strip + noise, 0, 255)
    Image.fromarray(canvas).save(path, quality=90)


def make_folder(folder: Path, count: int, height: int, width: int, processes: int) -> Path:
    stamp = folder / ".complete"
    if stamp.exists():
        return folder
    folder.mkdir(parents=True, exist_ok=True)
    work = [(i, height, width, str(folder / f"photo{i:03d}.jpg")) for i in range(count)]
    print(f"making {count} photos of {height} x {width} in {folder} ...", flush=True)
    with ProcessPoolExecutor(processes) as pool:
        list(pool.map(_make_photo, work))
    stamp.write_text("ok\n")
    return folder


# ---------------------------------------------------------------- peers

PEER_LOOPS = {
    "Pillow LANCZOS": """
        from PIL import Image
        def one(src, dst):
            with Image.open(src) as im:
                im.resize((round(im.width * SCALE), round(im.height * SCALE)),
                          Image.LANCZOS).save(dst, quality=95)
    """,
    "OpenCV INTER_AREA": """
        import cv2
        cv2.setNumThreads(1)
        def one(src, dst):
            im = cv2.imread(src, cv2.IMREAD_COLOR)
            h, w = im.shape[:2]
            out = cv2.resize(im, (round(w * SCALE), round(h * SCALE)), interpolation=cv2.INTER_AREA)
            cv2.imwrite(dst, out, [cv2.IMWRITE_JPEG_QUALITY, 95])
    """,
    "vips thumbnail": """
        import pyvips
        pyvips.concurrency_set(1)
        pyvips.cache_set_max(0)
        def one(src, dst):
            header = pyvips.Image.new_from_file(src)
            w, h = round(header.width * SCALE), round(header.height * SCALE)
            pyvips.Image.thumbnail(src, w, height=h, size="force").write_to_file(dst + "[Q=95]")
    """,
}

LOOP_MAIN = """
    import os, sys
    from concurrent.futures import ThreadPoolExecutor
    SCALE = float(sys.argv[3])
    {body}
    src, dst = sys.argv[1], sys.argv[2]
    os.makedirs(dst, exist_ok=True)
    names = sorted(n for n in os.listdir(src) if n.endswith(".jpg"))
    with ThreadPoolExecutor(int(sys.argv[4])) as pool:
        list(pool.map(lambda n: one(os.path.join(src, n), os.path.join(dst, n)), names))
"""


def peer_script(folder: Path, name: str) -> Path:
    body = textwrap.dedent(PEER_LOOPS[name]).strip().replace("\n", "\n    ")
    path = folder / (name.split()[0].lower() + "_loop.py")
    path.write_text(textwrap.dedent(LOOP_MAIN.format(body=body)))
    return path


# ---------------------------------------------------------------- measuring


def _children() -> dict[int, list[int]]:
    tree: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as handle:
                stat = handle.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        tree.setdefault(ppid, []).append(int(entry))
    return tree


def _pss(pid: int) -> int:
    try:
        with open(f"/proc/{pid}/smaps_rollup") as handle:
            for line in handle:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def run_measured(argv: list[str], env: dict[str, str] | None = None) -> tuple[float, int]:
    """Wall time (s) and peak summed PSS (bytes) of a command and all of its
    descendants (the tool's workers are in their own sessions, so the
    process tree is walked, not a process group)."""
    peak = 0
    done = threading.Event()
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def sample() -> None:
        nonlocal peak
        while not done.is_set():
            tree = _children()
            pids, todo = [], [proc.pid]
            while todo:
                pid = todo.pop()
                pids.append(pid)
                todo += tree.get(pid, [])
            peak = max(peak, sum(_pss(pid) for pid in pids))
            done.wait(0.02)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    _, err = proc.communicate()
    wall = time.perf_counter() - start
    done.set()
    sampler.join()
    if proc.returncode != 0:
        raise RuntimeError(f"{argv} failed ({proc.returncode}): {err.decode()[-2000:]}")
    return wall, peak


def tool_argv(extra: list[str], src: Path, dst: Path, jobs: int | None) -> list[str]:
    script = Path(sys.executable).with_name("tresvale-resize")
    argv = [str(script)] if script.exists() else [sys.executable, "-m", "tresvale_resize"]
    argv += [str(src), "--scale", "0.25", "--out", str(dst), "--no-progress", "--overwrite", *extra]
    if jobs:
        argv += ["--jobs", str(jobs)]
    return argv


def has_option(option: str) -> bool:
    argv = tool_argv([], Path("."), Path("."), None)
    help_argv = argv[:argv.index(".")] + ["--help"]
    return option in subprocess.run(help_argv, capture_output=True, text=True).stdout


# ---------------------------------------------------------------- checking


def literal_codes(path: Path, method: str, lam: float) -> np.ndarray:
    """Today's conversion, written out: codes / 255 in float32, the resize,
    then x * 255 in float32 rounded half away from zero and saturated."""
    from PIL import Image

    import tresvale

    with Image.open(path) as im:
        codes = np.asarray(im)
    x = codes.astype(np.float32) / np.float32(255)
    h, w = (int(np.floor(s * 0.25 + 0.5)) for s in x.shape[:2])
    y = tresvale.dpid_resize(x, h, w, lam) if method == "dpid" else tresvale.cubic_resize(x, h, w)
    p = (y * np.float32(255)).astype(np.float64)
    p[np.isnan(p)] = 0.0
    return np.clip(np.floor(np.clip(p, 0.0, 255.0) + 0.5), 0, 255).astype(np.uint8)


def check_outputs(src: Path, work: Path, count: int = 3) -> None:
    from PIL import Image

    names = sorted(p.name for p in src.glob("*.jpg"))[:count]
    subset = work / "check_in"
    subset.mkdir(exist_ok=True)
    for name in names:
        shutil.copy(src / name, subset / name)
    for label, extra, method, lam in [("dpid l = 0.5", [], "dpid", 0.5),
                                      ("dpid l = 0", ["--lambda", "0"], "dpid", 0.0),
                                      ("cubic", ["--method", "cubic"], "cubic", 0.0)]:
        out = work / "check_out"
        subprocess.run(tool_argv(extra, subset, out, None), check=True)
        for name in names:
            want = io.BytesIO()
            Image.fromarray(literal_codes(subset / name, method, lam)).save(want, "JPEG", quality=95)
            if (out / name).read_bytes() != want.getvalue():
                raise SystemExit(f"{label}: {name} differs from the literal conversion")
        shutil.rmtree(out)
    print(f"outputs of {len(names)} files, dpid l = 0.5, dpid l = 0 and cubic: identical to the "
          "literal conversion", flush=True)


# ---------------------------------------------------------------- real photographs

WALLPAPERS = ["/usr/share/backgrounds", "/usr/share/wallpapers"]
REAL_BOX = 800
REAL_QUALITY = 85
CORES = "0-3"


def real_photos(folder: Path, least: int = 30) -> list[Path] | None:
    """The JPEG and PNG photographs of Debian's wallpaper packages
    (mate-backgrounds, plasma-workspace-wallpapers, lomiri-wallpapers-20.04),
    linked into `folder` under unique names; None when fewer than `least`."""
    from PIL import Image

    found: list[Path] = []
    for root in WALLPAPERS:
        for path in sorted(Path(root).rglob("*")):
            if path.suffix.lower() not in (".jpg", ".jpeg", ".png") or path.is_symlink():
                continue
            try:
                with Image.open(path) as im:
                    if im.mode in ("RGB", "L") and min(im.size) >= 1000:
                        found.append(path)
            except Exception:
                continue
    if len(found) < least:
        return None
    folder.mkdir(parents=True, exist_ok=True)
    links = []
    for i, path in enumerate(found):
        link = folder / f"{i:03d}_{path.name}"
        if not link.exists():
            link.symlink_to(path)
        links.append(link)
    return links


def vips_argv(files: list[Path], out: Path) -> list[str]:
    script = (f'printf "%s\\0" "$@" | xargs -0 -P 4 -n 1 vipsthumbnail --size {REAL_BOX} '
              f'-o "{out}/%s.jpg[Q={REAL_QUALITY}]"')
    return ["taskset", "-c", CORES, "sh", "-c", script, "sh", *map(str, files)]


def real_tool_argv(extra: list[str], files: list[Path], out: Path) -> list[str]:
    argv = tool_argv([], Path("."), out, None)
    at = argv.index(".")
    return (["taskset", "-c", CORES] + argv[:at] + [str(f) for f in files]
            + ["--size", str(REAL_BOX), "--quality", str(REAL_QUALITY), "--format", "jpeg",
               "--out", str(out), "--no-progress", "--overwrite", "--jobs", "4", *extra])


def measure_real(work: Path, data: Path, rounds: int) -> None:
    """The tool against xargs -P 4 vipsthumbnail on real photographs, 4 cores."""
    if shutil.which("vipsthumbnail") is None or shutil.which("taskset") is None:
        print("(real photographs left out: vipsthumbnail or taskset not found; "
              "apt-get install libvips-tools)")
        return
    files = real_photos(data / "real")
    if files is None:
        print("(real photographs left out: fewer than 30 found; apt-get install mate-backgrounds "
              "plasma-workspace-wallpapers lomiri-wallpapers-20.04)")
        return
    variants = {"tresvale-resize (dpid)": [], "tresvale-resize --method cubic": ["--method", "cubic"],
                "tresvale-resize --draft": ["--draft"]}
    results: dict[str, list[tuple[float, int]]] = {name: [] for name in [*variants, "vipsthumbnail"]}
    print(f"{len(files)} real photographs -> {REAL_BOX}-px box, JPEG quality {REAL_QUALITY}, "
          f"cores {CORES}, {rounds} interleaved rounds:", flush=True)
    for r in range(rounds):
        for name in results:
            out = work / "real_out"
            out.mkdir(exist_ok=True)
            argv = vips_argv(files, out) if name == "vipsthumbnail" else real_tool_argv(
                variants[name], files, out)
            results[name].append(run_measured(argv))
            shutil.rmtree(out, ignore_errors=True)
        print(f"  round {r + 1} of {rounds} done", flush=True)
    table(results, "vipsthumbnail")


def measure_gigapixel(work: Path, data: Path, deep_png: bool = True) -> None:
    """A 30000 x 30000 tiled RGB TIFF to a 2048-px box, and a 16-bit
    16000 x 16000 PNG to an 800-px box: the tool against vipsthumbnail."""
    import tifffile

    if shutil.which("vipsthumbnail") is None:
        return
    tiff = data / "giga_30000.tif"
    if not tiff.exists():
        print(f"making {tiff} (30000 x 30000 RGB, 512-px tiles) ...", flush=True)
        rng = np.random.default_rng(7)
        base = rng.integers(0, 256, (512, 512, 3), dtype=np.uint8)

        def tiles():
            for ty in range(59):
                for tx in range(59):
                    yield np.roll(base, (ty * 37 + tx * 11) % 512, axis=1)

        tifffile.imwrite(tiff, tiles(), shape=(30000, 30000, 3), dtype=np.uint8, tile=(512, 512),
                         photometric="rgb", compression="zlib", compressionargs={"level": 1})
    png = data / "deep_16000.png"
    if not png.exists():
        print(f"making {png} (16000 x 16000 16-bit RGB) ...", flush=True)
        import zlib

        def chunk(tag: bytes, body: bytes) -> bytes:
            import struct

            return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body))

        import struct

        row = (np.arange(16000 * 3, dtype=np.uint32) * 7 % 65536).astype(">u2").tobytes()
        packer = zlib.compressobj(9)
        body = b"".join(packer.compress(b"\0" + row) for _ in range(16000)) + packer.flush()
        png.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16000, 16000, 16, 2, 0, 0, 0))
                        + chunk(b"IDAT", body) + chunk(b"IEND", b""))
    for source, box in [(tiff, 2048), (png, 800)][:2 if deep_png else 1]:
        out = work / "giga_out"
        out.mkdir(exist_ok=True)
        tool = tool_argv([], Path("."), out, None)
        at = tool.index(".")
        runs = {
            # One file and --jobs 4: its bands take the 4 cores; --jobs 1 for comparison.
            **{name: tool[:at] + [str(source), "--size", str(box), "--out", str(out),
                                  "--format", "jpeg", "--quality", str(REAL_QUALITY),
                                  "--no-progress", "--overwrite", "--jobs", jobs,
                                  "--max-pixels", str(10**9)]
               for name, jobs in [("tresvale-resize", "4"), ("tresvale-resize --jobs 1", "1")]},
            "vipsthumbnail": ["vipsthumbnail", str(source), "--size", str(box),
                              "-o", f"{out}/%s.jpg[Q={REAL_QUALITY}]"],
            # The same file spread over a LocalCluster of 4 one-thread workers
            # of 1 GB each: pieces of rows, each worker reading its own tiles.
            "4 Dask workers": [sys.executable, "-c", textwrap.dedent(f"""
                import logging
                from pathlib import Path
                import distributed
                from tresvale_resize.options import make_settings
                from tresvale_resize.pipeline import Job
                from tresvale_resize.spread import resize_across
                settings = make_settings(size={box}, format="jpeg", quality={REAL_QUALITY},
                                         max_pixels=10**9)
                with distributed.LocalCluster(n_workers=4, threads_per_worker=1,
                                              memory_limit="1GiB", host="127.0.0.1",
                                              dashboard_address=None,
                                              silence_logs=logging.ERROR) as cluster, \\
                        distributed.Client(cluster) as client:
                    resize_across(client, Job(Path({str(source)!r}), Path({str(out)!r}) / "spread.jpg"),
                                  settings)
            """)]}
        measured = {}
        for name, argv in runs.items():
            try:
                measured[name] = run_measured(["taskset", "-c", CORES] + argv)
            except RuntimeError as exc:
                print(f"  {source.name}: {name} failed: {str(exc)[-300:]}")
            shutil.rmtree(out, ignore_errors=True)
            out.mkdir(exist_ok=True)
        for name, (wall, peak) in measured.items():
            print(f"  {source.name} -> {box}-px box: {name:16s} {wall:7.1f} s {peak / 2**30:6.2f} GB")
        for name in ("tresvale-resize", "tresvale-resize --jobs 1"):
            if name in measured and "vipsthumbnail" in measured:
                (tw, tp), (vw, vp) = measured[name], measured["vipsthumbnail"]
                print(f"  {name} / vipsthumbnail: wall {tw / vw:.2f}, peak {tp / vp:.2f}",
                      flush=True)
        if "4 Dask workers" in measured and "vipsthumbnail" in measured:
            (tw, tp), (vw, vp) = measured["4 Dask workers"], measured["vipsthumbnail"]
            print(f"  4 Dask workers / vipsthumbnail: wall {tw / vw:.2f}, peak {tp / vp:.2f}",
                  flush=True)


# ---------------------------------------------------------------- main


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=Path, default=Path(tempfile.gettempdir()) / "tresvale-bench-photos")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--large-rounds", type=int, default=1)
    parser.add_argument("--skip-large", action="store_true")
    parser.add_argument("--jobs", type=int, default=None, help="--jobs for the tool (default: its own)")
    parser.add_argument("--real-only", action="store_true",
                        help="only the real photographs and the gigapixel case against vipsthumbnail")
    parser.add_argument("--skip-gigapixel", action="store_true")
    parser.add_argument("--skip-real", action="store_true")
    parser.add_argument("--skip-deep-png", action="store_true")
    args = parser.parse_args()
    cpus = len(os.sched_getaffinity(0))
    if args.real_only:
        args.data.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryDirectory(prefix="bench_cli_") as tmp:
            if not args.skip_real:
                measure_real(Path(tmp), args.data, args.rounds)
            if not args.skip_gigapixel:
                measure_gigapixel(Path(tmp), args.data, not args.skip_deep_png)
        return

    small = make_folder(args.data / "3000x4000", 50, 3000, 4000, min(cpus, 8))
    large = None if args.skip_large else make_folder(args.data / "6000x8000", 30, 6000, 8000, min(cpus, 4))

    with tempfile.TemporaryDirectory(prefix="bench_cli_") as tmp:
        work = Path(tmp)
        check_outputs(small, work)
        commands: dict[str, list[str]] = {}
        for label, extra in [("tresvale-resize cubic", ["--method", "cubic"]),
                             ("tresvale-resize dpid l = 0.5", []),
                             ("tresvale-resize dpid l = 0", ["--lambda", "0"])]:
            commands[label] = extra
        if has_option("--draft"):
            commands["tresvale-resize cubic --draft"] = ["--method", "cubic", "--draft"]
        else:
            print("(this tresvale-resize has no --draft: that line is left out)")
        peers = [name for name in PEER_LOOPS if _importable(name)]

        def run_all(src: Path, rounds: int, which: list[str]) -> dict[str, list[tuple[float, int]]]:
            results: dict[str, list[tuple[float, int]]] = {name: [] for name in which}
            for r in range(rounds):
                for name in which:
                    out = work / "out"
                    if name in commands:
                        argv = tool_argv(commands[name], src, out, args.jobs)
                    else:
                        argv = [sys.executable, str(peer_script(work, name)), str(src), str(out),
                                "0.25", str(cpus)]
                    results[name].append(run_measured(argv))
                    shutil.rmtree(out, ignore_errors=True)
                print(f"  round {r + 1} of {rounds} done", flush=True)
            return results

        names = list(commands) + peers
        print(f"50 files of 3000 x 4000 -> 750 x 1000, {cpus} CPUs, {args.rounds} rounds:", flush=True)
        table(run_all(small, args.rounds, names), "Pillow LANCZOS")
        if large is not None:
            which = ["tresvale-resize dpid l = 0.5", "tresvale-resize cubic", "Pillow LANCZOS"]
            print(f"30 files of 6000 x 8000 -> 1500 x 2000, {args.large_rounds} round(s):", flush=True)
            table(run_all(large, args.large_rounds, which), "Pillow LANCZOS")


def _importable(name: str) -> bool:
    module = {"Pillow LANCZOS": "PIL", "OpenCV INTER_AREA": "cv2", "vips thumbnail": "pyvips"}[name]
    try:
        __import__(module)
        return True
    except Exception as exc:
        print(f"({name} left out: {module} cannot be imported: {exc})")
        return False


def table(results: dict[str, list[tuple[float, int]]], base: str) -> None:
    rounds = len(results[base])
    print(f"  {'command':34s} {'wall s':>7s} {'x ' + base.split()[0]:>10s} {'peak GB':>8s} "
          f"{'x ' + base.split()[0]:>10s}")
    for name, runs in results.items():
        wall = statistics.median(w for w, _ in runs)
        mem = statistics.median(m for _, m in runs)
        wall_ratio = statistics.median(runs[i][0] / results[base][i][0] for i in range(rounds))
        mem_ratio = statistics.median(runs[i][1] / results[base][i][1] for i in range(rounds))
        print(f"  {name:34s} {wall:7.2f} {wall_ratio:10.2f} {mem / 2**30:8.2f} {mem_ratio:10.2f}")
    if "vips thumbnail" in results and "tresvale-resize cubic --draft" in results:
        ratio = statistics.median(results["tresvale-resize cubic --draft"][i][0]
                                  / results["vips thumbnail"][i][0] for i in range(rounds))
        print(f"  cubic --draft / vips thumbnail, wall: {ratio:.2f}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
