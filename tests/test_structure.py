"""The batch tool's structure: its modules in layers with no import against
them and no cycle, and test modules that import no other test module."""

import ast
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]


def test_the_package_imports_only_down_its_layers():
    result = subprocess.run([sys.executable, str(REPO / "tools" / "import_layers.py"),
                             str(REPO / "python" / "tresvale_resize")],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "imports against the layers: 0" in result.stdout and "cycles: 0" in result.stdout


def test_no_test_module_imports_another():
    tests = {path.stem: path for path in Path(__file__).parent.glob("test_*.py")}
    found = []
    for name, path in tests.items():
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            modules = ([alias.name for alias in node.names] if isinstance(node, ast.Import)
                       else [node.module] if isinstance(node, ast.ImportFrom) and node.module else [])
            found += [(name, m) for m in modules if m.split(".")[0] in tests]
    assert found == []
