"""Output bytes of tresvale-resize against vipsthumbnail's, each at its
defaults, on a folder of JPEG photographs (default: the mate-backgrounds
package's, /usr/share/backgrounds/mate), fitted into a box (default 800).

    python3 bench/bench_vips_bytes.py [FOLDER] [--size 800] [--before ARGS]

Also runs tresvale-resize with `--before` (default "--quality 95
--subsampling keep", the tool's earlier defaults) and prints the totals and
ratios side by side. Needs vipsthumbnail (Debian: libvips-tools).
"""

from __future__ import annotations

import argparse
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path


def tool(sources: list[Path], out: Path, size: str, extra: list[str]) -> None:
    subprocess.run([sys.executable, "-m", "tresvale_resize", *map(str, sources), "-s", size,
                    "-o", str(out), "--no-progress", *extra], check=True)


def vips(sources: list[Path], out: Path, size: str) -> None:
    out.mkdir(parents=True, exist_ok=True)
    for source in sources:
        subprocess.run(["vipsthumbnail", str(source), "-s", size, "-o", str(out / "%s.jpg")],
                       check=True)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("folder", nargs="?", default="/usr/share/backgrounds/mate")
    parser.add_argument("--size", default="800")
    parser.add_argument("--before", default="--quality 95 --subsampling keep")
    args = parser.parse_args()
    if shutil.which("vipsthumbnail") is None:
        print("vipsthumbnail is not installed (apt-get install libvips-tools)", file=sys.stderr)
        return 2
    sources = sorted(p for p in Path(args.folder).rglob("*") if p.suffix.lower() in (".jpg", ".jpeg"))
    # Same-named files in different folders would collide in one output folder.
    seen: dict[str, Path] = {}
    for p in sources:
        seen.setdefault(p.stem, p)
    sources = list(seen.values())
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        vips(sources, root / "vips", args.size)
        tool(sources, root / "after", args.size, [])
        tool(sources, root / "before", args.size, shlex.split(args.before))
        print(f"{'file':32} {'vips':>9} {'before':>9} {'after':>9}")
        totals = {"vips": 0, "before": 0, "after": 0}
        for source in sources:
            sizes = {k: (root / k / (source.stem + ".jpg")).stat().st_size for k in totals}
            for k, v in sizes.items():
                totals[k] += v
            print(f"{source.name[:32]:32} {sizes['vips']:9} {sizes['before']:9} {sizes['after']:9}")
        print(f"{len(sources)} files, box {args.size}: vipsthumbnail {totals['vips']} B, "
              f"before {totals['before']} B ({totals['before'] / totals['vips']:.2f} x), "
              f"after {totals['after']} B ({totals['after'] / totals['vips']:.2f} x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
