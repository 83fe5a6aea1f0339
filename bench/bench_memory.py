#!/usr/bin/env python3
"""What a long-running Python process keeps after it has dropped what it
loaded: the resident memory after `del` and `gc.collect()`, against before.

  bench_memory.py [--tmp DIR]

For each recording, from 1 MB to 400 MB of samples, a fresh interpreter
loads it with marlox(path) + channel_array() 1, 4 and 20 times (dropping the
reader and the array after each load) and reports its resident size
(/proc/self/statm) after the first, the fourth and the twentieth drop, less
what it had before the first load; the target is 64 MiB at most. The time
is the best load, the peak the resident size with the reader and the array
held. `make bench` runs
these rows as part of its table (bench/run.py); alone, this prints them.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
MIB = 1 << 20
BOUND_MIB = 64
LOADS = (1, 4, 20)
# (MB of samples, sample type); 400 MB of int16 would need 3.6 GB loaded.
SIZES = [(1, "int16"), (4, "int16"), (20, "int16"), (100, "int16"), (400, "float64")]
BYTES = {"int16": 2, "float64": 8}

# The child: numpy imported and a small recording loaded and dropped once
# before the first figure, so that what stays for good counts as before.
_CHILD = r"""
import gc, json, os, sys, time
import marlox, numpy
PAGE = os.sysconf("SC_PAGE_SIZE")
def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE
path, warm, loads = os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2]), [int(n) for n in sys.argv[3:]]
a = marlox.marlox(warm).channel_array()
del a
gc.collect()
before = resident()
peak, after, best = 0, {}, float("inf")
for k in range(1, max(loads) + 1):
    t0 = time.perf_counter()
    m = marlox.marlox(path)
    a = m.channel_array()
    best = min(best, time.perf_counter() - t0)
    peak = max(peak, resident())
    del m, a
    gc.collect()
    if k in loads:
        after[k] = resident() - before
print(json.dumps({"peak": peak, "after": after, "best": best}))
"""


def generate(path: Path, mb: int, dtype: str) -> Path:
    subprocess.run([sys.executable, str(REPO / "examples" / "make_examples.py"), "--big", str(path),
                    "--samples", str(mb * 1_000_000 // BYTES[dtype]), "--type", dtype],
                   check=True, stdout=subprocess.DEVNULL)
    return path


def measure(path: Path, warm: Path) -> dict:
    out = subprocess.run([sys.executable, "-c", _CHILD, str(path), str(warm), *map(str, LOADS)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def memory_section(table, row, d: Path) -> None:
    """Adds the rows to `table` (bench/run.py's Table; `row` its Row type),
    with the recordings generated into d and removed again."""
    try:
        import marlox  # noqa: F401
        import numpy  # noqa: F401
    except ImportError as e:
        table.section(f"memory given back: skipped ({e})")
        return
    table.section(f"memory given back: resident after del + gc, {' / '.join(map(str, LOADS))} loads, "
                  f"less before")
    warm = generate(d / "warm.raw", 1, "int16")
    for mb, dtype in SIZES:
        raw = generate(d / f"memory_{mb}MB_{dtype}.raw", mb, dtype)
        m = measure(raw, warm)
        raw.unlink()
        after = [m["after"][str(k)] / MIB for k in LOADS]
        worst = max(after)
        table.add(row(f"{mb} MB {dtype}: marlox + channel_array()", m["best"],
                      " / ".join(f"{x:+.0f}" for x in after) + " MiB", f"<= {BOUND_MIB} MiB",
                      worst <= BOUND_MIB, m["peak"] // 1024))
    warm.unlink()


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--tmp", type=Path, default=None, help="where the temporary files go")
    a = p.parse_args()
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import run

    table = run.Table()
    with tempfile.TemporaryDirectory(dir=a.tmp, prefix="marlox-memory-") as tmp:
        memory_section(table, run.Row, Path(tmp))
    table.print()
    return 1 if table.missed() else 0


if __name__ == "__main__":
    sys.exit(main())
