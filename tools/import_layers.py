#!/usr/bin/env python3
"""The import structure of the tresvale_resize package: its modules, the
imports between them (module-level and inside functions alike, each pair of
modules once), the imports that run against the layers (from a module to one
in a higher layer, or to one in the same layer that is not below it in the
listed order), and the import cycles.

    python3 tools/import_layers.py [PACKAGE_DIR]

Exit status 1 when an import runs against the layers or a cycle exists."""

from __future__ import annotations

import ast
import sys
from pathlib import Path

# Lowest first; a module may import only modules listed before it.
LAYERS = [
    ["version", "messages", "errors", "memory"],            # the texts, the machine
    ["convert", "colour", "orientation", "banding", "matlab", "crop"],  # pixels
    ["formats", "profiles", "options", "naming"],           # format tables, what to do
    ["decoders", "encoders", "writing", "bandio"],          # files in and out
    ["budget", "pipeline"],                                 # one file
    ["signals", "ledger", "runner", "workers"],             # running files
    ["inputs", "batch", "spread", "cluster", "streams"],    # a batch, or one stream
    ["files", "api", "demo"],                               # the Python API
    ["cli", "launch", "__init__", "__main__"],              # entry points
]


def imports_of(path: Path, package: set[str]) -> set[str]:
    tree = ast.parse(path.read_text(), str(path))
    found: set[str] = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            if node.module is None:  # from . import name
                for alias in node.names:
                    found.add(alias.name if alias.name in package else "__init__")
            else:
                found.add(node.module.split(".")[0])
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            parts = node.module.split(".")
            if parts[0] == "tresvale_resize":
                found.add(parts[1] if len(parts) > 1 else "__init__")
    found.discard(path.stem)
    return {name for name in found if name in package}


def cycles(graph: dict[str, set[str]]) -> list[list[str]]:
    """Strongly connected components with more than one module (Tarjan)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on: set[str] = set()
    out: list[list[str]] = []

    def visit(v: str) -> None:
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1:
                out.append(sorted(part))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


def main(argv: list[str]) -> int:
    folder = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parents[1] / "python" / "tresvale_resize"
    files = sorted(folder.glob("*.py"))
    package = {f.stem for f in files}
    graph = {f.stem: imports_of(f, package) for f in files}
    order = {name: i for i, name in enumerate(n for layer in LAYERS for n in layer)}
    unplaced = sorted(package - set(order))
    against = sorted((a, b) for a, targets in graph.items() for b in targets
                     if a in order and b in order and order[b] >= order[a])
    loops = cycles(graph)
    print(f"modules: {len(package)}")
    print(f"imports: {sum(len(t) for t in graph.values())}")
    print(f"imports against the layers: {len(against)}")
    for a, b in against:
        print(f"  {a} -> {b}")
    print(f"cycles: {len(loops)}")
    for loop in loops:
        print("  " + " <-> ".join(loop))
    if unplaced:
        print("modules in no layer: " + ", ".join(unplaced))
    return 1 if against or loops or unplaced else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
