"""tresvale-resize accounts for every file and never writes an input: a
worker killed at a random moment, outputs that would land on inputs, closed
and stuck standard streams, signals from interpreter start, and scheduler
addresses checked before any connection. Every run is a child process under
an address-space limit."""

import hashlib
import os
import random
import re
import signal
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

PIL_Image = pytest.importorskip("PIL.Image")
pytest.importorskip("tqdm")

from support import package_root  # noqa: E402

PACKAGE_DIR = package_root()
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")

CHILD = """
    import os, resource, sys
    if "asan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
    from tresvale_resize.launch import console
    sys.exit(console())
"""

SUMMARY = re.compile(r"(\d+) written, (\d+) skipped, (\d+) failed in")


def tool(argv, **kwargs):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE_DIR), os.environ.get("PYTHONPATH", "")]))
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(CHILD), *map(str, argv)],
                            env=env, **kwargs)


def run_tool(argv, timeout=60, **kwargs):
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    proc = tool(argv, text=True, **kwargs)
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, err


def make_images(folder, names, size=(40, 48)):
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(7)
    for name in names:
        PIL_Image.fromarray(rng.integers(0, 256, size + (3,), dtype=np.uint8)).save(folder / name)


def digests(folder):
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(Path(folder).iterdir())}


def temporaries(folder):
    return sorted(p.name for p in Path(folder).rglob("*") if p.name.startswith(".") or p.suffix == ".part")


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as handle:
            return [int(x) for x in handle.read().split()]
    except OSError:
        return []


# ---------------------------------------------------------------- the ledger against the disk


def kill_round(folder, seed):
    """One batch of six files on two workers; one worker (a grandchild: the
    fork server's child) gets SIGKILL at a random moment. Returns what the
    tool said and what is on disk."""
    rng = random.Random(seed)
    names = [f"p{i}.png" for i in range(6)]
    make_images(folder / "in", names, size=(1200, 1000))
    out = folder / "out"
    proc = tool([folder / "in", "--scale", "0.25", "--method", "dpid", "--out", out, "--jobs", 2],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    workers = []
    while time.monotonic() < deadline and proc.poll() is None and not workers:
        workers = [w for c in children(proc.pid) for w in children(c)]  # the fork server's children
        time.sleep(0.01)
    time.sleep(rng.uniform(0.0, 0.4))
    victim = rng.choice(workers) if workers else None
    if victim is not None:
        try:
            os.kill(victim, signal.SIGKILL)
        except ProcessLookupError:
            victim = None
    _, err = proc.communicate(timeout=60)
    on_disk = sorted(p.name for p in out.iterdir()) if out.exists() else []
    return proc.returncode, err, on_disk, names, temporaries(folder)


@pytest.mark.skipif(SANITIZED, reason="worker timing under the sanitizers")
def test_a_killed_worker_loses_no_file_from_the_ledger(tmp_path):
    rounds = 20
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda i: kill_round(tmp_path / f"r{i}", i), range(rounds)))
    died = 0
    for status, err, on_disk, names, temps in results:
        assert "Traceback" not in err, err
        match = SUMMARY.search(err)
        assert match is not None, err
        written, skipped, failed = map(int, match.groups())
        lost = [line for line in err.splitlines() if "the worker process died (killed by signal 9)" in line]
        died += bool(lost)
        # The ledger is the disk: what it calls written is there, what
        # failed is named, nothing else, and nothing half-written is left.
        assert written == len(on_disk) and written + failed == len(names), err
        assert len(lost) == failed, err
        assert {line.split(": ")[1].rsplit("/", 1)[1] for line in lost} == set(names) - set(on_disk)
        assert status == (1 if failed else 0), err
        assert temps == []
    assert died >= 3, f"only {died} of {rounds} rounds killed a busy worker"


# ---------------------------------------------------------------- inputs are never written


@pytest.mark.parametrize("names,argv,refused", [
    # a.gif's result would be a.png, an input; and every input's own result lands on itself
    (["a.png", "a.gif"], ["--out", "{in}", "--overwrite"], {"a.png": "itself", "a.gif": "a.png"}),
    # with --format png, b.jpg's result would replace the input b.png; c.png is new
    (["b.png", "b.jpg", "c.jpg"], ["--out", "{in}", "--format", "png", "--overwrite"],
     {"b.png": "itself", "b.jpg": "b.png"}),
    (["d.png", "e.jpg"], ["--out", ".", "--overwrite"], {"d.png": "itself", "e.jpg": "itself"}),
])
def test_no_output_replaces_an_input(tmp_path, names, argv, refused):
    folder = tmp_path / "in"
    make_images(folder, names)
    before = digests(folder)
    args = [a.format(**{"in": folder, "out": tmp_path / "out"}) for a in argv]
    status, err = run_tool([folder if "." not in args else ".", "--scale", "0.5", *args],
                           cwd=folder if "." in args else None)
    after = digests(folder)
    assert {name: after[name] for name in before} == before, err
    lines = err.strip().splitlines()
    for source, target in refused.items():
        line, = [x for x in lines if re.search(rf"(: |/){re.escape(source)}: ", x)]
        assert "not written" in line and "input" in line
        if target != "itself":
            assert target in line.split(": ", 2)[2], line
    assert status == 1 and f"{len(names) - len(refused)} written" in lines[-1], err


def test_in_place_replaces_each_input_by_its_own_result_only(tmp_path):
    folder = tmp_path / "in"
    make_images(folder, ["a.png", "b.jpg", "a.gif"], size=(40, 48))
    PIL_Image.open(folder / "b.jpg").save(folder / "b.jpg", dpi=(300, 300))
    os.chmod(folder / "a.png", 0o640)
    gif_before = digests(folder)["a.gif"]
    status, err = run_tool([folder, "--scale", "0.5", "--in-place"])
    lines = err.strip().splitlines()
    assert status == 1 and "2 written, 0 skipped, 1 failed" in lines[-1], err
    [refused] = [x for x in lines if "a.gif: " in x]
    assert "a.png" in refused.split(": ", 2)[2] and "not written" in refused
    for name in ["a.png", "b.jpg"]:
        with PIL_Image.open(folder / name) as im:
            assert im.size == (24, 20)
            if name == "b.jpg":
                assert tuple(round(v) for v in im.info["dpi"]) == (300, 300)
    assert os.stat(folder / "a.png").st_mode & 0o777 == 0o640
    assert digests(folder)["a.gif"] == gif_before and temporaries(folder) == []
    for extra in (["--out", tmp_path / "o"], ["--skip-existing"]):
        status, err = run_tool([folder, "--scale", "0.5", "--in-place", *extra])
        assert status == 2 and "--in-place" in err and "Traceback" not in err


# ---------------------------------------------------------------- streams and signals


@pytest.mark.parametrize("streams", ["stderr closed", "stdout and stdin closed", "stderr a full pipe"])
def test_the_tool_works_with_closed_or_stuck_streams(tmp_path, streams):
    make_images(tmp_path / "in", ["a.png", "b.png"])
    (tmp_path / "in" / "bad.png").write_bytes(b"not an image")
    out = tmp_path / "out"
    argv = [tmp_path / "in", "--scale", "0.5", "--out", out, "--jobs", 1]
    if streams == "stderr a full pipe":
        read, write = os.pipe()
        os.set_blocking(write, False)
        try:
            while True:
                os.write(write, b"x" * 65536)
        except BlockingIOError:
            pass
        os.set_blocking(write, True)
        proc = tool(argv, stdout=subprocess.DEVNULL, stderr=write)
        os.close(write)
        status = proc.wait(timeout=60)
        os.close(read)
    else:
        closed = {"stderr closed": ["2"], "stdout and stdin closed": ["0", "1"]}[streams]
        script = " ".join(f"{n}>&-" if n != "0" else "0<&-" for n in closed)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE_DIR), os.environ.get("PYTHONPATH", "")]))
        command = f'exec "$0" -c "$1" "$2" --scale 0.5 --out "$3" --jobs 1 {script}'
        proc = subprocess.run(["sh", "-c", command, sys.executable, textwrap.dedent(CHILD),
                               str(tmp_path / "in"), str(out)], env=env, timeout=60,
                              capture_output=streams != "stderr closed")
        status = proc.returncode
    assert status == 1  # bad.png failed; the others are written
    assert sorted(p.name for p in out.iterdir()) == ["a.png", "b.png"]


def catches(pid, signum):
    try:
        with open(f"/proc/{pid}/status") as handle:
            mask = next(int(line.split()[1], 16) for line in handle if line.startswith("SigCgt:"))
    except (OSError, StopIteration):
        return False
    return bool(mask >> (signum - 1) & 1)


def signal_round(folder, signum, delay):
    """The signal `delay` seconds after the tool's first own step (while the
    interpreter itself starts up, the signal is the interpreter's)."""
    make_images(folder / "in", ["a.png", "b.png"])
    proc = tool([folder / "in", "--scale", "0.5", "--out", folder / "out", "--jobs", 1],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # SIGTERM is caught from the moment the tool watches for signals.
    deadline = time.monotonic() + 30
    while not catches(proc.pid, signal.SIGTERM) and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.001)
    time.sleep(delay)
    proc.send_signal(signum)
    _, err = proc.communicate(timeout=60)
    return proc.returncode, err


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_at_any_moment_gives_no_traceback(tmp_path, signum):
    delays = [0.0, 0.02, 0.05, 0.1, 0.15, 0.2, 0.3, 0.45, 0.6, 0.8]
    with ThreadPoolExecutor(5) as pool:
        results = list(pool.map(lambda d: signal_round(tmp_path / str(d), signum, d), delays))
    for (status, err), delay in zip(results, delays):
        assert "Traceback" not in err, (delay, err)
        if status in (-signum, 128 + signum):
            # the interruption line exactly when a batch had started
            started = "interrupted:" in err
            assert started or "written" not in err, (delay, err)
        else:
            assert status == 0 and "2 written" in err, (delay, status, err)


# The console script as the installer writes it.
ENTRY_SCRIPT = """import re
import sys
from tresvale_resize.launch import console
if __name__ == '__main__':
    sys.exit(console())
"""


def entry_round(folder, delay):
    """SIGINT `delay` seconds after the console script is started."""
    make_images(folder / "in", ["a.png"])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE_DIR), os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.Popen([sys.executable, "-c", ENTRY_SCRIPT, folder / "in", "--scale", "0.5",
                             "--out", folder / "out", "--jobs", "1"],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(delay)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=60)
    return proc.returncode, err


def test_a_signal_while_the_entry_point_loads_never_unwinds_through_the_tool(tmp_path):
    # Across the whole start-up: the interpreter's own (site, the script's
    # "import re"), where a KeyboardInterrupt is the interpreter's to report,
    # then the package, the command line and its imports.
    delays = [0.002 * i for i in range(40)]
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda d: entry_round(tmp_path / f"{d:.3f}", d), delays))
    entry = (str(PACKAGE_DIR / "tresvale_resize" / "__init__.py"),
             str(PACKAGE_DIR / "tresvale_resize" / "launch.py"))
    for (status, err), delay in zip(results, delays):
        # At most the loading of the entry point itself, before its first statement.
        frames = [line.split('"')[1] for line in err.splitlines() if line.startswith('  File "')]
        ours = [frame for frame in frames if "tresvale_resize" in frame]
        assert all(frame.endswith(entry) for frame in ours), (delay, err)
        assert status in (-signal.SIGINT, 128 + signal.SIGINT, 0, 1), (delay, status, err)
        assert status != 1 or "Fatal Python error" in err, (delay, err)


# ---------------------------------------------------------------- the cluster client


@pytest.mark.parametrize("address", ["tcp://host", "http://host:8786", "tcp://host:99999",
                                     "tcp://:8786", "tcp://host:port", "tcp://host:8786/path"])
def test_a_malformed_scheduler_is_one_line_before_connecting(tmp_path, address):
    make_images(tmp_path / "in", ["a.png"])
    started = time.monotonic()
    status, err = run_tool([tmp_path / "in", "--scale", "0.5", "--out", tmp_path / "out",
                            "--scheduler", address], timeout=30)
    assert status == 2 and time.monotonic() - started < 10
    assert "--scheduler" in err and "Traceback" not in err, err


# A signal whose handler runs inside a weakref callback (or a finaliser):
# Python cannot pass the handler's exception on from there.
SWALLOWED = """
import os, signal, sys, time, weakref
from tresvale_resize.signals import Interrupted, Interruption, Terminated, Watch

class Thing:
    pass

def callback(ref):
    os.kill(os.getpid(), signal.SIGINT)
    for _ in range(10000):  # the handler runs in here
        pass

watch = Watch()
watch.install()
thing = Thing()
ref = weakref.ref(thing, callback)
try:
    if sys.argv[1] == "batch":
        with Interruption(grace=0) as stop, stop.abandoning():
            del thing
            time.sleep(0.5)
    else:
        del thing
        time.sleep(0.5)
    print("not raised")
except (Terminated, Interrupted) as exc:
    print(type(exc).__name__, exc.signum, len(watch.received))
"""


@pytest.mark.parametrize("where, raised", [("watch", "Terminated 2 1"), ("batch", "Interrupted 2 1")])
def test_a_signal_in_a_weakref_callback_is_raised_after_it_silently(where, raised):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE_DIR), os.environ.get("PYTHONPATH", "")]))
    result = subprocess.run([sys.executable, "-c", SWALLOWED, where], env=env, capture_output=True,
                            text=True, timeout=60)
    assert (result.stdout.strip(), result.stderr) == (raised, "")
