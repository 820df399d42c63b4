"""tresvale-resize on a Dask cluster: --scheduler and resize_files(client=...)
against a LocalCluster of two worker processes (made once for the module),
the rules of a group of files (retries, stale temporary files, the memory
budget), interrupts, a worker killed mid-batch, and the missing extra."""

import logging
import os
import signal
import subprocess
import sys
import threading
import time
import warnings
from pathlib import Path

import numpy as np
import pytest

PIL_Image = pytest.importorskip("PIL.Image")
pytest.importorskip("tqdm")

import tresvale  # noqa: E402

try:
    import tresvale_resize as cli
except ImportError:  # running against a build tree rather than an install
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
    import tresvale_resize as cli

from support import run_python  # noqa: E402
from tresvale_resize import budget, runner, writing  # noqa: E402
from tresvale_resize.errors import FileError  # noqa: E402
from tresvale_resize.options import Settings  # noqa: E402
from tresvale_resize.pipeline import Job  # noqa: E402

# Where the package and the extension come from, for child interpreters.
IMPORT_PATH = os.pathsep.join(dict.fromkeys(
    p for p in [str(Path(cli.__file__).parents[1]), str(Path(tresvale.__file__).parent),
                *os.environ.get("PYTHONPATH", "").split(os.pathsep)] if p))
WAIT = 180  # seconds: generous, for a loaded machine, but bounded


# ---------------------------------------------------------------- fixtures


def image(shape, seed, dtype=np.uint8):
    """Smooth ramps with some noise (quick to encode, unlike pure noise)."""
    rng = np.random.default_rng(seed)
    top = 65535 if dtype == np.uint16 else 255
    y, x = np.mgrid[0:shape[0], 0:shape[1]]
    ramp = (y / shape[0] + x / shape[1]) * (top / 3)
    if len(shape) == 3:
        ramp = ramp[..., None] * (1 + np.arange(shape[2]) / 4)
    return np.clip(ramp + rng.integers(0, top // 32, size=shape), 0, top).astype(dtype)


def make_folder(root, count=0, shape=(40, 60)):
    """Nested folders of PNG, JPEG and TIFF files in several modes, one
    damaged file, and `count` more RGB files of `shape`."""
    files = {"a.png": image(shape + (3,), 1), "sub/b.jpg": image(shape, 2),
             "sub/deeper/c.tif": image(shape + (4,), 3), "sub/deeper/d.png": image(shape, 4, np.uint16),
             "other/e.png": image(shape + (2,), 5)}
    base = image(shape + (3,), 10)
    files.update({f"many/{i // 10}/f{i:03d}.png": np.roll(base, 7 * i, axis=1) for i in range(count)})
    for rel, codes in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        PIL_Image.fromarray(codes).save(root / rel, **({"compress_level": 1} if rel.endswith(".png") else {}))
    (root / "sub" / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n" + b"\0" * 40)
    return root


def tree(folder):
    """{relative path: bytes} of every file below `folder`."""
    return {p.relative_to(folder).as_posix(): p.read_bytes()
            for p in sorted(Path(folder).rglob("*")) if p.is_file()}


def leftovers(folder):
    return [p for p in Path(folder).rglob("*") if p.name.startswith(".") or p.suffix == ".part"]


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed")
    with warnings.catch_warnings():  # another cluster on this machine may hold the default HTTP port
        warnings.filterwarnings("ignore", "Port .* is already in use", UserWarning)
        local = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                         host="127.0.0.1", dashboard_address=None,
                                         silence_logs=logging.ERROR)
    with local, distributed.Client(local, timeout=WAIT) as client:
        client.wait_for_workers(2, timeout=WAIT)
        yield local.scheduler_address, client


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return make_folder(tmp_path_factory.mktemp("in"))


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    """A folder of 66 files (one damaged), long enough to interrupt, and
    its local results at a quarter of the size."""
    root = tmp_path_factory.mktemp("big")
    src = make_folder(root / "in", count=60, shape=(240, 320))
    return src, cli.resize_files(src, root / "local", scale=0.25), root / "local"


def tool(*argv, **kwargs):
    """tresvale-resize in a child process."""
    env = dict(os.environ, PYTHONPATH=IMPORT_PATH)
    return subprocess.Popen([sys.executable, "-m", "tresvale_resize", *map(str, argv), "--no-progress"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, **kwargs)


def finish(proc):
    out, err = proc.communicate(timeout=WAIT)
    return proc.returncode, err


# ---------------------------------------------------------------- same results as a local run


def test_command_line_on_the_cluster_matches_a_local_run(cluster, folder, tmp_path, capsys):
    address, _ = cluster
    local, remote = tmp_path / "local", tmp_path / "remote"
    assert cli.main([str(folder), "--scale", "0.5", "--out", str(local), "--no-progress"]) == 1
    assert cli.main([str(folder), "--scale", "0.5", "--out", str(local), "--no-progress",
                     "--skip-existing"]) == 1
    assert "tresvale-resize: 0 written, 5 skipped, 1 failed" in capsys.readouterr().err
    status, err = finish(tool(folder, "--scale", "0.5", "--out", remote, "--scheduler", address))
    assert status == 1, err
    broken = folder / "sub" / "broken.png"
    assert [line for line in err.splitlines()
            if line.startswith("tresvale-resize: ") and " written, " not in line] == \
        [f"tresvale-resize: {broken}: damaged PNG file"]
    assert "tresvale-resize: 5 written, 0 skipped, 1 failed" in err
    assert tree(remote) == tree(local) and len(tree(local)) == 5
    assert leftovers(tmp_path) == []
    status, err = finish(tool(folder, "--scale", "0.5", "--out", remote, "--scheduler", address,
                              "--skip-existing"))
    assert status == 1 and "0 written, 5 skipped, 1 failed" in err
    assert tree(remote) == tree(local)


def relative(reports, out):
    return [(r.source, r.target and r.target.relative_to(out), r.status, r.message) for r in reports]


def test_resize_files_with_a_client_gives_the_local_report(cluster, folder, tmp_path):
    _, client = cluster
    sources = [folder / "a.png", folder / "sub", tmp_path / "missing.png"]
    options = dict(method="cubic", size=(17, 23))
    here = cli.resize_files(sources, tmp_path / "here", **options)
    there = cli.resize_files(sources, tmp_path / "there", client=client, **options)
    assert relative(there, tmp_path / "there") == relative(here, tmp_path / "here")
    assert [(r.source.name, r.status) for r in here] == [
        ("missing.png", "failed"), ("a.png", "written"), ("b.jpg", "written"),
        ("broken.png", "failed"), ("c.tif", "written"), ("d.png", "written")]
    assert tree(tmp_path / "there") == tree(tmp_path / "here")
    # A rerun leaves the outputs alone: as failures by default, as skipped with skip_existing.
    again = cli.resize_files(sources, tmp_path / "there", client=client, **options)
    assert [r.status for r in again] == ["failed"] * 6
    assert again[1].message == f"{tmp_path / 'there' / 'a.png'} exists (use overwrite= to replace it)"
    again = cli.resize_files(sources, tmp_path / "there", client=client, skip_existing=True, **options)
    assert [r.status for r in again] == ["failed", "skipped", "skipped", "failed", "skipped", "skipped"]


# ---------------------------------------------------------------- failures of workers and of the run


def test_a_killed_worker_loses_no_file(cluster, big, tmp_path):
    _, client = cluster
    src, want, local = big
    out = tmp_path / "out"
    result = {}
    worker = threading.Thread(target=lambda: result.update(
        reports=cli.resize_files(src, out, client=client, scale=0.25)))
    worker.start()
    deadline = time.monotonic() + WAIT
    killed = None
    while killed is None and worker.is_alive() and time.monotonic() < deadline:
        busy = [address for address, keys in client.processing().items() if keys]
        if busy and len(list(out.rglob("*.png"))) >= 3:
            killed = client.run(os.getpid, workers=busy[:1])[busy[0]]
            os.kill(killed, signal.SIGKILL)
        time.sleep(0.01)
    worker.join(WAIT)
    assert killed is not None and not worker.is_alive()
    assert relative(result["reports"], out) == relative(want, local)
    assert tree(out) == tree(local)
    assert leftovers(tmp_path) == []
    client.wait_for_workers(2, timeout=WAIT)  # the nanny restarts it, for the tests after this one
    assert killed not in client.run(os.getpid).values()


@pytest.mark.parametrize("signum,status,rerun", [(signal.SIGINT, 130, True), (signal.SIGTERM, 143, False)])
def test_an_interrupt_stops_the_workers_and_a_rerun_finishes(cluster, big, tmp_path, signum, status,
                                                             rerun):
    address, client = cluster
    src, _, local = big
    out = tmp_path / "out"
    proc = tool(src, "--scale", "0.25", "--out", out, "--scheduler", address)
    deadline = time.monotonic() + WAIT
    while len(list(out.rglob("*.png"))) < 3 and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    proc.send_signal(signum)
    code, err = finish(proc)
    assert code == status, err
    written = tree(out)
    files = "file" if len(written) == 1 else "files"
    assert f"interrupted: {len(written)} {files} written, {66 - len(written)} not" in err
    assert 3 <= len(written) < 65
    time.sleep(0.5)  # nothing more arrives: the groups out have stopped
    assert tree(out) == written
    assert {k: v for k, v in tree(local).items() if k in written} == written
    assert leftovers(tmp_path) == []
    if not rerun:
        return
    reports = cli.resize_files(src, out, client=client, scale=0.25, skip_existing=True)
    statuses = [r.status for r in reports]
    assert statuses.count("written") == 65 - len(written) and statuses.count("skipped") == len(written)
    assert tree(out) == tree(local)


@pytest.fixture(scope="module")
def no_workers():
    """A scheduler with no worker: groups sent to it wait for ever."""
    distributed = pytest.importorskip("distributed")
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "Port .* is already in use", UserWarning)
        local = distributed.LocalCluster(n_workers=0, processes=False, protocol="tcp", host="127.0.0.1",
                                         dashboard_address=None, silence_logs=logging.ERROR)
    with local:
        yield local.scheduler_address


@pytest.fixture(scope="module")
def silent():
    """A local port that accepts connections and never answers."""
    import socket

    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    with server:
        yield f"tcp://127.0.0.1:{server.getsockname()[1]}"


@pytest.mark.parametrize("where,signum,status", [
    ("silent", signal.SIGINT, 130),       # connecting
    ("no_workers", signal.SIGTERM, 143),  # connected, waiting on groups no worker takes
])
def test_an_interrupt_while_connecting_or_waiting_ends_at_once(request, tmp_path, where, signum,
                                                               status):
    address = request.getfixturevalue(where)
    make_folder(tmp_path / "in")
    proc = tool(tmp_path / "in", "--scale", "0.5", "--out", tmp_path / "out", "--scheduler", address,
                "--connect-timeout", "60")
    time.sleep(2.0)
    sent = time.monotonic()
    proc.send_signal(signum)
    code, err = finish(proc)
    assert time.monotonic() - sent < 5 and code == status, (code, err)
    assert "Traceback" not in err and "interrupted: 0 files written, 6 not" in err, err
    assert not (tmp_path / "out").exists() or tree(tmp_path / "out") == {}


def test_without_dask_the_option_names_the_extra(tmp_path):
    make_folder(tmp_path / "in")
    code = f"""
        import sys
        sys.modules["distributed"] = None  # as if it were not installed
        from tresvale_resize import main
        status = main([{str(tmp_path / "in")!r}, "--scale", "0.5", "--out", {str(tmp_path / "o")!r},
                       "--scheduler", "tcp://127.0.0.1:8786"])
        assert status == 2, status
        assert main([{str(tmp_path / "in")!r}, "--scale", "0.5", "--out", {str(tmp_path / "o")!r}]) == 1
        assert "dask" not in sys.modules, "a local run imported dask"
    """
    proc = run_python(code, PYTHONPATH=IMPORT_PATH)
    assert proc.returncode == 0, proc.stderr
    assert 'install the dask extra: pip install "tresvale[dask]"' in proc.stderr


def test_jobs_does_not_apply_on_a_cluster(tmp_path):
    with pytest.raises(SystemExit) as exc:
        cli.main([str(tmp_path), "--size", "5x5", "--out", str(tmp_path / "o"), "--jobs", "2",
                  "--scheduler", "tcp://127.0.0.1:8786"])
    assert exc.value.code == 2


# ---------------------------------------------------------------- a group's rules, in this process


SETTINGS = Settings("dpid", (5, 5), None, 0.5, False)


def clock(folder):
    probe = folder / ".clock"
    probe.write_bytes(b"")
    try:
        return probe.stat().st_mtime_ns
    finally:
        probe.unlink()


def gone_pid():
    """The process ID of a process that has ended."""
    proc = subprocess.Popen([sys.executable, "-c", ""])
    proc.wait()
    return proc.pid


def test_a_retried_group_counts_its_own_outputs_and_removes_stale_temps(tmp_path):
    src = make_folder(tmp_path / "in")
    out = tmp_path / "out"
    names = ["a.png", "sub/b.jpg", "sub/deeper/c.tif", "other/e.png"]
    jobs = [Job(src / n, out / n) for n in names]
    old = out / "other" / "e.png"  # there before the run: not this run's output
    old.parent.mkdir(parents=True)
    old.write_bytes(b"older")
    (out / "sub" / "deeper").mkdir(parents=True)
    since = clock(out)
    os.utime(old, ns=(since - 10**9, since - 10**9))
    ctx = runner.RunContext(SETTINGS, since=since)
    first, _ = runner.run_group(jobs[:2], ctx)  # an attempt that died after two files
    assert [s for s, _ in first] == ["written", "written"]
    # It was writing the third when it died: its temporary file, last changed before the retry.
    deeper = out / "sub" / "deeper"
    dead = gone_pid()
    stale = deeper / f".tv{dead}-k3_9zq0x.part"
    # Not stale: a live writer's, one changed after the retry began (a writer on another
    # machine, whose process ID means nothing here), and names of other files.
    live = deeper / f".tv{os.getpid()}-k3_9zq0x.part"
    fresh = deeper / f".tv{dead}-q7_1ab2c.part"
    foreign = [live, fresh, deeper / "c.tif.part", deeper / f".tv{dead}-k3_9zq0x.tmp"]
    for path in [stale, *foreign]:
        path.write_bytes(b"partial")
    before = clock(out) - 10**9
    for path in [stale, *foreign]:
        os.utime(path, ns=(before, before))
    later = clock(out) + 3600 * 10**9
    os.utime(fresh, ns=(later, later))
    results, seconds = runner.run_group(jobs, ctx, retried=True)
    assert [s for s, _ in results] == ["written", "written", "written", "failed"]
    assert results[3][1] == f"{old} exists (use overwrite= to replace it)"
    assert not stale.exists() and all(p.exists() for p in foreign) and seconds > 0
    assert old.read_bytes() == b"older"
    skipping = runner.RunContext(SETTINGS, skip_existing=True, since=since)
    assert [s for s, _ in runner.run_group(jobs, skipping)[0]] == ["skipped"] * 4
    # A first attempt never takes an existing output for its own.
    assert [s for s, _ in runner.run_group(jobs[:1], ctx)[0]] == ["failed"]


def test_a_cancelled_group_stops_between_files(tmp_path):
    src = make_folder(tmp_path / "in")
    jobs = [Job(src / n, tmp_path / "out" / n) for n in ["a.png", "sub/b.jpg", "other/e.png"]]
    asked = []
    results, _ = runner.run_group(jobs, runner.RunContext(SETTINGS),
                                  cancelled=lambda: asked.append(1) or len(asked) > 1)
    assert [s for s, _ in results] == ["written", "cancelled", "cancelled"]
    assert sorted(p.name for p in (tmp_path / "out").rglob("*") if p.is_file()) == ["a.png"]


@pytest.mark.parametrize("name", ["a.png", "x.y.tif", ".hidden.png"])
def test_temp_names_of_atomic_writes_are_recognised(tmp_path, monkeypatch, name):
    seen = []

    def save(self, fp, *args, **kwargs):
        seen.extend(p.name for p in tmp_path.iterdir())
        raise OSError("stop")

    monkeypatch.setattr(PIL_Image.Image, "save", save)
    with pytest.raises(FileError, match="stop"):
        writing.write_atomically(PIL_Image.new("L", (2, 2)), tmp_path / name, "PNG", False)
    assert len(seen) == 1 and writing.temp_writer(seen[0]) == os.getpid()
    assert writing.temp_writer(name) is None and writing.temp_writer(seen[0] + ".png") is None


def test_memory_budget_holds_files_back_until_they_fit():
    admission = budget.Admission(100)
    order = []
    first_in = threading.Event()
    release = threading.Event()

    def hold(tag, nbytes):
        with admission.reserve(nbytes):
            order.append(tag)
            first_in.set()
            release.wait(10)

    a = threading.Thread(target=hold, args=("a", 60))
    a.start()
    first_in.wait(10)
    b = threading.Thread(target=hold, args=("b", 60))  # 120 > 100: waits for a
    b.start()
    time.sleep(0.2)
    assert order == ["a"]
    with admission.reserve(30):  # fits beside a
        order.append("small")
    release.set()
    a.join(10)
    b.join(10)
    assert order == ["a", "small", "b"]
    with admission.reserve(500):  # larger than the budget: runs alone
        order.append("huge")
    assert order[-1] == "huge"
