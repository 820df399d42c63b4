"""Writes docs/linear.png: a test pattern shrunk four times by tresvale-resize
with the default (averaging sRGB codes) and with --linear (averaging light).

Usage: python docs/make_linear_picture.py  (needs the package installed, or
PYTHONPATH=python)."""

from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw, ImageFont

from tresvale_resize import resize_array

HERE = Path(__file__).resolve().parent
SIDE = 128  # the pattern is SIDE x 2 SIDE; results are a quarter of that


def pattern() -> np.ndarray:
    """Left: a one-pixel black and white checkerboard above one-pixel white
    lines on black. Right: alternating one-pixel red and green columns above
    blue and yellow ones. Each band carries, on its right, the flat colour
    that has its average light (what the eye sees from afar)."""
    y, x = np.mgrid[0:SIDE, 0:2 * SIDE]
    img = np.zeros((SIDE, 2 * SIDE, 3), np.uint8)
    half = SIDE // 2
    left = x < SIDE
    checker = (x + y) % 2 == 0
    img[left & (y < half) & checker] = 255
    img[left & (y >= half) & (x % 4 == 0)] = 255
    odd = x % 2 == 1
    right = ~left
    img[right & (y < half) & odd] = (255, 0, 0)
    img[right & (y < half) & ~odd] = (0, 255, 0)
    img[right & (y >= half) & odd] = (0, 0, 255)
    img[right & (y >= half) & ~odd] = (255, 255, 0)
    # Flat references at the right end of each band: the sRGB codes of the
    # mean light (checkerboard: half the light, 188; lines: a quarter, 137).
    ref = (x % SIDE) >= SIDE - 24
    img[left & ref & (y < half)] = 188
    img[left & ref & (y >= half)] = 137
    img[right & ref & (y < half)] = (188, 188, 0)
    img[right & ref & (y >= half)] = (188, 188, 188)
    return img


def main() -> None:
    source = pattern()
    size = (source.shape[1] // 4, source.shape[0] // 4)
    results = [("default: codes averaged", resize_array(source, size, method="dpid", lam=0.0)),
               ("--linear: light averaged", resize_array(source, size, method="dpid", lam=0.0,
                                                          linear=True))]
    zoom, pad, label = 4, 6, 16
    width = 2 * SIDE
    sheet = Image.new("RGB", (pad + 3 * (width + pad), label + SIDE + 2 * pad), (255, 255, 255))
    draw = ImageDraw.Draw(sheet)
    # A TrueType face: Pillow's built-in bitmap font runs the words of a
    # caption together.
    font = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 11)
    columns = [("original, 256 x 128", np.asarray(source))] + [
        (name, np.repeat(np.repeat(img, zoom, 0), zoom, 1)) for name, img in results]
    for k, (name, img) in enumerate(columns):
        x0 = pad + k * (width + pad)
        draw.text((x0, pad // 2), name, fill=(0, 0, 0), font=font)
        sheet.paste(Image.fromarray(np.ascontiguousarray(img)), (x0, label + pad))
    sheet.save(HERE / "linear.png", optimize=True)
    print(f"wrote {HERE / 'linear.png'}")


if __name__ == "__main__":
    main()
