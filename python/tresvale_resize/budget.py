"""Memory: how much pixel memory one file needs while it is resized, how
much the machine can give, and the budget a batch keeps within."""

from __future__ import annotations

import math
import os
import re
import resource
from pathlib import Path

from .formats import Probe
from .options import Settings, choose_method, format_size, output_size, parse_memory
from .orientation import swaps_sides

__all__ = ["DEFAULT_SHARE", "parse_memory", "format_size", "available_memory", "default_budget",
           "working_set"]

# The default budget: this share of the memory available when the batch
# starts. It leaves the rest of the machine its memory, and still lets every
# core work on a typical photograph at once.
DEFAULT_SHARE = 0.2

def _meminfo_available() -> int | None:
    try:
        with open("/proc/meminfo") as handle:
            for line in handle:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def _cgroup_room() -> int | None:
    # The memory limit of this process's control group less what the group
    # already uses: cgroup v2 (memory.max), else v1 (memory.limit_in_bytes).
    try:
        lines = Path("/proc/self/cgroup").read_text().split()
    except OSError:
        return None
    for line in lines:
        _, controllers, group = (line.split(":", 2) + ["", ""])[:3]
        for base, limit_name, usage_name in (
                (Path("/sys/fs/cgroup") / group.lstrip("/"), "memory.max", "memory.current"),
                (Path("/sys/fs/cgroup/memory"), "memory.limit_in_bytes", "memory.usage_in_bytes")):
            if (limit_name == "memory.max") != (controllers == ""):
                continue
            if limit_name != "memory.max" and "memory" not in controllers.split(","):
                continue
            try:
                limit = (base / limit_name).read_text().strip()
                if limit == "max" or int(limit) >= 1 << 60:
                    return None
                return max(0, int(limit) - int((base / usage_name).read_text()))
            except (OSError, ValueError):
                continue
    return None


def _address_space_room() -> int | None:
    # An address-space limit (ulimit -v) bounds each worker as it bounds us.
    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    if soft == resource.RLIM_INFINITY:
        return None
    try:
        with open("/proc/self/status") as handle:
            for line in handle:
                if line.startswith("VmSize:"):
                    return max(0, soft - int(line.split()[1]) * 1024)
    except (OSError, ValueError, IndexError):
        pass
    return soft


def available_memory() -> int:
    """Bytes the batch can use without the machine swapping: the smallest of
    the kernel's MemAvailable, the room under a cgroup memory limit and the
    room under an address-space limit."""
    candidates = [c for c in (_meminfo_available(), _cgroup_room(), _address_space_room())
                  if c is not None]
    if not candidates:
        pages = os.sysconf("SC_AVPHYS_PAGES") if hasattr(os, "sysconf") else 0
        return int(pages * os.sysconf("SC_PAGE_SIZE")) if pages > 0 else 1 << 32
    return min(candidates)


def default_budget(available: int) -> int:
    return max(1 << 26, int(available * DEFAULT_SHARE))


def working_set(info: Probe, settings: Settings) -> int:
    """Estimated peak of pixel memory while one file is read, converted,
    resized and encoded (bytes), from its header alone.

    Reading holds the decoder's samples (Pillow keeps multi-band pixels in 4
    bytes; pypng and tifffile hold the file's codes twice on the way) beside
    the float32 image; resizing holds the float32 image, the premultiplied
    colour when there is alpha, and DPID's private copy of its input or
    the cubic resizer's intermediate pass; then the small results.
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
    float_image = 4 * pixels * (colour + (1 if alpha else 0))
    read_peak = decoded + float_image
    turned = settings.rotate and swaps_sides(info.orientation)
    shown_h, shown_w = (width, height) if turned else (height, width)
    h, w = output_size(info, settings)
    height, width = shown_h, shown_w
    if choose_method(settings, (height, width), (h, w)) == "dpid":
        helper = 4 * pixels * colour
    else:
        helper = 4 * colour * max(height * w, h * width)
    if settings.matlab:  # imresize also holds the codes and their float32 copy
        helper += (info.bytes_per_sample + 4) * pixels * colour
    resize_peak = float_image + (4 * pixels * colour if alpha else 0) + helper
    out = h * w
    results = out * (colour + 1) * (4 * 2 + 2 * info.bytes_per_sample)
    return max(read_peak, resize_peak) + results
