"""What DPID does to thin lines, small text and photographs, measured against
cubic_resize, Pillow's LANCZOS, vipsthumbnail and cv2 INTER_AREA: the figures
of the README's section "Where DPID helps, and where it does not".

    python docs/where_dpid_helps.py     (the methods of docs/make_pictures.py)

1. Thin lines: sixty one-pixel dark lines (0.2) at random angles on a light
   ground (0.92), 1200 x 1200, shrunk 4, 6 and 8 times. Printed: how much
   darker than the ground the output pixels that the lines cross are
   (median, in levels of 255), and how much lighter than the ground the
   lightest 1 % of the other output pixels are (the light halo that ringing
   draws beside a dark line).
2. Small text: the man page in docs/sources/screenshot.png (black on white),
   shrunk 2, 3 and 4 times. Printed: the mean ink (255 - value, averaged over
   the text block; the source's mean is what an area average keeps), and the
   darkest 1 % of pixels (how dark the strokes still are).
3. Photograph: the flat sky of "Dune" (see docs/content.py), shrunk 4 and 6
   times. Printed: the high-frequency noise in the sky, the standard
   deviation of the result minus its 3 x 3 box blur, relative to Lanczos.
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import content  # noqa: E402
from make_pictures import shrink_all  # noqa: E402


def grey(img: np.ndarray) -> np.ndarray:
    return img.astype(np.float64).mean(axis=-1)


def thin_lines() -> None:
    n, rng = 1200, np.random.default_rng(3)
    im = Image.new("L", (n, n), 235)
    d = ImageDraw.Draw(im)
    for _ in range(60):
        x0, y0 = rng.uniform(0, n, 2)
        a = rng.uniform(0, np.pi)
        d.line([(x0 - 2000 * np.cos(a), y0 - 2000 * np.sin(a)), (x0 + 2000 * np.cos(a), y0 + 2000 * np.sin(a))],
               fill=51, width=1)
    src = np.asarray(im)
    line = src < 143
    rgb = np.repeat(src[:, :, None], 3, axis=2)
    print("thin lines: darker than the ground where a line crosses (median, levels) /"
          " halo: the lightest 1 % of the other pixels, above the ground (levels)")
    for f in (4, 6, 8):
        m = n // f
        crossed = line.reshape(m, f, m, f).any(axis=(1, 3))
        row = []
        for name, out in shrink_all(rgb, m, m):
            g = grey(out)
            row.append(f"{name} {np.median(235 - g[crossed]):5.1f} / {np.percentile(g[~crossed], 99) - 235:4.1f}")
        print(f"  {f}x: " + ";  ".join(row))


def small_text() -> None:
    shot = content.screenshot()[:800, :690]   # the xterm: black text on white
    ink = 255 - grey(shot)
    print(f"small text: mean ink (source {ink.mean():.1f}) / darkest 1 % (levels of ink)")
    for f in (2, 3, 4):
        h, w = shot.shape[0] // f, shot.shape[1] // f
        row = []
        for name, out in shrink_all(shot[:h * f, :w * f], h, w):
            o = 255 - grey(out)
            row.append(f"{name} {o.mean():4.1f} / {np.percentile(o, 99):5.1f}")
        print(f"  {f}x: " + ";  ".join(row))


def photograph_sky() -> None:
    photo = content.photograph()
    print("photograph: high-frequency noise of the flat sky, relative to Pillow LANCZOS")
    for f in (4, 6):
        h, w = photo.shape[0] // f, photo.shape[1] // f
        results = shrink_all(photo[:h * f, :w * f], h, w)
        sky = (slice(2, 120 // f), slice(2, w - 2))    # rows 0..120 of the source: sky only
        noise = {}
        for name, out in results:
            g = grey(out)
            blur = sum(np.roll(np.roll(g, a, 0), b, 1) for a in (-1, 0, 1) for b in (-1, 0, 1)) / 9
            noise[name] = (g - blur)[sky].std()
        ref = noise["Pillow LANCZOS"]
        print(f"  {f}x: " + ";  ".join(f"{k} {v / ref:4.2f}" for k, v in noise.items()))


if __name__ == "__main__":
    thin_lines()
    small_text()
    photograph_sky()
