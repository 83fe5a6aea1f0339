#!/usr/bin/env python3
"""Times the two programs on big generated files.

  bench_programs.py [--build DIR] [--runs N] [--samples N] [--tmp DIR]

1. Converter: one int16 channel of --samples samples (default 10 million)
   through marlox-convert and through ref_iostream_convert (std::ofstream
   with std::fixed, std::setprecision(9), std::setw(25)); best of --runs.
   The two tables must be byte-identical.
2. Merger: 4 channels of 2.5 million samples each (and 5 million, twice the
   size), once all on one sampling interval and once on four different
   ones, progress output to /dev/null; best of --runs. The time per row
   shows whether the merge grows linearly.

The files live in a temporary directory (under --tmp if given) that is
removed at the end. The programs come from --build (default
$MARLOX_BUILD_DIR, else build/ in the repository).
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
MAKE_EXAMPLES = REPO / "examples" / "make_examples.py"

# (sample type, sampling interval) of the four merged channels.
EQUAL = [("int16", 1e-3), ("uint16", 1e-3), ("float32", 1e-3), ("float64", 1e-3)]
# 1 ms and 2 ms share every second row, 0.5 ms lies between them, 0.3 ms
# almost never meets the others: rows are about the total sample count.
MIXED = [("int16", 1e-3), ("uint16", 2e-3), ("float32", 5e-4), ("float64", 3e-4)]


def generate(path: Path, samples: int, dtype: str = "int16", dt: float = 1e-3) -> Path:
    subprocess.run([sys.executable, str(MAKE_EXAMPLES), "--big", str(path), "--samples",
                    str(samples), "--type", dtype, "--dt", repr(dt)],
                   check=True, stdout=subprocess.DEVNULL)
    return path


def best_of(runs: int, argv: list[str], cleanup: Path | None = None) -> float:
    """The shortest wall time of `runs` runs; standard output to /dev/null."""
    best = float("inf")
    for _ in range(runs):
        if cleanup is not None and cleanup.exists():
            cleanup.unlink()  # every run creates its output afresh
        t0 = time.perf_counter()
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
        best = min(best, time.perf_counter() - t0)
    return best


def same_bytes(a: Path, b: Path) -> bool:
    if a.stat().st_size != b.stat().st_size:
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 24), fb.read(1 << 24)
            if x != y:
                return False
            if not x:
                return True


def count_lines(path: Path) -> int:
    n = 0
    with open(path, "rb") as f:
        while block := f.read(1 << 24):
            n += block.count(b"\n")
    return n


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", type=Path,
                   default=Path(os.environ.get("MARLOX_BUILD_DIR", REPO / "build")))
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--samples", type=int, default=10_000_000,
                   help="samples of the converted file (default 10000000)")
    p.add_argument("--tmp", type=Path, default=None, help="where the temporary files go")
    a = p.parse_args()
    build = a.build.resolve()
    convert, merge, ref = (build / n for n in ("marlox-convert", "marlox-merge", "ref_iostream_convert"))
    for prog in (convert, merge, ref):
        if not prog.exists():
            sys.exit(f"{prog} is missing: build first (cmake --build {build})")

    ok = True
    with tempfile.TemporaryDirectory(dir=a.tmp, prefix="marlox-bench-") as tmp:
        d = Path(tmp)
        raw = generate(d / "big_int16.raw", a.samples)
        ours, theirs = d / "marlox.txt", d / "iostream.txt"
        t_ours = best_of(a.runs, [str(convert), str(raw), str(ours)], ours)
        t_ref = best_of(a.runs, [str(ref), str(raw), str(theirs)], theirs)
        identical = same_bytes(ours, theirs)
        ok &= identical
        print(f"convert {a.samples} int16 samples ({ours.stat().st_size / 1e6:.0f} MB of table), "
              f"best of {a.runs}:")
        print(f"  marlox-convert        {t_ours:7.3f} s")
        print(f"  ref_iostream_convert  {t_ref:7.3f} s   ({t_ref / t_ours:.1f} x slower)")
        print(f"  tables identical: {'yes' if identical else 'NO'}")
        for f in (raw, ours, theirs):
            f.unlink()

        print(f"\nmerge 4 channels, best of {a.runs} (progress lines to /dev/null):")
        per_row: dict[str, list[float]] = {}
        for scale in (1, 2):
            n = 2_500_000 * scale
            for label, layout in (("equal", EQUAL), ("mixed", MIXED)):
                inputs = [str(generate(d / f"{label}{k}_{scale}.raw", n, dtype, dt))
                          for k, (dtype, dt) in enumerate(layout)]
                out = d / "merged.txt"
                t = best_of(a.runs, [str(merge), *inputs, str(out)], out)
                rows = count_lines(out) - 1
                size = out.stat().st_size
                out.unlink()
                for f in inputs:
                    os.unlink(f)
                per_row.setdefault(label, []).append(t / rows)
                print(f"  {label} intervals, {scale} x ({n} samples each): {t:7.3f} s, "
                      f"{rows} rows, {size / 1e6:.0f} MB, {t / rows * 1e9:.0f} ns per row")
        for label, (one, two) in per_row.items():
            print(f"  {label}: time per row at 2 x / at 1 x = {two / one:.2f} (1.00 is linear)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
