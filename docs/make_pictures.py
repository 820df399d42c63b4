"""Make the README pictures in docs/.

    pip install ".[docs]"; apt-get install libvips-tools mate-backgrounds
    python docs/make_pictures.py [--ratios docs/bench_ratios.json]

docs/screenshot.png, docs/map.png, docs/photograph.png: real content (see
docs/content.py) shrunk by dpid_resize with l = 0.5 and l = 1, cubic_resize,
Pillow's LANCZOS, vipsthumbnail and cv2.resize INTER_AREA, each result shown
whole at its own size and as an enlarged crop beside the same crop of the
original. Every method gets the same 8-bit sRGB pixels and gives the same
output size; nothing is done in linear light.

docs/comparison.png: the built-in synthetic sample (what `tresvale-resize
--demo` draws) shrunk 4 times by cv2.resize INTER_AREA, dpid_resize with
l = 0.5 and l = 1, and cubic_resize.

docs/bench_ratios.png: a bar chart of time(tresvale) / time(peer) from the
ratios file, which holds the medians that bench/bench_dpid.py and
bench/bench_cubic.py printed in one run (see the file's "source" entry).
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent

try:
    from tresvale_resize import demo
except ImportError:  # a source tree with the extension on PYTHONPATH
    sys.path.insert(0, str(HERE.parent / "python"))
    from tresvale_resize import demo
from tresvale_resize.convert import from_float

import cv2
import tresvale
from PIL import Image, ImageDraw, ImageFont

sys.path.insert(0, str(HERE))
import content  # noqa: E402

# (file, source, output height and width, crop (top, left, height, width) in
# output pixels, crop zoom)
CONTENT = [
    ("screenshot.png", lambda: content.screenshot()[:600, :960], (200, 320), (2, 2, 53, 106), 3),
    ("map.png", content.town_map, (225, 300), (40, 40, 40, 75), 4),
    ("photograph.png", lambda: content.photograph()[130:850, 200:1352], (180, 288), (60, 180, 36, 72), 4),
]


def vipsthumbnail(source: np.ndarray, h: int, w: int) -> np.ndarray:
    """The vipsthumbnail command on a PNG of the source, forced to w x h."""
    with tempfile.TemporaryDirectory() as tmp:
        src, out = Path(tmp) / "in.png", Path(tmp) / "out.png"
        Image.fromarray(source).save(src)
        subprocess.run(["vipsthumbnail", str(src), "--size", f"{w}x{h}!", "-o", str(out)], check=True,
                       stderr=subprocess.DEVNULL)
        return np.asarray(Image.open(out).convert("RGB"))


def shrink_all(source: np.ndarray, h: int, w: int) -> list[tuple[str, np.ndarray]]:
    """8-bit results of every method, float results rounded once."""
    f = (source.astype(np.float32) / np.float32(255.0)).astype(np.float32)

    def codes(x: np.ndarray) -> np.ndarray:
        return from_float(np.ascontiguousarray(x, np.float32), 255).astype(np.uint8)

    cv2.setNumThreads(1)
    return [
        ("DPID l = 0.5", codes(tresvale.dpid_resize(f, h, w, 0.5))),
        ("DPID l = 1", codes(tresvale.dpid_resize(f, h, w, 1.0))),
        ("cubic_resize", codes(tresvale.cubic_resize(f, h, w))),
        ("Pillow LANCZOS", np.asarray(Image.fromarray(source).resize((w, h), Image.Resampling.LANCZOS))),
        ("vipsthumbnail", vipsthumbnail(source, h, w)),
        ("cv2 INTER_AREA", codes(cv2.resize(f, (w, h), interpolation=cv2.INTER_AREA))),
    ]


def content_sheet(source: np.ndarray, results: list[tuple[str, np.ndarray]],
                  crop: tuple[int, int, int, int], zoom: int, note: str) -> Image.Image:
    """Top: the six results at their own size, three to a row, the crop
    outlined in red. Below: the crop of the original at full size, then the
    same crop of each result enlarged `zoom` times (nearest neighbour), in
    the same places."""
    top, left, ch, cw = crop
    h, w = results[0][1].shape[:2]
    pad, label = 4, 14
    font = ImageFont.truetype(content.FONT, 11)
    cell_w = max(w, cw * zoom)
    sy, sx = source.shape[0] / h, source.shape[1] / w
    original = source[round(top * sy):round((top + ch) * sy), round(left * sx):round((left + cw) * sx)]
    crop_h = ch * zoom
    width = pad + 3 * (cell_w + pad)
    height = pad + 2 * (label + h + pad) + 3 * (label + crop_h + pad)
    sheet = Image.new("RGB", (width, height), (255, 255, 255))
    draw = ImageDraw.Draw(sheet)

    def cell(k: int, y: int, name: str, img: np.ndarray) -> None:
        x = pad + k * (cell_w + pad)
        draw.text((x, y), name, fill=(0, 0, 0), font=font)
        sheet.paste(Image.fromarray(np.ascontiguousarray(img)), (x, y + label))

    y = pad
    for r in range(2):
        for k, (name, img) in enumerate(results[3 * r:3 * r + 3]):
            cell(k, y, name, img)
            x = pad + k * (cell_w + pad)
            draw.rectangle([x + left - 1, y + label + top - 1, x + left + cw, y + label + top + ch],
                           outline=(255, 0, 0))
        y += label + h + pad
    cell(0, y, "original, the red box at full size", original[:crop_h, :cell_w])
    draw.multiline_text((pad + cell_w + pad, y + label), note, fill=(0, 0, 0), font=font, spacing=3)
    y += label + crop_h + pad
    for r in range(2):
        for k, (name, img) in enumerate(results[3 * r:3 * r + 3]):
            piece = img[top:top + ch, left:left + cw]
            cell(k, y, f"{name}, enlarged {zoom}x", np.repeat(np.repeat(piece, zoom, 0), zoom, 1))
        y += label + crop_h + pad
    return sheet


def content_pictures(out: Path) -> None:
    for name, make, (h, w), crop, zoom in CONTENT:
        source = make()
        note = (f"{source.shape[1]} x {source.shape[0]} shrunk to {w} x {h}.\n"
                "Above: each result at its own size (1:1).\n"
                f"Below: the red box of each, enlarged {zoom} times.\n"
                "8-bit sRGB in and out, no linear light.")
        content_sheet(source, shrink_all(source, h, w), crop, zoom, note).save(out / name, optimize=True)


def comparison(out: Path) -> None:
    sample = demo.make_sample()
    h, w = sample.shape[0] // demo.DEMO_FACTOR, sample.shape[1] // demo.DEMO_FACTOR
    cv2.setNumThreads(1)
    results = [
        ("cv2 INTER_AREA", cv2.resize(sample, (w, h), interpolation=cv2.INTER_AREA)),
        ("DPID l = 0.5", tresvale.dpid_resize(sample, h, w, 0.5)),
        ("DPID l = 1", tresvale.dpid_resize(sample, h, w, 1.0)),
        ("cubic_resize", tresvale.cubic_resize(sample, h, w)),
    ]
    sheet = demo.comparison_sheet(sample, results)
    sheet.save(out, optimize=True)


def bar_chart(ratios_file: Path, out: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    groups = json.loads(ratios_file.read_text())["groups"]
    fig, axes = plt.subplots(1, len(groups), figsize=(5.2 * len(groups), 4.6),
                             gridspec_kw={"width_ratios": [len(g["cases"]) for g in groups]})
    for ax, group in zip(np.atleast_1d(axes), groups):
        cases, series = group["cases"], group["series"]
        width = 0.8 / len(series)
        x = np.arange(len(cases))
        for k, (name, values) in enumerate(series.items()):
            pos = [p for p, v in zip(x, values) if v is not None]
            vals = [v for v in values if v is not None]
            # Bars grow from 1 (parity): up where tresvale is slower, down where faster.
            bars = ax.bar(np.array(pos) + (k - (len(series) - 1) / 2) * width,
                          np.array(vals) - 1.0, width, bottom=1.0, label=name)
            ax.bar_label(bars, labels=[f"{v:.2g}" for v in vals], fontsize=6, padding=1)
        ax.set_yscale("log")
        ax.set_ylim(0.1, 40)
        ax.yaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: f"{v:g}"))
        ax.axhline(1.0, color="black", linewidth=0.8)
        ax.set_xticks(x, [c.replace(" -> ", "\n-> ") for c in cases], fontsize=7)
        ax.tick_params(axis="y", labelsize=7)
        ax.set_title(group["title"], fontsize=10)
        ax.set_ylabel("time of tresvale / time of peer", fontsize=8)
        ax.legend(fontsize=7, loc="upper center", bbox_to_anchor=(0.5, -0.16), ncol=2, frameon=False)
    fig.suptitle("One thread, medians from one run, each peer alternating with tresvale;"
                 " below the line tresvale is faster, above it slower", fontsize=9)
    fig.tight_layout()
    fig.savefig(out, dpi=80, metadata={"Software": None})
    plt.close(fig)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ratios", type=Path, default=HERE / "bench_ratios.json")
    parser.add_argument("--out", type=Path, default=HERE)
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    content_pictures(args.out)
    comparison(args.out / "comparison.png")
    bar_chart(args.ratios, args.out / "bench_ratios.png")
    for name in [c[0] for c in CONTENT] + ["comparison.png", "bench_ratios.png"]:
        path = args.out / name
        print(f"{path}: {path.stat().st_size // 1024} KiB")


if __name__ == "__main__":
    main()
