"""Helpers shared by the tests."""

import os
import subprocess
import sys
import textwrap

import numpy as np

import tresvale


def run_python(code, **env):
    """Run `code` in a fresh interpreter; returns the CompletedProcess."""
    full_env = dict(os.environ, **env)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=full_env, timeout=120)


def internal_failure_class():
    """The exception class that internal failures raise (provoked once with a rank-1 input)."""
    try:
        tresvale.dpid_resize(np.zeros(1, np.float32), 1, 1, 0.0)
    except BaseException as e:  # noqa: BLE001
        return type(e)
    raise AssertionError("a rank-1 input did not fail")
