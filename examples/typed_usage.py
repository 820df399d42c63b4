"""Shrink a batch of images with both resizers from a thread pool.

Both functions release the interpreter lock while they compute, so plain
threads give real parallelism. This file is also checked with `mypy --strict`
against the installed type stub.
"""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import numpy.typing as npt

import tresvale

Image = npt.NDArray[np.float32]


def thumbnails(image: Image, h: int, w: int) -> tuple[Image, Image]:
    detail: Image = tresvale.dpid_resize(image, h, w, 0.5)
    smooth: Image = tresvale.cubic_resize(image, h, w)
    return detail, smooth


def main() -> None:
    rng = np.random.default_rng(0)
    batch: list[Image] = [rng.random((256, 320, 3), dtype=np.float32) for _ in range(8)]
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda im: thumbnails(im, 64, 80), batch))
    for detail, smooth in results:
        assert detail.shape == smooth.shape == (64, 80, 3)
        assert detail.dtype == smooth.dtype == np.float32
    grey: Image = tresvale.cubic_resize(batch[0][:, :, 0], 128, 160)
    print(len(results), "pairs;", "grey result", grey.shape)


if __name__ == "__main__":
    main()
