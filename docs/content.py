"""The real content that docs/make_pictures.py and docs/exactness.py shrink.

- screenshot(): docs/sources/screenshot.png, a 1280 x 800 X11 screen
  (xterm with a manual page in 8-point DejaVu Sans Mono, xcalc, xclock) taken
  under Xvfb with xwd; `python docs/content.py --screenshot` takes it again
  (needs xvfb, xterm, x11-apps and imagemagick).
- town_map(): a street map drawn here: one- and two-pixel streets in
  rotated grids, a river, parks and street names in DejaVu Sans.
- photograph(): "Dune" by Marco Cogoni and Hylke Bons (GPL-2+), from Debian's
  mate-backgrounds package (`apt-get install mate-backgrounds`).

Every image is returned as uint8 H x W x 3.
"""

from __future__ import annotations

import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw, ImageFont

HERE = Path(__file__).resolve().parent
SCREENSHOT = HERE / "sources" / "screenshot.png"
PHOTOGRAPH = Path("/usr/share/backgrounds/mate/nature/Dune.jpg")
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def screenshot() -> np.ndarray:
    return np.asarray(Image.open(SCREENSHOT).convert("RGB"))


def photograph() -> np.ndarray:
    if not PHOTOGRAPH.exists():
        sys.exit(f"{PHOTOGRAPH} is missing: apt-get install mate-backgrounds")
    return np.asarray(Image.open(PHOTOGRAPH).convert("RGB"))


def town_map(width: int = 1200, height: int = 900, seed: int = 7) -> np.ndarray:
    """Streets one and two pixels wide in three districts of rotated grids,
    a river, parks, a railway and street names, on a light ground."""
    rng = np.random.default_rng(seed)
    im = Image.new("RGB", (width, height), (236, 232, 224))
    d = ImageDraw.Draw(im)
    # Parks under everything else.
    for _ in range(6):
        cx, cy = rng.uniform(0, width), rng.uniform(0, height)
        r = rng.uniform(30, 80)
        pts = [(cx + r * rng.uniform(0.7, 1.2) * math.cos(a), cy + r * rng.uniform(0.7, 1.2) * math.sin(a))
               for a in np.linspace(0, 2 * math.pi, 9)[:-1]]
        d.polygon(pts, fill=(200, 226, 188))
    # Districts: a grid of minor streets (1 px) with every fourth street a
    # main road (2 px), each district turned by its own angle.
    districts = [((300, 250), 0.0, 26), ((850, 300), math.radians(17), 22), ((600, 700), math.radians(-31), 30)]
    for (cx, cy), angle, pitch in districts:
        c, s = math.cos(angle), math.sin(angle)
        reach = 250
        for k in range(-reach // pitch, reach // pitch + 1):
            for horizontal in (True, False):
                main = k % 4 == 0
                a, b = (-reach, k * pitch), (reach, k * pitch)
                if not horizontal:
                    a, b = (a[1], a[0]), (b[1], b[0])
                ends = [(cx + x * c - y * s, cy + x * s + y * c) for x, y in (a, b)]
                d.line(ends, fill=(120, 110, 100) if main else (150, 142, 134), width=2 if main else 1)
    # A river across the town, and its bridges are the streets drawn above it.
    xs = np.arange(0, width + 1, 4)
    ys = 470 + 90 * np.sin(xs / 210.0) + 25 * np.sin(xs / 57.0)
    d.line(list(zip(xs, ys)), fill=(150, 190, 225), width=9)
    # A railway: a dark line with cross ties.
    rail = [(0, 120), (width, 820)]
    d.line(rail, fill=(60, 60, 60), width=1)
    n = int(math.hypot(width, 700) // 9)
    for k in range(n):
        t = k / n
        x, y = rail[0][0] + t * width, rail[0][1] + t * 700
        nx, ny = -700 / math.hypot(width, 700), width / math.hypot(width, 700)
        d.line([(x - 3 * nx, y - 3 * ny), (x + 3 * nx, y + 3 * ny)], fill=(60, 60, 60), width=1)
    # Street names and a few place names.
    small = ImageFont.truetype(FONT, 9)
    large = ImageFont.truetype(FONT, 14)
    words = ["Mill St", "Oak Rd", "Quay", "Elm Row", "Bridge St", "Park Ln", "Church Rd", "Station Rd",
             "Kiln Way", "Rope Walk", "Ash Gr", "Fore St"]
    for k in range(40):
        d.text((rng.uniform(10, width - 70), rng.uniform(10, height - 20)), words[k % len(words)],
               fill=(70, 64, 58), font=small)
    for name, (x, y) in [("OLD TOWN", (230, 200)), ("HARBOUR", (800, 260)), ("Riverside", (520, 650))]:
        d.text((x, y), name, fill=(40, 36, 32), font=large)
    return np.asarray(im)


def take_screenshot(out: Path = SCREENSHOT) -> None:
    """A screen of 1280 x 800 under Xvfb: a manual page in xterm, xcalc and xclock."""
    display = ":97"
    procs = [subprocess.Popen(["Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"])]
    env = dict(os.environ, DISPLAY=display)
    try:
        time.sleep(1.5)
        procs.append(subprocess.Popen(
            ["xterm", "-geometry", "100x58+0+0", "-fa", "DejaVu Sans Mono", "-fs", "8", "-bg", "white",
             "-fg", "black", "-e", "sh", "-c", "MANWIDTH=98 man tar | col -b | head -200; sleep 600"], env=env))
        procs.append(subprocess.Popen(["xcalc", "-geometry", "300x400+900+20"], env=env))
        procs.append(subprocess.Popen(["xclock", "-geometry", "200x200+960+500"], env=env))
        time.sleep(3)
        with tempfile.TemporaryDirectory() as tmp:
            xwd = Path(tmp) / "screen.xwd"
            with open(xwd, "wb") as f:
                subprocess.run(["xwd", "-root", "-silent"], env=env, stdout=f, check=True)
            subprocess.run([shutil.which("magick") or "convert", f"xwd:{xwd}", str(out)], check=True)
    finally:
        for p in reversed(procs):
            p.terminate()
            p.wait()


if __name__ == "__main__":
    if "--screenshot" in sys.argv:
        take_screenshot()
        print(f"wrote {SCREENSHOT}")
    else:
        Image.fromarray(town_map()).save("/tmp/town_map.png")
        print("wrote /tmp/town_map.png")
