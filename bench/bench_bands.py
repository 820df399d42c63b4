"""The band entry (tresvale_resize._bands) against the whole-image path, and
the whole-image functions of this build against another build.

    PYTHONPATH=<build dir> python bench/bench_bands.py [--against <other build dir>] [--rounds N]

Part 1 (with --against): dpid_resize and cubic_resize of this build and of
the other one, timed alternately in two worker processes pinned to the same
core; medians and the ratio this / other.

Part 2: a 20-megapixel RGB uint8 photograph (5472 x 3648) into an 800-pixel
box, each way in a fresh process pinned to one core: the tool's whole-image
path (to_float, the resize, from_float) and the band entry with bands of
several heights. Time is the median of the rounds; memory is the peak
resident size of the process above what it held with the decoded image
(VmHWM, reset once the image is made), so the band figures include the converted input rows, the
tables and the result.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import textwrap

CASES = [  # (name, shape, h, w)
    ("3000x4000x3 -> 750x1000", (3000, 4000, 3), 750, 1000),
    ("3000x4000x3 -> 1300x1700", (3000, 4000, 3), 1300, 1700),
    ("4096x4096 -> 1024x1024", (4096, 4096), 1024, 1024),
]
CALLS = [("dpid l=0", 0.0), ("dpid l=0.5", 0.5), ("dpid l=1", 1.0), ("cubic", None)]

WORKER = textwrap.dedent("""
    import sys, time, json, os
    os.sched_setaffinity(0, {CORE})
    import numpy as np, tresvale
    cases = json.loads(sys.argv[1])
    rng = np.random.default_rng(0)
    images = [rng.random(shape, dtype=np.float32) for _, shape, _, _ in cases]
    for line in sys.stdin:
        k, lam = json.loads(line)
        _, _, h, w = cases[k]
        t = time.perf_counter()
        if lam is None:
            tresvale.cubic_resize(images[k], h, w)
        else:
            tresvale.dpid_resize(images[k], h, w, lam)
        print(time.perf_counter() - t, flush=True)
""")

PHOTO = textwrap.dedent("""
    import os, sys, time, json
    os.sched_setaffinity(0, {CORE})
    import numpy as np, tresvale
    from tresvale_resize import _bands
    from tresvale_resize.convert import to_float, from_float
    method, rows, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    H, W, h, w = 3648, 5472, 533, 800
    # Made without temporaries, so that the peak before the resize is the image.
    x = np.frombuffer(np.random.default_rng(0).bytes(H * W * 3), np.uint8).reshape(H, W, 3)
    def hwm():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmHWM"))
    # The peak resident size starts again from what is held now.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base = hwm()
    times = []
    widest = 0  # input rows of the largest band
    for _ in range(rounds):
        t = time.perf_counter()
        if rows == 0:
            f = to_float(x, 255)
            out = tresvale.dpid_resize(f, h, w, 0.5) if method == "dpid" else tresvale.cubic_resize(f, h, w)
            del f
            out = from_float(out, 255)
        else:
            plan = _bands.dpid_plan(x.shape, h, w, 0.5) if method == "dpid" else _bands.cubic_plan(x.shape, h, w)
            out = np.empty((h, w, 3), np.uint8)
            for r0 in range(0, h, rows):
                r1 = min(h, r0 + rows)
                first, end = _bands.input_rows(plan, r0, r1)
                widest = max(widest, end - first)
                out[r0:r1] = _bands.resize_rows(plan, x[first:end], first, r0, r1)
        times.append(time.perf_counter() - t)
    peak = hwm()
    print(json.dumps([sorted(times)[len(times) // 2], (peak - base) * 1024, widest * W * 3 * 4]))
""")


def env_with(build):
    env = dict(os.environ)
    env["PYTHONPATH"] = build
    return env


def compare_builds(other, rounds, core):
    this = os.environ.get("PYTHONPATH", "")
    code = WORKER.replace("{CORE}", "{%d}" % core)
    cases = json.dumps([(n, list(s), h, w) for n, s, h, w in CASES])
    workers = [subprocess.Popen([sys.executable, "-c", code, cases], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True, env=env_with(b)) for b in (this, other)]

    def timed(p, k, lam):
        p.stdin.write(json.dumps([k, lam]) + "\n")
        p.stdin.flush()
        return float(p.stdout.readline())

    print(f"whole-image calls, this build / {other}, medians of {rounds}, one core")
    print(f"{'case':28} {'call':12} {'this ms':>9} {'other ms':>9} {'ratio':>6}")
    for k, (name, *_rest) in enumerate(CASES):
        for call, lam in CALLS:
            for p in workers:
                timed(p, k, lam)  # warm up
            t = [[], []]
            for _ in range(rounds):
                for i, p in enumerate(workers):
                    t[i].append(timed(p, k, lam))
            a, b = statistics.median(t[0]), statistics.median(t[1])
            print(f"{name:28} {call:12} {a * 1e3:9.1f} {b * 1e3:9.1f} {a / b:6.3f}")
    for p in workers:
        p.stdin.close()
        p.wait()


def photo(rounds, core):
    code = PHOTO.replace("{CORE}", "{%d}" % core)
    print("\n20-Mpx RGB uint8 (5472 x 3648) -> 800 x 533, one core; memory above the decoded image")
    print("(band copy: the float32 input rows of the largest band, the bulk of a band's working set)")
    print(f"{'method':7} {'path':22} {'ms':>8} {'peak MB':>8} {'band copy MB':>13}")
    for method in ("dpid", "cubic"):
        for rows in (0, 8, 32, 128):
            out = subprocess.run([sys.executable, "-c", code, method, str(rows), str(rounds)], capture_output=True,
                                 text=True, check=True)
            t, peak, copy = json.loads(out.stdout)
            path = "whole image (tool)" if rows == 0 else f"bands of {rows} rows"
            print(f"{method:7} {path:22} {t * 1e3:8.1f} {peak / 1e6:8.1f} {copy / 1e6:13.1f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--against", help="another build directory to compare the whole-image calls with")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--core", type=int, default=os.sched_getaffinity(0).pop())
    args = ap.parse_args()
    if args.against:
        compare_builds(args.against, args.rounds, args.core)
    photo(args.rounds, args.core)


if __name__ == "__main__":
    main()
