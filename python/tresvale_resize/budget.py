"""The memory budget: the bytes of pixel memory that the files resized at
once in one process (or, with worker processes, in one batch) may hold
together. Here are a file's estimated working set, the default budget, and
the one admission mechanism that keeps within it, used by the worker
processes' parent, by local `resize_files` threads and by Dask workers."""

from __future__ import annotations

import threading
from contextlib import contextmanager
from pathlib import Path
from typing import Hashable, Iterator

from . import messages as text
from .banding import BandPlan, band_bytes
from .decoders import probe
from .errors import describe
from .formats import EXTENSIONS, Probe
from .memory import available_memory
from .options import Settings, choose_method, format_size, output_size
from .orientation import swaps_sides

__all__ = ["DEFAULT_SHARE", "default_budget", "working_set", "estimate", "Admission"]

# The default budget: this share of the memory available when the batch
# starts. It leaves the rest of the machine its memory, and still lets every
# core work on a typical photograph at once.
DEFAULT_SHARE = 0.2


def default_budget(available: int | None = None, memory: int | None = None,
                   share_of: int | None = None) -> int:
    """The memory budget: `memory` when given, else DEFAULT_SHARE of the
    available memory; on a Dask worker (`share_of`: its share of the
    worker's memory limit) at most that."""
    if memory is None and share_of is not None:
        return share_of
    if memory is None:
        memory = max(1 << 26, int((available_memory() if available is None else available)
                                  * DEFAULT_SHARE))
    return memory if share_of is None else min(memory, share_of)


def estimate(source: Path, settings: Settings, available: int) -> tuple[int | None, str]:
    """The estimated working set (bytes) of the file `source`, from its
    header; or (None, why) for a file whose header cannot be read or that
    needs more memory than is `available`. A name of no known format costs
    nothing here (resizing it says why it is refused)."""
    path = Path(source)
    if EXTENSIONS.get(path.suffix.lower()) is None:
        return 0, ""
    try:
        info = probe(path, settings.max_pixels)
        need = working_set(info, settings)
    except Exception as exc:  # also a header that makes no sense
        return None, describe(exc, settings.command_line)
    if need > available:
        return None, text.NEEDS_MEMORY.format(need=format_size(need), width=info.width,
                                              height=info.height,
                                              available=format_size(available))
    return need, ""


class Admission:
    """Keeps the charges of the holders of pixel memory (files in progress,
    or worker processes with the memory they keep between files) within
    `budget` bytes (None: no budget). A charge is admitted while all
    charges together stay within the budget, or when nothing else is
    charged: a file larger than the whole budget runs alone. Thread-safe;
    `reserve` waits for room, `fits`/`charge` decide at once."""

    def __init__(self, budget: int | None) -> None:
        self.budget = budget
        self._cond = threading.Condition()
        self._charges: dict[Hashable, int] = {}

    def fits(self, holder: Hashable | None, nbytes: int) -> bool:
        with self._cond:
            if self.budget is None:
                return True
            own = self._charges.get(holder, 0) if holder is not None else 0
            others = sum(self._charges.values()) - own
            return others == 0 or others + max(own, nbytes) <= self.budget

    def charge(self, holder: Hashable, nbytes: int) -> None:
        """`holder` now holds at least `nbytes` (a holder keeps its largest charge)."""
        with self._cond:
            self._charges[holder] = max(self._charges.get(holder, 0), nbytes)

    def held(self, holder: Hashable) -> int:
        with self._cond:
            return self._charges.get(holder, 0)

    def release(self, holder: Hashable) -> None:
        with self._cond:
            self._charges.pop(holder, None)
            self._cond.notify_all()

    @contextmanager
    def reserve(self, nbytes: int) -> Iterator[None]:
        """Hold `nbytes` for the block, waiting until they fit."""
        holder = object()
        with self._cond:
            while not self.fits(holder, nbytes):
                self._cond.wait()
            self._charges[holder] = nbytes
        try:
            yield
        finally:
            self.release(holder)


def working_set(info: Probe, settings: Settings) -> int:
    """Estimated peak of pixel memory while one file is read, resized band
    by band and encoded (bytes), from its header alone.

    Reading holds the decoder's samples (Pillow keeps multi-band pixels in 4
    bytes; pypng and tifffile hold the file's codes twice on the way), and
    turning them upright one more copy of the codes; resizing holds those
    codes, one band's float32 rows (their size comes from the plan) and the
    result's codes; encoding a copy of the result and the encoded bytes.
    With settings.threads > 1, that many bands are resized at once while
    the next one's rows are read.
    """
    height, width = info.height, info.width
    pixels = height * width
    alpha = info.channels in (2, 4)
    colour = 1 if info.channels <= 2 else 3
    if info.bytes_per_sample == 2 and info.channels >= 3:
        decoded = 2 * pixels * info.channels * 2  # pypng rows + stacked codes, or tifffile's copies
    elif info.bytes_per_sample == 2:
        decoded = 2 * pixels * 2
    else:
        decoded = pixels * (1 if info.channels == 1 else 4)
    if settings.rotate and info.orientation not in (0, 1):
        decoded += pixels * info.channels * info.bytes_per_sample
    turned = settings.rotate and swaps_sides(info.orientation)
    shown_h, shown_w = (width, height) if turned else (height, width)
    h, w = output_size(info, settings)
    out = h * w
    results = out * (colour + (1 if alpha else 0)) * (4 + 3 * info.bytes_per_sample)
    if settings.matlab:  # imresize holds the codes, their float32 copy and one pass
        helper = (info.bytes_per_sample + 8) * pixels * colour
        return decoded + helper + results
    method = choose_method(settings, (shown_h, shown_w), (h, w))
    shape = (shown_h, shown_w) if colour == 1 else (shown_h, shown_w, 3)
    plan = BandPlan.make(method, shape, alpha, h, w, settings.lam)
    in_flight = 1 if settings.threads <= 1 else settings.threads + 1
    return decoded + in_flight * band_bytes(plan, alpha or settings.linear) + results
