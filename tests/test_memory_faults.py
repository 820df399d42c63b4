"""Memory faults: a failed allocation at every point of a call, and calls whose
working memory the machine cannot give.

Running out of memory is no bug of the module: the call ends in MemoryError (or,
where the failure cannot touch the outcome, in the call's ordinary result or
error), prints nothing, and the process goes on. Never a crash, an abort, an
internal failure or a hang.

The allocation failures come from `_testcapi.set_nomemory(start, stop)`, which
makes the interpreter's allocators (PyMem_*, PyObject_*) fail for the
allocations numbered start to stop - 1 after the call (stop 0: all of them).
Each point k runs in a process forked for it from one child interpreter, so a
"first call" really is the first in its process, and a crash ends only that fork.
"""

import json
import os
import sys

import pytest

from support import run_python

_testcapi = pytest.importorskip("_testcapi")

AS_LIMIT = 4 << 30  # address-space limit of the sweeps' children (not under ASan)
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

SWEEP = r"""
import json, os, resource, select, signal, sys, time
if "libasan" not in os.environ.get("LD_PRELOAD", ""):  # ASan's shadow memory needs the address space
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
import ctypes
import numpy as np, tresvale, _testcapi
if "TRESVALE_TEST_FAILER" in os.environ:
    failer = ctypes.CDLL(os.environ["TRESVALE_TEST_FAILER"])
    arm, disarm = failer.arm, failer.disarm  # looked up before anything fails
    arm(-1)
    disarm()

MODE, CALL, WARM = {mode!r}, {call!r}, {warm!r}
rgb = np.arange(48, dtype=np.float32).reshape(4, 4, 3) / np.float32(7)
rank1 = np.zeros(3, np.float32)
calls = {{
    "cubic": lambda: tresvale.cubic_resize(rgb, 2, 3),
    "dpid": lambda: tresvale.dpid_resize(rgb, 2, 3, 0.5),
    "bad argument": lambda: tresvale.cubic_resize(rgb, "x", 3),
    "internal": lambda: tresvale.dpid_resize(rank1, 1, 1, 0.0),
}}
call = calls[CALL]
expected = {{"cubic": tresvale.cubic_resize, "dpid": tresvale.dpid_resize}}.get(CALL)
if WARM:
    tresvale.cubic_resize(rgb, 1, 1)  # the once-per-process values, but no failure yet


def attempt(k):
    sys._getframe()  # this frame's object exists before any allocation can fail
    try:
        {arm}
        result = call()
        {disarm}
    except BaseException as e:
        {disarm}
        return type(e).__name__ + ": " + str(e)
    return "ok " + result.tobytes().hex()


def run(k):
    r_err, w_err = os.pipe()
    r_out, w_out = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r_err)
        os.close(r_out)
        os.dup2(w_err, 2)
        outcome = attempt(k)
        os.write(w_out, outcome.encode())
        os._exit(0)
    os.close(w_err)
    os.close(w_out)
    data = {{r_err: b"", r_out: b""}}
    pending = [r_err, r_out]
    deadline = time.monotonic() + 20
    while pending:
        ready, _, _ = select.select(pending, [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            os.kill(pid, signal.SIGKILL)
            break
        for fd in ready:
            chunk = os.read(fd, 1 << 16)
            if chunk:
                data[fd] += chunk
            else:
                pending.remove(fd)
    for fd in (r_err, r_out):
        os.close(fd)
    _, status = os.waitpid(pid, 0)
    code = "hang" if pending else os.waitstatus_to_exitcode(status)
    return [k, code, data[r_out].decode(errors="replace"), data[r_err].decode(errors="replace")]


baseline = run(2**31 - 2)  # no allocation fails
points = []
while len(points) < 3000:  # ends after 50 points in a row that changed nothing
    points.append(run(len(points)))
    if len(points) >= 50 and all(p[1:] == baseline[1:] for p in points[-50:]):
        break
print(json.dumps({{"baseline": baseline, "points": points}}))
"""


TESTCAPI = ('_testcapi.set_nomemory(k, k + 1 if MODE == "single" else 0)', "_testcapi.remove_mem_hooks()")
PRELOADED = ("arm(k)", "disarm()")


def sweep(mode, call, warm=False, least=100, hooks=TESTCAPI, **env):
    arm, disarm = hooks
    r = run_python(SWEEP.format(limit=AS_LIMIT, mode=mode, call=call, warm=warm, arm=arm, disarm=disarm), **env)
    assert r.returncode == 0, r.stderr[-3000:]
    data = json.loads(r.stdout)
    baseline = data["baseline"]
    assert baseline[1] == 0 and baseline[2], baseline
    assert len(data["points"]) > least, "the sweep met fewer allocations than the call makes"
    return baseline, data["points"]


def describe(points):
    return "\n".join(f"k={k} exit={code} outcome={out[:200]!r} stderr={err[:300]!r}"
                     for k, code, out, err in points[:10])


@pytest.mark.parametrize("call", ["cubic", "dpid"])
def test_first_call_with_one_failed_allocation_is_result_or_memory_error(call):
    baseline, points = sweep("single", call)
    assert baseline[2].startswith("ok ") and baseline[3] == "", baseline
    bad = [p for p in points
           if p[1] != 0 or not (p[2] == baseline[2] or p[2].startswith("MemoryError")) or p[3] != ""]
    assert bad == [], describe(bad)
    assert any(p[2].startswith("MemoryError") for p in points)


# The C library's allocator itself fails: also the C++ allocations of the module
# (diagnostics, the registry's tables, working buffers) and NumPy's own buffers.
FAILER_SOURCE = r"""
#include <errno.h>
#include <stddef.h>
extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
static long countdown = -1;  /* the allocation that fails, counted from arm(); -1: none */
void arm(long k) { countdown = k; }
void disarm(void) { countdown = -1; }
static int fails(void) {
    if (countdown < 0) return 0;
    if (countdown-- == 0) { errno = ENOMEM; return 1; }
    return 0;
}
void* malloc(size_t n) { return fails() ? NULL : __libc_malloc(n); }
void* calloc(size_t n, size_t m) { return fails() ? NULL : __libc_calloc(n, m); }
void* realloc(void* p, size_t n) { return fails() ? NULL : __libc_realloc(p, n); }
void* aligned_alloc(size_t a, size_t n) { return fails() ? NULL : __libc_memalign(a, n); }
void* memalign(size_t a, size_t n) { return fails() ? NULL : __libc_memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
    if (fails()) return ENOMEM;
    void* p = __libc_memalign(a, n);
    if (p == NULL) return ENOMEM;
    *out = p;
    return 0;
}
"""


@pytest.fixture(scope="module")
def failer(tmp_path_factory):
    import shutil
    import subprocess
    if SANITIZED:
        pytest.skip("the sanitizer's allocator comes first and cannot be interposed")
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the failing allocator")
    d = tmp_path_factory.mktemp("failer")
    (d / "failer.c").write_text(FAILER_SOURCE)
    subprocess.run([compiler, "-O2", "-shared", "-fPIC", "-o", str(d / "failer.so"), str(d / "failer.c")],
                   check=True)
    return str(d / "failer.so")


@pytest.mark.parametrize("call", ["cubic", "dpid", "internal"])
def test_first_call_with_one_failed_c_allocation_is_result_or_memory_error(call, failer):
    baseline, points = sweep("single", call, hooks=PRELOADED, LD_PRELOAD=failer, TRESVALE_TEST_FAILER=failer,
                             PYTHONMALLOC="malloc")
    expected = baseline[2] if call != "internal" else "InternalFailure: incompatible shapes"
    quiet = call != "internal"  # an internal failure writes its diagnostic
    bad = [p for p in points
           if p[1] != 0 or not (p[2].startswith(expected) or p[2].startswith("MemoryError"))
           or (quiet and p[3] != "")]
    assert bad == [], describe(bad)
    assert any(p[2].startswith("MemoryError") for p in points)


SCENARIOS = [
    # (mode, call, warm, expected outcome without faults)
    ("single", "internal", False, "InternalFailure: incompatible shapes"),
    ("onward", "internal", True, "InternalFailure: incompatible shapes"),
    ("single", "bad argument", False, "TypeError: argument 'h': "),
    ("single", "bad argument", True, "TypeError: argument 'h': "),
    ("onward", "bad argument", True, "TypeError: argument 'h': "),
]


@pytest.mark.parametrize("mode, call, warm, expected", SCENARIOS,
                         ids=[f"{c}-{m}-{'after a call' if w else 'first call'}" for m, c, w, _ in SCENARIOS])
def test_first_failure_when_memory_runs_out_is_still_an_exception(mode, call, warm, expected):
    """The first failure of a process needs memory itself: for the internal-failure
    class, the exception, its message. Without it the call ends in MemoryError."""
    baseline, points = sweep(mode, call, warm, least=60 if warm else 100)
    assert baseline[2].startswith(expected), baseline
    bad = [p for p in points if p[1] != 0 or not (p[2].startswith(expected) or p[2].startswith("MemoryError"))]
    assert bad == [], describe(bad)
    assert any(p[2].startswith("MemoryError") for p in points)


# ---- calls whose working memory the machine cannot give -------------------------
#
# Tall, thin results need many times the result's size in per-row tables and
# buffers, each small enough for the kernel's overcommit check on its own. Their
# total must be refused before it is mapped and written, with MemoryError.

def machine_bytes():
    """RAM plus swap, as /proc/meminfo gives them."""
    fields = {}
    with open("/proc/meminfo") as f:
        for line in f:
            name, value = line.split(":", 1)
            fields[name] = int(value.split()[0]) * 1024
    return fields["MemTotal"] + fields.get("SwapTotal", 0)


WORKING_MEMORY = r"""
import os, resource, sys, time
limit = {limit}
if limit:
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
resource.setrlimit(resource.RLIMIT_CPU, (60, 60))
with open("/proc/self/oom_score_adj", "w") as f:
    f.write("1000")  # should anything go wrong, this process is the one to go
import numpy as np, tresvale
grey = np.ones((4, 4), np.float32)
call = {{"dpid": lambda h: tresvale.dpid_resize(grey, h, 1, 0.5),
         "cubic": lambda h: tresvale.cubic_resize(grey, h, 1)}}[{fn!r}]
started = time.monotonic()
try:
    call({h})
    print("no error")
except MemoryError as e:
    print("MemoryError", str(e).startswith("memory allocation of ") and str(e).endswith(" bytes failed"))
print("seconds", time.monotonic() - started)
with open("/proc/self/status") as f:  # VmHWM: this image's peak (ru_maxrss survives exec)
    print("peak MiB", next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) // 1024)
print(tresvale.cubic_resize(grey, 2, 2).tolist())
"""

WATCHDOG_RSS = 1 << 30  # a child that holds more than this is stopped at once


def run_watched(code):
    """Runs `code` in a child, stopped as soon as its resident memory passes
    WATCHDOG_RSS, or after 60 s; returns (stdout, stderr, what stopped it)."""
    import subprocess
    import time
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    stopped = None
    deadline = time.monotonic() + 60
    while child.poll() is None:
        try:
            with open(f"/proc/{child.pid}/status") as f:
                rss = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))
        except (OSError, StopIteration):
            rss = 0
        if rss > WATCHDOG_RSS or time.monotonic() > deadline:
            stopped = f"resident {rss >> 20} MiB" if rss > WATCHDOG_RSS else "timeout"
            child.kill()
            break
        time.sleep(0.002)
    out, err = child.communicate()
    return out, err, stopped


# h = limit / TALL_THIN[fn], for grey 4 x 4 -> h x 1: the result and each table
# alone pass the kernel's overcommit check (each is below the limit), their total
# (some 16 x the result for dpid, 30 x for cubic) does not. On this machine dpid's
# h is about 2^31. Should a change make these calls need much less memory, they
# would fit and compute, and the watchdog would stop them: raise h then.
TALL_THIN = {"dpid": 10, "cubic": 60}


@pytest.mark.parametrize("fn", list(TALL_THIN))
@pytest.mark.parametrize("where", ["this machine", "address-space limit"])
def test_tall_thin_result_beyond_memory_is_memory_error_before_anything_is_written(fn, where):
    if SANITIZED:
        # Its shadow memory needs the whole address space, and its allocator
        # writes shadow pages for every large mapping, so neither the limit nor
        # the resident size means here what it means in a plain build.
        pytest.skip("not meaningful under AddressSanitizer")
    limit = machine_bytes() if where == "this machine" else 2 << 30
    h = limit // TALL_THIN[fn]
    out, err, stopped = run_watched(WORKING_MEMORY.format(limit=0 if where == "this machine" else limit,
                                                          fn=fn, h=h))
    assert stopped is None, f"stopped the child ({stopped}): the call wrote its tables\n{out}{err[-2000:]}"
    lines = out.splitlines()
    assert lines[0] == "MemoryError True", out + err[-2000:]
    assert float(lines[1].split()[1]) < 5, out
    assert int(lines[2].split()[2]) < 512, out
    assert lines[3] == "[[1.0, 1.0], [1.0, 1.0]]"
    assert err == ""
