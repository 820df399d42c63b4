"""The module object: attributes, signatures, re-import, sub-interpreters."""

import importlib
import inspect
import subprocess
import sys

import tresvale
from support import run_python




def test_module_attributes():
    assert tresvale.__name__ == "tresvale"
    assert tresvale.__doc__ == ""
    assert tresvale.__all__ == ["dpid_resize", "cubic_resize"]
    assert type(tresvale.__all__) is list
    own = {n for n in vars(tresvale) if n not in {"__file__", "__spec__", "__loader__", "__package__"}}
    assert own == {"__name__", "__doc__", "__all__", "dpid_resize", "cubic_resize"}


def test_function_signatures():
    for fn, sig in [(tresvale.dpid_resize, "(input, h, w, l)"), (tresvale.cubic_resize, "(input, h, w)")]:
        assert fn.__text_signature__ == sig
        assert str(inspect.signature(fn)) == sig
        assert fn.__doc__ is None
        assert fn.__module__ == "tresvale"
        assert fn.__self__ is tresvale
        assert type(fn).__name__ == "builtin_function_or_method"


def test_reimport_returns_same_module():
    dpid, all_list = tresvale.dpid_resize, tresvale.__all__
    del sys.modules["tresvale"]
    try:
        again = importlib.import_module("tresvale")
    finally:
        sys.modules["tresvale"] = tresvale
    assert again is tresvale
    assert again.dpid_resize is dpid and again.__all__ is all_list
    assert again.__all__ == ["dpid_resize", "cubic_resize"]


def test_import_does_not_import_numpy():
    r = run_python("""
        import sys, tresvale
        print('numpy' in sys.modules)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "False"


def test_sub_interpreter_is_refused():
    r = run_python("""
        import _xxsubinterpreters as interpreters
        import numpy as np
        import tresvale
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import tresvale")
        except Exception as e:
            print("refused:", type(e).__name__, e)
        else:
            print("imported")
        interpreters.destroy(sub)
        # The main interpreter's module keeps working.
        print(tresvale.cubic_resize(np.ones((2, 2), np.float32), 2, 2).tolist())
    """)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith("refused:"), r.stdout
    assert "ImportError" in lines[0] and "sub-interpreters" in lines[0]
    assert lines[1] == "[[1.0, 1.0], [1.0, 1.0]]"


def test_only_init_symbol_exported():
    import shutil

    nm = shutil.which("nm")
    if nm is None:
        return
    out = subprocess.run([nm, "-D", "--defined-only", tresvale.__file__], capture_output=True, text=True).stdout
    symbols = {line.split()[-1] for line in out.splitlines() if line.split()[1:2] and line.split()[1] in "TDBRVW"}
    assert symbols == {"PyInit_tresvale"}, symbols
