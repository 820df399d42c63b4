"""tresvale-resize's batch engine: the conversions against their literal
NumPy form, the memory budget, and stopping on SIGINT and SIGTERM.

The batch tests run the tool in a child process under an address-space
limit. Files are made slow where it matters by a ``sitecustomize`` module on
the child's PYTHONPATH, which every process of the batch (the parent, the
fork server and its workers) imports at start-up."""

import os
import signal
import struct
import subprocess
import sys
import textwrap
import time
import zlib
from pathlib import Path

import numpy as np
import pytest

PIL_Image = pytest.importorskip("PIL.Image")
pytest.importorskip("tqdm")

try:
    import tresvale_resize as cli
except ImportError:  # running against a build tree rather than an install
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
    import tresvale_resize as cli

from tresvale_resize import convert  # noqa: E402

F32 = np.float32
PACKAGE_DIR = Path(cli.__file__).resolve().parents[1]


# ---------------------------------------------------------------- conversions


def literal_from_float(values, maximum):
    """The conversion back as the tool has always written it: float32
    product, widened to float64, NaN to 0, saturated, + 0.5, floor."""
    scaled = (values.astype(F32, copy=False) * F32(maximum)).astype(np.float64)
    scaled = np.nan_to_num(scaled, nan=0.0, posinf=float(maximum), neginf=0.0)
    np.clip(scaled, 0.0, float(maximum), out=scaled)
    return np.floor(scaled + 0.5).astype(np.uint8 if maximum == 255 else np.uint16)


def awkward_floats(shape, maximum, seed):
    """Values around every tie k + 0.5 of the product, out of range, NaN, inf."""
    rng = np.random.default_rng(seed)
    ties = (rng.integers(0, maximum, shape) + 0.5) / maximum
    x = ties.astype(F32)
    steps = rng.integers(-3, 4, shape)
    for _ in range(3):
        x = np.where(steps > 0, np.nextafter(x, F32(2)), np.where(steps < 0, np.nextafter(x, F32(-1)), x))
        steps = steps - np.sign(steps)
    flat = x.reshape(-1)
    specials = np.array([np.nan, np.inf, -np.inf, -0.0, -1e-8, 1.0, 1.0000001, 3.5, -7], dtype=F32)
    flat[rng.choice(flat.size, specials.size * 40)] = np.repeat(specials, 40)
    return x


@pytest.mark.parametrize("maximum", [255, 65535])
@pytest.mark.parametrize("shape", [(70000,), (37, 41), (301, 257, 3)])  # one block and many
def test_from_float_matches_the_literal_form(maximum, shape):
    x = awkward_floats(shape, maximum, seed=len(shape))
    got = cli.from_float(x, maximum)
    assert got.dtype == literal_from_float(x, maximum).dtype and got.shape == x.shape
    assert np.array_equal(got, literal_from_float(x, maximum))
    strided = x[..., ::-1] if x.ndim == 3 else x[::2]
    assert np.array_equal(cli.from_float(strided, maximum), literal_from_float(strided, maximum))


@pytest.mark.parametrize("dtype,maximum", [(np.uint8, 255), (np.uint16, 65535)])
def test_to_float_of_strided_codes_matches_the_literal_form(dtype, maximum):
    codes = np.random.default_rng(1).integers(0, maximum + 1, (53, 47, 4)).astype(dtype)
    for view in (codes, codes[:, :, :3], codes[:, :, 3], codes[::-1, ::2, 0::3]):
        got = cli.to_float(view, maximum)
        want = view.astype(F32) / F32(maximum)
        assert got.dtype == F32 and got.flags.c_contiguous
        assert np.array_equal(got.view(np.uint32), want.view(np.uint32))


@pytest.mark.parametrize("method", ["dpid", "cubic"])
@pytest.mark.parametrize("grey", [False, True])
def test_alpha_resize_matches_the_literal_form(method, grey):
    import tresvale

    rng = np.random.default_rng(2)
    colour = rng.random((61, 67) if grey else (61, 67, 3), dtype=F32)
    alpha = rng.random((61, 67), dtype=F32)
    alpha[:, :20] = 0  # fully transparent columns: resized alpha 0 there
    resize = (lambda im: tresvale.dpid_resize(im, 17, 19, 0.5)) if method == "dpid" else \
        (lambda im: tresvale.cubic_resize(im, 17, 19))
    weight = alpha if grey else alpha[:, :, None]
    c, a = resize((colour * weight).astype(F32)), resize(alpha)
    out_weight = a if grey else a[:, :, None]
    safe = np.where(out_weight > 0, out_weight, F32(1))
    want = np.where(out_weight > 0, c / safe, F32(0)).astype(F32)
    got_colour, got_alpha = cli.resize_image(colour, alpha, method, 17, 19, 0.5)
    assert (a <= 0).any() and (a > 0).any()
    assert np.array_equal(got_alpha.view(np.uint32), a.view(np.uint32))
    assert np.array_equal(got_colour.view(np.uint32), want.view(np.uint32))


@pytest.mark.parametrize("mode,shape,dtype", [("L", (37, 41), np.uint8), ("LA", (37, 41, 2), np.uint8),
                                              ("RGB", (37, 41, 3), np.uint8),
                                              ("RGBA", (37, 41, 4), np.uint8),
                                              ("I;16", (37, 41), np.uint16),
                                              ("P", (37, 41), np.uint8)])
def test_pixels_reads_pillow_memory_as_asarray_does(mode, shape, dtype):
    codes = np.random.default_rng(3).integers(0, 256 if dtype == np.uint8 else 65536, shape).astype(dtype)
    image = PIL_Image.fromarray(codes)
    if mode == "P":
        image = image.convert("P")  # not exported: the plain copy
    assert image.mode == mode
    view = convert.pixels(image)
    want = np.asarray(image)
    assert view.dtype == want.dtype and view.shape == want.shape and np.array_equal(view, want)
    image.close()
    del image
    assert np.array_equal(view, want)  # the view keeps Pillow's memory alive


# ---------------------------------------------------------------- batches in a child


SLOW_SITE = """
    import os, sys, time
    from PIL import Image
    _save = Image.Image.save
    def save(self, fp, *args, **kwargs):
        # A file named slow*: written completely into its temporary file,
        # then a long pause before it would be moved into place.
        _save(self, fp, *args, **kwargs)
        name = os.readlink(f"/proc/self/fd/{fp.fileno()}")  # the temporary file
        target = str(sys._getframe(1).f_locals.get("target", ""))  # the writer's final name
        log = os.environ.get("TRESVALE_TEST_LOG")
        if log:
            with open(log, "a") as handle:
                handle.write(f"{os.getpid()} {time.monotonic()} {name}\\n")
        if "slow" in os.path.basename(target) or os.environ.get("TRESVALE_TEST_PAUSE"):
            time.sleep(float(os.environ.get("TRESVALE_TEST_PAUSE", "60")))
    Image.Image.save = save
"""

# AddressSanitizer (tools/sanitize.sh preloads it) reserves terabytes of
# address space for its shadow memory: no address-space limit there.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")

CHILD = """
    import os, resource, sys
    if "asan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
    from tresvale_resize.launch import console
    sys.exit(console())
"""


def start_tool(tmp_path, argv, **env):
    site = tmp_path / "site"
    site.mkdir(exist_ok=True)
    (site / "sitecustomize.py").write_text(textwrap.dedent(SLOW_SITE))
    path = os.pathsep.join([str(site), str(PACKAGE_DIR), os.environ.get("PYTHONPATH", "")])
    full_env = dict(os.environ, PYTHONPATH=path, **env)
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(CHILD), *map(str, argv)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=full_env)


def make_inputs(folder, names, size=(40, 48)):
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(4)
    for name in names:
        PIL_Image.fromarray(rng.integers(0, 256, size + (3,), dtype=np.uint8)).save(folder / name)


def wait_for(condition, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False


def temporaries(folder):
    return sorted(p.name for p in Path(folder).rglob("*") if p.name.startswith(".") or p.suffix == ".part")


NAMES = ["a_fast.png", "b_fast.png", "c_slow.png", "d_slow.png", "e_slow.png", "f_slow.png"]


@pytest.mark.parametrize("signum,jobs", [(signal.SIGINT, 2), (signal.SIGTERM, 2), (signal.SIGTERM, 1),
                                         (signal.SIGINT, 1)])
def test_signal_stops_the_batch_and_leaves_no_temporary_file(tmp_path, signum, jobs):
    make_inputs(tmp_path / "in", NAMES)
    out = tmp_path / "out"
    proc = start_tool(tmp_path, [tmp_path / "in", "--size", "12x10!", "--out", out, "--jobs", jobs])
    busy = min(jobs, 2)
    # Both quick files written, and the slow ones sitting in their temporary files.
    assert wait_for(lambda: (out / "b_fast.png").exists() and len(temporaries(out)) == busy), \
        (proc.poll(), temporaries(out) if out.exists() else None)
    sent = time.monotonic()
    proc.send_signal(signum)
    _, err = proc.communicate(timeout=30)
    assert time.monotonic() - sent < 8
    assert proc.returncode == 128 + signum
    assert "Traceback" not in err and "Warning" not in err
    assert f"interrupted: 2 files written, {len(NAMES) - 2} not" in err
    assert len(err.strip().splitlines()) == 1
    assert temporaries(tmp_path) == []
    assert sorted(p.name for p in out.iterdir()) == ["a_fast.png", "b_fast.png"]
    for name in ["a_fast.png", "b_fast.png"]:
        with PIL_Image.open(out / name) as im:
            im.load()
            assert im.size == (12, 10)


def test_workers_clean_up_and_exit_when_the_parent_is_killed(tmp_path):
    make_inputs(tmp_path / "in", NAMES[2:])
    out = tmp_path / "out"
    log = tmp_path / "log"
    proc = start_tool(tmp_path, [tmp_path / "in", "--size", "12x10!", "--out", out, "--jobs", 2],
                      TRESVALE_TEST_LOG=str(log))
    assert wait_for(lambda: log.exists() and len(log.read_text().splitlines()) == 2)
    workers = [int(line.split()[0]) for line in log.read_text().splitlines()]
    proc.kill()
    proc.wait(timeout=30)

    def gone(pid):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        return False

    assert wait_for(lambda: all(gone(pid) for pid in workers), timeout=10)
    assert temporaries(tmp_path) == [] and list(out.iterdir()) == []


def test_tiny_budget_runs_files_one_at_a_time(tmp_path):
    names = [f"p{i}.png" for i in range(4)]
    make_inputs(tmp_path / "in", names)
    runs = {}
    for memory in ["1K", "1G"]:
        log = tmp_path / f"log{memory}"
        proc = start_tool(tmp_path, [tmp_path / "in", "--size", "12x10!", "--out", tmp_path / memory,
                                     "--jobs", 4, "--memory", memory],
                          TRESVALE_TEST_LOG=str(log), TRESVALE_TEST_PAUSE="0.6")
        _, err = proc.communicate(timeout=60)
        assert proc.returncode == 0, err
        assert sorted(p.name for p in (tmp_path / memory).iterdir()) == names
        ends = sorted(float(line.split()[1]) for line in log.read_text().splitlines())
        runs[memory] = ends
    # One at a time: each file's pause has ended before the next one's save.
    assert all(b - a >= 0.58 for a, b in zip(runs["1K"], runs["1K"][1:])), runs["1K"]
    # while a roomy budget runs them together
    assert any(b - a < 0.58 for a, b in zip(runs["1G"], runs["1G"][1:])), runs["1G"]


def png_header_only(path, height, width):
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"\0" * 64))
                     + chunk(b"IEND", b""))


@pytest.mark.skipif(SANITIZED, reason="the memory there is comes from an address-space limit")
def test_file_larger_than_the_memory_there_is_is_reported_not_attempted(tmp_path):
    make_inputs(tmp_path / "in", ["small.png"])
    png_header_only(tmp_path / "in" / "huge.png", 18000, 18000)  # about 1.3 GB decoded
    child = """
        import resource, sys
        vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
        room = (1 << 30) + vm
        resource.setrlimit(resource.RLIMIT_AS, (room, room))
        from tresvale_resize.launch import console
        sys.exit(console())
    """
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE_DIR), os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(child), str(tmp_path / "in"),
                           "--scale", "0.5", "--out", str(tmp_path / "out"), "--jobs", "2"],
                          capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 1, proc.stderr
    line, summary = proc.stderr.strip().splitlines()
    assert "1 written" in summary and "1 failed" in summary
    assert line.startswith(f"tresvale-resize: {tmp_path / 'in' / 'huge.png'}: needs about ")
    assert "18000 x 18000" in line and "GB" in line and "available" in line
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["small.png"]


@pytest.mark.parametrize("text,size", [("4G", 4 << 30), ("512M", 512 << 20), ("1.5GiB", 3 << 29),
                                       ("800k", 800 << 10), ("1000", 1000)])
def test_memory_sizes(text, size):
    from tresvale_resize.options import parse_memory as parse_size

    assert parse_size(text) == size


@pytest.mark.parametrize("text", ["", "4Q", "-1G", "0", "G"])
def test_bad_memory_size_is_a_usage_error(tmp_path, text):
    with pytest.raises(SystemExit) as exc:
        cli.main([str(tmp_path), "--out", str(tmp_path / "o"), "--scale", "0.5", "--memory", text])
    assert exc.value.code == 2
