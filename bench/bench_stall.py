"""How long another Python thread waits while N threads call dpid_resize.

    python3 bench/bench_stall.py [THREADS ...]    (default 1 4 15 60)

Each caller resizes a 1024 x 1024 x 3 image to 256 x 256 in a loop for 3 s;
a watcher thread sleeps 1 ms at a time and records the longest gap between
its wake-ups (the private copy of each input is made with the interpreter
lock held)."""

import sys
import threading
import time

import numpy as np

import tresvale


def measure(threads, seconds=3.0):
    image = np.random.default_rng(0).random((1024, 1024, 3), dtype=np.float32)
    stop = threading.Event()
    calls = [0] * threads

    def caller(i):
        while not stop.is_set():
            tresvale.dpid_resize(image, 256, 256, 0.5)
            calls[i] += 1

    gaps = []

    def watcher():
        last = time.perf_counter()
        while not stop.is_set():
            time.sleep(0.001)
            now = time.perf_counter()
            gaps.append(now - last)
            last = now

    workers = [threading.Thread(target=caller, args=(i,)) for i in range(threads)]
    watch = threading.Thread(target=watcher)
    watch.start()
    for w in workers:
        w.start()
    time.sleep(seconds)
    stop.set()
    for w in workers:
        w.join()
    watch.join()
    return max(gaps), len(gaps), sum(calls)


if __name__ == "__main__":
    counts = [int(x) for x in sys.argv[1:]] or [1, 4, 15, 60]
    print("threads  longest stall (s)  watcher wake-ups  calls")
    for n in counts:
        stall, wakes, calls = measure(n)
        print(f"{n:7d}  {stall:17.3f}  {wakes:16d}  {calls:5d}")
