"""Thread scaling of dpid_resize and cubic_resize.

Each function runs on one large shared image from 1, 2, 4 and 8 Python threads
at once; every thread makes the same number of calls. Throughput is calls per
second of wall time, the median of several rounds, and the speedup is that
throughput over the one-thread throughput. The computations release the
interpreter lock, so the speedup should stay near N up to the number of cores
(the argument work, the copy of the input for dpid_resize and the creation of
the result array run with the lock held, and memory bandwidth is shared).

Usage: python bench/bench_threads.py [--rounds 5] [--calls 6] [--size 2048]
"""

import argparse
import os
import statistics
import threading
import time

import numpy as np

import tresvale


def throughput(call, threads, calls_per_thread):
    start = threading.Barrier(threads + 1)
    done = []

    def worker():
        call()  # untimed: a new thread's first call also sets up its allocator arena
        start.wait()
        for _ in range(calls_per_thread):
            call()
        done.append(time.perf_counter())

    pool = [threading.Thread(target=worker) for _ in range(threads)]
    for t in pool:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in pool:
        t.join()
    return threads * calls_per_thread / (max(done) - t0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=6, help="calls per thread per round")
    parser.add_argument("--size", type=int, default=2048, help="input height and width")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4, 8])
    args = parser.parse_args()

    n = args.size
    image = np.random.default_rng(0).random((n, n, 3), np.float32)
    half = tresvale.cubic_resize(image, n // 2, n // 2)
    # (call, the part of it that runs with the interpreter lock held): for dpid_resize the
    # private copy of the input (a call with h = 0 does only that), for cubic_resize the
    # creation of the (not yet written) result array, which the computation then fills.
    cases = {
        f"dpid_resize {n}x{n}x3 -> {n // 4}x{n // 4}, l=0.5": (
            lambda: tresvale.dpid_resize(image, n // 4, n // 4, 0.5),
            lambda: tresvale.dpid_resize(image, 0, n // 4, 0.5)),
        f"cubic_resize {n}x{n}x3 -> {n // 2}x{n // 2}": (
            lambda: tresvale.cubic_resize(image, n // 2, n // 2),
            lambda: np.empty(half.shape, np.float32)),
    }
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"cores available: {cores}; {args.rounds} rounds of {args.calls} calls per thread; medians")
    print("bound: the speedup Amdahl's law allows when the locked share s of a call runs one at a time")
    print(f"{'case':<48} {'threads':>7} {'calls/s':>9} {'speedup':>8} {'per thread':>10} {'bound':>6}")
    for name, (call, locked) in cases.items():
        call()  # warm-up: page in the image, load NumPy's API
        # Interleaved, so that drifting clock speeds touch both alike.
        pairs = [(timed(call), timed(locked)) for _ in range(3 * args.rounds)]
        whole = statistics.median(p[0] for p in pairs)
        share = min(1.0, statistics.median(p[1] for p in pairs) / whole)
        base = None
        for threads in args.threads:
            rate = statistics.median(throughput(call, threads, args.calls) for _ in range(args.rounds))
            base = base or rate
            speedup = rate / base
            bound = 1.0 / (share + (1.0 - share) / threads)
            print(f"{name:<48} {threads:>7} {rate:>9.2f} {speedup:>7.2f}x {speedup / threads:>10.2f} {bound:>5.1f}x")
        print(f"{'':<48} locked share s = {share:.1%} of {whole * 1e3:.1f} ms")


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0

if __name__ == "__main__":
    main()
