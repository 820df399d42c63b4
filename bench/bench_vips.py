#!/usr/bin/env python3
"""libvips (pyvips with the pyvips-binary wheel) against Pillow as the decode
and encode layer: JPEG photographs to 800-px thumbnails at quality 85.

    python3 bench/bench_vips.py [FOLDER ...] [--rounds 3]

Default folders: Debian's wallpaper packages (mate-backgrounds,
plasma-workspace-wallpapers). Every file and variant runs in a fresh child
process; the figures are the child's wall time for the file (imports done
before the clock starts) and its peak resident memory above that of a child
that only imports. Also a copy of one photograph with EXIF orientation 6, to
see that orientation is applied. Per output: whether EXIF and the ICC
profile survive, and whether the result is upright (orientation 1 or none,
and the sides of the upright image).

Variants:
  pillow-full    decode whole, LANCZOS to the box, exif_transpose, save (EXIF, ICC)
  pillow-draft   the same with shrink-on-load (draft to the box, then LANCZOS)
  vips-full      new_from_file (sequential) + resize, autorotate, save
  vips-thumb     thumbnail (shrink-on-load, autorotate), save
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BOX, QUALITY = 800, 85
VARIANTS = ("pillow-full", "pillow-draft", "vips-full", "vips-thumb")


def high_water_kib() -> int:
    """This process's peak resident memory (VmHWM: unlike ru_maxrss, not
    carried over from the parent across exec)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def run_child(variant: str, source: str, target: str) -> dict[str, object]:
    if variant.startswith("pillow"):
        from PIL import Image, ImageOps
    elif variant.startswith("vips"):
        import pyvips
    base = high_water_kib()
    start = time.perf_counter()
    if variant.startswith("pillow"):
        im = Image.open(source)
        exif, icc = im.info.get("exif"), im.info.get("icc_profile")
        if variant == "pillow-draft":
            im.draft("RGB", (BOX, BOX))  # DCT scaling by up to 1/8, keeping the box covered
        im.thumbnail((BOX, BOX), Image.LANCZOS, reducing_gap=None)
        im = ImageOps.exif_transpose(im)
        options = {"quality": QUALITY}
        if icc:
            options["icc_profile"] = icc
        if exif:
            tags = Image.Exif()
            tags.load(exif)
            tags[0x0112] = 1
            options["exif"] = tags.tobytes()
        im.save(target, "JPEG", **options)
    elif variant == "vips-thumb":
        pyvips.Image.thumbnail(source, BOX).write_to_file(target, Q=QUALITY)
    elif variant == "vips-full":
        im = pyvips.Image.new_from_file(source, access="sequential").autorot()
        scale = BOX / max(im.width, im.height)
        im.resize(scale, kernel="lanczos3").write_to_file(target, Q=QUALITY)
    seconds = time.perf_counter() - start
    peak = high_water_kib()
    return {"seconds": seconds, "peak_kib": peak, "base_kib": base}


def inspect(source: Path, target: Path) -> dict[str, object]:
    from PIL import Image

    src, out = Image.open(source), Image.open(target)
    src_exif, out_exif = src.getexif(), out.getexif()
    w, h = src.size
    if src_exif.get(0x0112, 1) in (5, 6, 7, 8):
        w, h = h, w
    upright_sides = (out.size[0] >= out.size[1]) == (w >= h)
    return {
        "exif": (len(src_exif) == 0) or len(out_exif) > 0,
        "icc": (not src.info.get("icc_profile")) or out.info.get("icc_profile") == src.info.get("icc_profile"),
        "upright": out_exif.get(0x0112, 1) == 1 and upright_sides,
        "size": out.size,
    }


def photographs(folders: list[Path]) -> list[Path]:
    files = sorted({p for folder in folders for p in folder.rglob("*")
                    if p.suffix.lower() in (".jpg", ".jpeg") and p.stat().st_size > 300_000})
    return files


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(run_child(*sys.argv[2:5])))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folders", nargs="*", type=Path,
                        default=[Path("/usr/share/backgrounds"), Path("/usr/share/wallpapers")])
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    files = photographs(args.folders)
    if not files:
        sys.exit("no photographs found (apt-get install mate-backgrounds plasma-workspace-wallpapers)")
    with tempfile.TemporaryDirectory() as tmp:
        from PIL import Image

        turned = Path(tmp) / "turned.jpg"
        first = Image.open(files[0])
        exif = first.getexif()
        exif[0x0112] = 6
        first.save(turned, quality=95, exif=exif.tobytes(), icc_profile=first.info.get("icc_profile"))
        files.append(turned)
        with_exif = sum(1 for p in files if len(Image.open(p).getexif()))
        with_icc = sum(1 for p in files if Image.open(p).info.get("icc_profile"))
        results: dict[str, dict[str, list[dict[str, object]]]] = {v: {} for v in VARIANTS}
        for _ in range(args.rounds):
            for path in files:
                for variant in VARIANTS:  # interleaved: noise hits every variant alike
                    target = Path(tmp) / f"out-{variant}.jpg"
                    out = subprocess.run([sys.executable, __file__, "--child", variant, str(path), str(target)],
                                         capture_output=True, text=True, check=True)
                    m = json.loads(out.stdout)
                    m.update(inspect(path, target))
                    results[variant].setdefault(str(path), []).append(m)
    print(f"{len(files)} photographs ({len(files) - 1} + one turned copy; {with_exif} with EXIF, "
          f"{with_icc} with an ICC profile), {args.rounds} rounds, medians; "
          f"memory above an importing child's own")
    print(f"{'variant':<14} {'total s':>8} {'median ms':>10} {'max MiB':>8} {'median MiB':>11}  "
          f"EXIF  ICC  upright")
    totals = {}
    for variant in VARIANTS:
        per_file = results[variant]
        times = [statistics.median(float(r["seconds"]) for r in runs) for runs in per_file.values()]
        mems = [statistics.median((int(r["peak_kib"]) - int(r["base_kib"])) / 1024 for r in runs)
                for runs in per_file.values()]
        ok = {k: sum(all(bool(r[k]) for r in runs) for runs in per_file.values()) for k in ("exif", "icc", "upright")}
        totals[variant] = sum(times)
        print(f"{variant:<14} {sum(times):8.2f} {statistics.median(times) * 1000:10.0f} {max(mems):8.0f} "
              f"{statistics.median(mems):11.0f}  {ok['exif']:>2}/{len(per_file)} {ok['icc']:>2}/{len(per_file)} "
              f"{ok['upright']:>2}/{len(per_file)}")
    print(f"time ratios: vips-thumb / pillow-draft {totals['vips-thumb'] / totals['pillow-draft']:.2f}, "
          f"vips-full / pillow-full {totals['vips-full'] / totals['pillow-full']:.2f}")


if __name__ == "__main__":
    main()
