"""fork() while another thread writes an internal-failure diagnostic.

The writer holds the diagnostic lock while it writes; with standard error a full
pipe it blocks there. A child forked meanwhile must still report its own
failures (Python's multiprocessing forks by default on Linux), and the fork
itself must not wait for the writer.
"""

from support import run_python

FORK_WHILE_WRITING = r"""
import fcntl, os, signal, sys, threading, time
import numpy as np, tresvale

no_rows = np.zeros((0, 3), np.float32)

def fail():
    try:
        tresvale.cubic_resize(no_rows, 2, 2)  # fails in the tables, inside the computation, lock released
    except BaseException as e:
        return type(e).__name__

# Standard error becomes a pipe that nobody reads, filled to the brim.
r, w = os.pipe()
fcntl.fcntl(w, fcntl.F_SETFL, os.O_NONBLOCK)
for size in (1 << 16, 4096, 1):
    try:
        while True:
            os.write(w, b"x" * size)
    except BlockingIOError:
        pass
fcntl.fcntl(w, fcntl.F_SETFL, 0)
real_stderr = os.dup(2)
os.dup2(w, 2)

writer = threading.Thread(target=fail)
writer.start()
# Until the writer sits in write(2, ...) (x86-64 and aarch64 syscall numbers).
deadline = time.monotonic() + 20
while True:
    try:
        with open(f"/proc/self/task/{writer.native_id}/syscall") as f:
            fields = f.read().split()
        if fields[0] in ("1", "64") and int(fields[1], 16) == 2:
            break
    except OSError:
        time.sleep(1.0)  # no /proc syscall view: give the writer time instead
        break
    if time.monotonic() > deadline:
        sys.exit("the writer never blocked on standard error")
    time.sleep(0.01)

started = time.monotonic()
pid = os.fork()
if pid == 0:
    os.dup2(real_stderr, 2)
    os.write(1, f"child {fail()}\n".encode())
    os._exit(0)
print("fork returned", time.monotonic() - started < 5)
deadline = time.monotonic() + 10
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print("child exit", os.waitstatus_to_exitcode(status))
        break
    if time.monotonic() > deadline:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        print("child blocked")
        break
    time.sleep(0.02)
sys.stdout.flush()

# Let the writer finish: read the pipe until it is done.
os.set_blocking(r, False)
while writer.is_alive():
    try:
        os.read(r, 1 << 16)
    except BlockingIOError:
        time.sleep(0.01)
writer.join()
os.dup2(real_stderr, 2)
print("writer done")
"""


def test_child_forked_while_a_diagnostic_is_written_reports_its_own_failure():
    r = run_python(FORK_WHILE_WRITING)
    assert r.returncode == 0, r.stderr[-2000:]
    lines = r.stdout.splitlines()
    assert "fork returned True" in lines, r.stdout
    assert "child InternalFailure" in lines and "child exit 0" in lines, r.stdout
    assert lines[-1] == "writer done", r.stdout
    # The child's diagnostic went to its own standard error.
    assert "attempt to calculate the remainder with a divisor of zero" in r.stderr
