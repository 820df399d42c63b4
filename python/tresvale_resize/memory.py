"""The machine's memory, read by the same rule as the extension's
working-memory limit (src/core/memory_limit.cpp): RAM plus swap, or the
lowest limit of this process's cgroup and its ancestors (memory plus swap),
or the address-space or data-segment limit, whichever is lowest. What is
available is that limit less what is in use under it, and at most the
kernel's MemAvailable."""

from __future__ import annotations

import resource
from pathlib import Path

__all__ = ["memory_limit", "available_memory", "UNLIMITED"]

UNLIMITED = (1 << 64) - 1
_UNLIMITED_FROM = 1 << 62   # cgroup v1 writes 2^63 rounded down to a page for "no limit"


def _read_number(path: Path) -> int | None:
    try:
        value = int(path.read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return None  # "max", or unreadable: no limit
    return None if value >= _UNLIMITED_FROM else value


def _kib_fields(path: str) -> dict[str, int]:
    """The "Name: N kB" lines of a /proc file, in bytes."""
    found: dict[str, int] = {}
    try:
        with open(path) as handle:
            for line in handle:
                name, _, rest = line.partition(":")
                parts = rest.split()
                if parts and parts[0].isdigit():
                    found[name] = int(parts[0]) * 1024
    except OSError:
        pass
    return found


def _meminfo() -> dict[str, int]:
    return _kib_fields("/proc/meminfo")


def _cgroup_levels() -> list[tuple[int | None, int | None]]:
    """(limit, usage) of every cgroup level this process is under, memory
    plus swap, lowest level first."""
    swap = _meminfo().get("SwapTotal", 0)
    try:
        lines = Path("/proc/self/cgroup").read_text().splitlines()
    except OSError:
        return []
    levels: list[tuple[int | None, int | None]] = []
    for line in lines:
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        hierarchy, controllers, path = parts
        v2 = hierarchy == "0" and controllers == ""
        if not v2 and "memory" not in controllers.split(","):
            continue
        mount = Path("/sys/fs/cgroup" if v2 else "/sys/fs/cgroup/memory")
        while True:
            folder = mount / path.lstrip("/") if path not in ("", "/") else mount
            if v2:
                memory = _read_number(folder / "memory.max")
                swap_max = _read_number(folder / "memory.swap.max")
                limit = None if memory is None else memory + (swap if swap_max is None else swap_max)
                usage = _read_number(folder / "memory.current")
                swap_used = _read_number(folder / "memory.swap.current")
                if usage is not None and swap_used is not None:
                    usage += swap_used
            else:
                limit = _read_number(folder / "memory.memsw.limit_in_bytes")
                usage = _read_number(folder / "memory.memsw.usage_in_bytes")
                if limit is None:
                    memory = _read_number(folder / "memory.limit_in_bytes")
                    limit = None if memory is None else memory + swap
                    usage = _read_number(folder / "memory.usage_in_bytes")
            levels.append((limit, usage))
            if path in ("", "/"):
                break
            path = path.rsplit("/", 1)[0] or "/"
    return levels


def _rlimits() -> list[tuple[int, str]]:
    """(soft limit, the /proc/self/status field it bounds)."""
    found = []
    for which, field in ((resource.RLIMIT_AS, "VmSize"), (resource.RLIMIT_DATA, "VmData")):
        soft, _ = resource.getrlimit(which)
        if soft != resource.RLIM_INFINITY:
            found.append((soft, field))
    return found


def memory_limit() -> int:
    """The most memory this process can have, by the extension's rule."""
    info = _meminfo()
    limit = info["MemTotal"] + info.get("SwapTotal", 0) if "MemTotal" in info else UNLIMITED
    for level, _ in _cgroup_levels():
        if level is not None:
            limit = min(limit, level)
    for soft, _ in _rlimits():
        limit = min(limit, soft)
    return max(limit, 1)


def _status() -> dict[str, int]:
    return _kib_fields("/proc/self/status")


def available_memory() -> int:
    """Bytes a batch can use without the machine swapping or a limit
    refusing them: each limit of memory_limit() less what is in use under
    it, and the kernel's MemAvailable."""
    info = _meminfo()
    candidates = [info["MemAvailable"]] if "MemAvailable" in info else []
    for limit, usage in _cgroup_levels():
        if limit is not None:
            candidates.append(max(0, limit - (usage or 0)))
    status = _status() if _rlimits() else {}
    for soft, field in _rlimits():
        candidates.append(max(0, soft - status.get(field, 0)))
    return min(candidates) if candidates else 1 << 32
