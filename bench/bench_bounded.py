#!/usr/bin/env python3
"""The bounded rows of the benchmark table: recordings larger than memory.

  bench_bounded.py [--build DIR] [--runs N] [--samples N] [--tmp DIR]

bench/run.py calls section() with its own table and files; run alone, this
makes both files itself (--samples float64 samples, default 10 million, and
100 million int16 samples, a 200 MB recording) and prints only these rows.

  convert  marlox-convert, which makes its table block by block from the
           file: its time against the floor of writing the same bytes, on
           every processor and on one (taskset -c 0), and its peak resident
           memory, which must not grow with the file. The converter reserves
           the table's blocks before writing; the floor is plain writes, and
           a second floor reserves as well, for the ratio above the copy.
  slice    opening the 200 MB recording and decoding 1000 samples from its
           middle with the bounded reader (bench_slice): the time, and how
           much the process grew.
"""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

MIB = 1 << 20
BIG_SAMPLES = 100_000_000


def convert_rows(run, table, build: Path, d: Path, raw: Path, label: str, runs: int) -> None:
    out = d / "bounded.txt"
    convert = str(build / "marlox-convert")
    t, rss = run.best_program(runs, [convert, str(raw), str(out)], out)
    size = out.stat().st_size
    out.unlink()
    floor = d / "floor.txt"
    t_floor, _ = run.best_program(runs, [str(build / "write_floor"), str(floor), str(size)], floor)
    floor.unlink()
    r = t / t_floor
    table.add(run.Row(f"marlox-convert, {label}", t, run.ratio_text(r, "floor"), "<= 1.30x", r <= 1.3, rss,
                      note=f"{size / 1e9:.1f} GB of table"))
    table.add(run.Row("  its peak resident memory", None, "", "<= 96 MiB", rss <= 96 * 1024, rss))
    if shutil.which("taskset"):
        t_one, rss_one = run.best_program(runs, ["taskset", "-c", "0", convert, str(raw), str(out)], out)
        out.unlink()
        r = t_one / t_floor
        table.add(run.Row("  on one core (taskset -c 0)", t_one, run.ratio_text(r, "floor"), "<= 3.00x", r <= 3.0,
                          rss_one))
    table.add(run.Row("  write floor: same bytes in 1 MiB writes", t_floor))
    # The converter reserves a big table's blocks before writing it; the
    # floor with the same reservation shows what is left above the copy.
    t_reserved, _ = run.best_program(runs, [str(build / "write_floor"), "--reserve", str(floor), str(size)], floor)
    floor.unlink()
    r = t / t_reserved
    table.add(run.Row("  the same with the blocks reserved first", t_reserved, run.ratio_text(r, "reserved floor")))


def slice_row(run, table, build: Path, raw: Path, runs: int) -> None:
    line = subprocess.run([str(build / "bench_slice"), str(raw), "1000", str(runs)], check=True,
                              capture_output=True, text=True).stdout.split()
    fields = dict(zip(line[::2], line[1::2]))
    t, grew = float(fields["slice"]), int(fields["grew_kib"])
    table.add(run.Row(f"slice: open {raw.stat().st_size / 1e6:.0f} MB, read 1000 from the middle", t,
                      f"{t * 1e3:.3f} ms, +{grew / 1024:.1f} MiB", "<= 50 ms, +32 MiB",
                      t <= 0.05 and grew <= 32 * 1024))


def section(run, table, build: Path, d: Path, files: list[tuple[Path, str]], runs: int) -> None:
    """The rows, into run.py's table; `run` is that module (its Row,
    best_program and generate), `files` its (path, sample type) pairs."""
    table.section("bounded: tables block by block from the file, slices of a big recording")
    for raw, dtype in files:
        if dtype == "float64":
            _, count = run.block_of(raw, dtype)
            convert_rows(run, table, build, d, raw, f"{count / 1e6:.0f} M float64", runs)
    big = run.generate(d / "bounded_int16.raw", BIG_SAMPLES, "int16")
    try:
        convert_rows(run, table, build, d, big, f"{BIG_SAMPLES / 1e6:.0f} M int16 (200 MB)", runs)
        slice_row(run, table, build, big, runs)
    finally:
        big.unlink()


def main() -> int:
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import run  # noqa: E402  (the benchmark's table and runners)

    def measure(table, build: Path, d: Path, a) -> None:
        f64 = run.generate(d / "big_float64.raw", a.samples, "float64")
        section(run, table, build, d, [(f64, "float64")], a.runs)

    return run.alone(__doc__, measure, samples=10_000_000)


if __name__ == "__main__":
    sys.exit(main())
