"""Make the README pictures in docs/.

    pip install ".[docs]"
    python docs/make_pictures.py [--ratios docs/bench_ratios.json]

docs/comparison.png: the built-in detailed sample shrunk 4 times by
cv2.resize INTER_AREA, dpid_resize with l = 0.5 and l = 1, and cubic_resize,
each shown whole and as enlarged crops beside the same crops of the original.

docs/bench_ratios.png: a bar chart of time(tresvale) / time(peer) from the
ratios file, which holds the medians that bench/bench_dpid.py and
bench/bench_cubic.py printed in one run (see the file's "source" entry).
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent

try:
    from tresvale_resize import demo
except ImportError:  # a source tree with the extension on PYTHONPATH
    sys.path.insert(0, str(HERE.parent / "python"))
    from tresvale_resize import demo

import cv2
import tresvale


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
    fig.suptitle("One thread, medians; below the line tresvale is faster", fontsize=9)
    fig.tight_layout()
    fig.savefig(out, dpi=80, metadata={"Software": None})
    plt.close(fig)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ratios", type=Path, default=HERE / "bench_ratios.json")
    parser.add_argument("--out", type=Path, default=HERE)
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    comparison(args.out / "comparison.png")
    bar_chart(args.ratios, args.out / "bench_ratios.png")
    for name in ("comparison.png", "bench_ratios.png"):
        path = args.out / name
        print(f"{path}: {path.stat().st_size // 1024} KiB")


if __name__ == "__main__":
    main()
