"""The ledger of one batch: what became of every file.

Each job ends in exactly one state: written, skipped (and why), failed (the
one-line reason) or cancelled (not started, or abandoned, because the batch
was interrupted). The state is recorded once, at the one place that learns
it; the summary line, the interruption line, the exit status, the progress
bar and ``resize_files``' reports are all read from here. Recording a job
twice is a fault of the engine and raises."""

from __future__ import annotations

import threading
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterator

__all__ = ["WRITTEN", "SKIPPED", "FAILED", "CANCELLED", "STATES", "Entry", "Ledger"]

WRITTEN, SKIPPED, FAILED, CANCELLED = "written", "skipped", "failed", "cancelled"
STATES = (WRITTEN, SKIPPED, FAILED, CANCELLED)


@dataclass(frozen=True)
class Entry:
    source: Path
    target: Path | None
    state: str
    message: str = ""


class Ledger:
    """Entries in the order the files were found; thread-safe.

    `on_record(entry)` is called (under the ledger's lock, so in order) for
    every entry as it is recorded: the command line prints the failures
    and moves the progress bar there."""

    def __init__(self, on_record: Callable[[Entry], None] | None = None) -> None:
        self._lock = threading.RLock()
        self._entries: list[Entry | None] = []
        self._sources: list[tuple[Path, Path | None]] = []
        self._counts = dict.fromkeys(STATES, 0)
        self._listeners: list[Callable[[Entry], None]] = [] if on_record is None else [on_record]

    # Jobs are opened when they are found, and closed once.

    def open(self, source: Path, target: Path | None) -> int:
        with self._lock:
            self._entries.append(None)
            self._sources.append((Path(source), target))
            return len(self._entries) - 1

    def record(self, index: int, state: str, message: str = "") -> None:
        if state not in STATES:
            raise ValueError(f"unknown state {state!r}")
        with self._lock:
            if self._entries[index] is not None:
                raise RuntimeError(f"job {index} recorded twice: {self._entries[index]} and {state}")
            source, target = self._sources[index]
            entry = Entry(source, target, state, message)
            self._entries[index] = entry
            self._counts[state] += 1
            for listener in self._listeners:
                listener(entry)

    @contextmanager
    def listening(self, listener: Callable[[Entry], None]) -> Iterator[None]:
        """`listener(entry)` is called for every entry recorded in the block."""
        with self._lock:
            self._listeners.append(listener)
        try:
            yield
        finally:
            with self._lock:
                self._listeners.remove(listener)

    def refuse(self, source: Path | str, message: str) -> None:
        """A path that named no usable file: failed, with no target."""
        self.record(self.open(Path(source), None), FAILED, message)

    def is_open(self, index: int) -> bool:
        with self._lock:
            return self._entries[index] is None

    def cancel_open(self) -> int:
        """Every job still open is cancelled; returns how many."""
        with self._lock:
            remaining = [i for i, e in enumerate(self._entries) if e is None]
        for index in remaining:
            self.record(index, CANCELLED)
        return len(remaining)

    def count(self, state: str) -> int:
        with self._lock:
            return self._counts[state]

    def __len__(self) -> int:
        with self._lock:
            return len(self._entries)

    @property
    def closed(self) -> bool:
        with self._lock:
            return all(e is not None for e in self._entries)

    def entries(self) -> list[Entry]:
        """Every entry, in order; all jobs must be closed."""
        with self._lock:
            if any(e is None for e in self._entries):
                raise RuntimeError("the ledger has open jobs")
            return list(self._entries)  # type: ignore[arg-type]

    def __iter__(self) -> Iterator[Entry]:
        return iter(self.entries())
