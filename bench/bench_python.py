"""Benchmarks of the Python module marlox against what a numpy user would
reach for.

1. channel_array() and time_array() against a plain numpy copy of an array of
   the same size (a.copy()), and get_channel() and get_time() against numpy's
   own a.tolist(), on 1 million and 10 million samples. The goal: the array
   methods within 1.5 times a.copy(), the list methods within 1.5 times
   a.tolist().
2. Loading 8 files from a pool of 4 threads against loading them one after
   another: the interpreter lock is released while a file is read and
   decoded, so the threads overlap.

Run with the Python that has marlox installed (make test installs it into
.venv):  .venv/bin/python bench/bench_python.py [--quick]
Each figure is the best of several runs.
"""

import argparse
import os
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples"))
import rawfile  # noqa: E402

import marlox  # noqa: E402


def best(fn, repeat):
    """The shortest of `repeat` runs of fn(), in seconds."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def write_channel(path, count):
    block = rawfile.repeat_block(range(-1000, 1000, 7), count, "int16")
    with open(path, "wb") as f:
        f.write(rawfile.channel(block, "int16", factor=10 / 32767, dt=1e-4))


def conversions(tmp, counts, repeat):
    print("conversions (best of %d)" % repeat)
    print("%12s  %-16s %10s  %-12s %10s  %6s" % ("samples", "method", "ms", "numpy", "ms", "ratio"))
    for count in counts:
        path = os.path.join(tmp, "c%d.raw" % count)
        write_channel(path, count)
        m = marlox.marlox(path.encode())
        a = m.channel_array()
        assert a.shape == (count,) and a.dtype == np.float64
        rows = [
            ("channel_array", m.channel_array, "a.copy()", a.copy),
            ("time_array", m.time_array, "a.copy()", a.copy),
            ("get_channel", m.get_channel, "a.tolist()", a.tolist),
            ("get_time", m.get_time, "a.tolist()", a.tolist),
        ]
        for name, ours, ref_name, ref in rows:
            t_ours = best(ours, repeat)
            t_ref = best(ref, repeat)
            print("%12d  %-16s %10.2f  %-12s %10.2f  %6.2f"
                  % (count, name + "()", t_ours * 1e3, ref_name, t_ref * 1e3, t_ours / t_ref))
        del m, a


def parallel_loading(tmp, files, count, threads, repeat):
    paths = []
    for k in range(files):
        path = os.path.join(tmp, "p%d.raw" % k)
        write_channel(path, count)
        paths.append(path.encode())
    size = os.path.getsize(paths[0].decode())

    # Both build the list of 8 readers a program goes on to use; the list is
    # dropped after the clock has stopped.
    def timed(load):
        runs = []
        for _ in range(repeat):
            t0 = time.perf_counter()
            readers = load()
            runs.append(time.perf_counter() - t0)
            del readers
        return min(runs)

    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(marlox.marlox, paths))  # start the threads, fill the page cache
        t_seq = timed(lambda: [marlox.marlox(p) for p in paths])
        t_par = timed(lambda: list(pool.map(marlox.marlox, paths)))
    print("loading %d files of %d samples (%.1f MB each), best of %d"
          % (files, count, size / 1e6, repeat))
    print("  one after another: %8.1f ms" % (t_seq * 1e3))
    print("  %d threads:        %8.1f ms   speed-up %.2f" % (threads, t_par * 1e3, t_seq / t_par))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="smaller sizes, fewer runs")
    args = ap.parse_args()
    counts = [100_000, 1_000_000] if args.quick else [1_000_000, 10_000_000]
    repeat = 3 if args.quick else 7
    print("cpus: %d, numpy %s, Python %s" % (os.cpu_count(), np.__version__, sys.version.split()[0]))
    with tempfile.TemporaryDirectory() as tmp:
        conversions(tmp, counts, repeat)
        parallel_loading(tmp, 8, counts[-1], 4, repeat)


if __name__ == "__main__":
    main()
