#!/usr/bin/env python3
"""Times marlox-info on a folder of many files, as a test bench leaves them.

  bench_info.py [--build DIR] [--runs N] [--files N] [--samples N] [--tmp DIR]

Writes --files channel files (default 1000) of --samples samples each
(default 10000), int16 and float64, and lists each set with one call of
marlox-info, in text and in JSON; best of --runs (default 5), standard output
to /dev/null, the files in the page cache after the first run. The budget is
0.5 s for the int16 set in either form; the exit status is 1 when a run is
over it or when a listing does not cover every file.

The files live in a temporary directory (under --tmp if given) that is
removed at the end. The program comes from --build (default
$MARLOX_BUILD_DIR, else build/ in the repository).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "examples"))

import rawfile  # noqa: E402

BUDGET = 0.5  # seconds, for 1000 files of 10000 samples


def write_set(d: Path, files: int, samples: int, dtype: str) -> list[str]:
    d.mkdir()
    block = rawfile.repeat_block(range(-500, 500), samples, dtype)
    paths = []
    for k in range(files):
        # Every file its own name and offset, as the channels of a bench would be.
        data = rawfile.channel(block, dtype, factor=10 / 32767, time_offset=k * 0.5,
                               name=f"channel_{k:04d}".encode())
        path = d / f"channel_{k:04d}.raw"
        path.write_bytes(data)
        paths.append(str(path))
    return paths


def best_of(runs: int, argv: list[str]) -> float:
    best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
        best = min(best, time.perf_counter() - t0)
    return best


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", type=Path,
                   default=Path(os.environ.get("MARLOX_BUILD_DIR", REPO / "build")))
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--files", type=int, default=1000)
    p.add_argument("--samples", type=int, default=10000)
    p.add_argument("--tmp", type=Path, default=None, help="where the temporary files go")
    a = p.parse_args()
    info = a.build.resolve() / "marlox-info"
    if not info.exists():
        sys.exit(f"{info} is missing: build first (cmake --build {a.build})")

    ok = True
    with tempfile.TemporaryDirectory(dir=a.tmp, prefix="marlox-bench-info-") as tmp:
        print(f"marlox-info on {a.files} files of {a.samples} samples, best of {a.runs}:")
        for dtype in ("int16", "float64"):
            paths = write_set(Path(tmp) / dtype, a.files, a.samples, dtype)
            size = sum(os.path.getsize(f) for f in paths)
            listed = json.loads(subprocess.run([str(info), "--json", *paths], check=True,
                                               stdout=subprocess.PIPE).stdout)
            if [o["path"] for o in listed] != paths or any("error" in o for o in listed):
                print(f"  {dtype}: the listing does not cover every file")
                ok = False
            for form, opts in (("text", []), ("json", ["--json"])):
                t = best_of(a.runs, [str(info), *opts, *paths])
                over = dtype == "int16" and t > BUDGET
                ok &= not over
                print(f"  {dtype:7} {form:4}  {t:6.3f} s  ({size / 1e6:.0f} MB, "
                      f"{t / a.files * 1e6:.0f} us per file)"
                      + (f"  OVER THE {BUDGET} s BUDGET" if over else ""))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
