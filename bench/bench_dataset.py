"""The rows of a folder read as one dataset in the benchmark table (bench/run.py
calls section()), or on their own:

  bench_dataset.py [--files N] [--samples N] [--runs N] [--tmp DIR]

A tree of N int16 recordings (default 20) of --samples samples each (default
5 M: 100 M rows), four channel names among them:
  - export in the default layout (file, channel, unit, time, value) against
    --layout wide, on one job and on all cores, and the peak resident memory
    of a one-job export of each (target: at most 1.2x, memory unchanged);
  - polars.DataFrame(marloxio.scan(tree)) against polars.read_parquet of the
    same tree exported (target: at most 1.0x);
  - DuckDB "select channel, avg(value) ... group by all" over the scan
    against the same query over read_parquet('DEST/**/*.parquet') (target:
    at most 1.5x);
  - one 100 M-sample recording exported in pieces on all cores against one
    job (target: at least 4x);
  - a 1 s window of a 100 M-sample recording through scan, read into a
    pyarrow table in a fresh interpreter: its time and the growth of the
    process (targets: under 10 ms, under 32 MiB).
Each figure is the best of --runs runs (default 3), the two sides of a
ratio run turn about. The machine may be shared: the ratios of one run are
what counts.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import common  # noqa: E402  (puts examples/ on the path)
import rawfile  # noqa: E402
from common import MEMORY, Row, best_in_turns  # noqa: E402

common.use_installed_marloxio()


def make_tree(root: Path, files: int, samples: int) -> Path:
    root.mkdir(parents=True, exist_ok=True)
    block = rawfile.repeat_block(range(-3000, 3000, 7), samples, "int16")
    for i in range(files):
        (root / f"run{i % 3}" / f"f{i:03}.raw").parent.mkdir(exist_ok=True)
        (root / f"run{i % 3}" / f"f{i:03}.raw").write_bytes(
            rawfile.channel(block, "int16", dt=1e-3, factor=1e-3, name=f"ch{i % 4}".encode(), unit=b"bar"))
    return root


def best(runs: int, once, before=None) -> float:
    return best_in_turns(runs, {0: (once, before)})[0]


def child(code: str) -> str:
    """`code` (dedented) in a fresh interpreter; its standard output."""
    env = dict(os.environ, PYTHONSAFEPATH="1")
    p = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE, text=True, env=env)
    if p.returncode:
        raise RuntimeError(f"the measured interpreter failed ({p.returncode})")
    return p.stdout


def peak_export(src: Path, dest: Path, layout: str) -> int:
    """How far (KiB) a one-job export in its own interpreter grows the
    process above what it holds with marloxio and pyarrow imported."""
    out = child(MEMORY + f"""
import marloxio, pyarrow.parquet
clear_peak()
before = kib("VmRSS")
assert marloxio.export({str(src)!r}, {str(dest)!r}, layout={layout!r}, jobs=1).ok
print(kib("VmHWM") - before)
""")
    return int(out)


def section(table, Row, d: Path, runs: int, files: int = 20, samples: int = 5_000_000) -> None:
    import marloxio
    try:
        import duckdb
        import polars as pl
    except ImportError as e:
        table.section(f"dataset: skipped ({e.name} is not installed)")
        return
    cores = len(os.sched_getaffinity(0))
    table.section(f"dataset: {files} int16 recordings x {samples / 1e6:g} M samples, {cores} cores, "
                  f"load {os.getloadavg()[0]:.1f}")
    tree = make_tree(d / "dataset-tree", files, samples)
    out = {layout: d / f"dataset-{layout}" for layout in ("long", "wide")}

    for jobs, label in ((1, "1 job"), (cores, f"{cores} jobs")):
        t = best_in_turns(runs, {
            layout: (lambda layout=layout: marloxio.export(tree, out[layout], layout=layout, jobs=jobs),
                     lambda layout=layout: shutil.rmtree(out[layout], ignore_errors=True))
            for layout in ("wide", "long")})
        r = t["long"] / t["wide"]
        table.add(Row(f"export default layout, {label}", t["long"], f"{r:.2f}x --layout wide", "<= 1.2x",
                      r <= 1.2, note=f"wide {t['wide']:.3f} s"))
    mem = {layout: peak_export(tree, d / f"dataset-mem-{layout}", layout) for layout in ("wide", "long")}
    table.add(Row("export peak memory of one job, default layout", None,
                  f"{mem['long'] / 1024:.0f} vs {mem['wide'] / 1024:.0f} MiB wide", "no more than wide + 10%",
                  mem["long"] <= mem["wide"] * 1.1 + 4096))

    glob = f"{out['long']}/**/*.parquet"
    rows = 0

    def scan_polars() -> None:
        nonlocal rows
        rows = pl.DataFrame(marloxio.scan(tree)).height

    t_scan = best(runs, scan_polars)
    assert rows == files * samples
    t_read = best(runs, lambda: pl.read_parquet(glob))
    r = t_scan / t_read
    table.add(Row("polars.DataFrame(marloxio.scan(tree))", t_scan, f"{r:.2f}x read_parquet(export)", "<= 1.0x",
                  r <= 1.0, note=f"read_parquet {t_read:.3f} s"))

    query = "select channel, avg(value) from {} group by all order by channel"
    con = duckdb.connect()
    one = duckdb.connect()
    one.execute("set threads = 1")

    def over_scan(c) -> list:
        scanned = marloxio.scan(tree)  # noqa: F841  (DuckDB finds it by its name)
        return c.sql(query.format("scanned")).fetchall()

    def over_export(c) -> list:
        return c.sql(query.format(f"read_parquet('{glob}')")).fetchall()

    assert [c for c, _ in over_scan(con)] == [c for c, _ in over_export(con)]
    t_scan = best(runs, lambda: over_scan(con))
    t_read = best(runs, lambda: over_export(con))
    one_scan = best(runs, lambda: over_scan(one))
    one_read = best(runs, lambda: over_export(one))
    r = t_scan / t_read
    table.add(Row("DuckDB avg(value) by channel over scan", t_scan, f"{r:.2f}x over the export", "<= 1.5x",
                  r <= 1.5, note=f"export {t_read:.3f} s; on 1 DuckDB thread {one_scan / one_read:.2f}x"))

    big = d / "dataset-100M.raw"
    big.write_bytes(rawfile.channel(rawfile.repeat_block(range(-3000, 3000, 7), 100_000_000, "int16"), "int16",
                                    dt=1e-3, name=b"Big"))
    pieces_out = d / "dataset-pieces"
    t = best_in_turns(runs, {jobs: (lambda jobs=jobs: marloxio.export(big, pieces_out, jobs=jobs),
                                    lambda: shutil.rmtree(pieces_out, ignore_errors=True)) for jobs in (1, cores)})
    r = t[1] / t[cores]
    table.add(Row(f"export one 100 M-sample recording, {cores} jobs", t[cores], f"{r:.2f}x faster than 1 job",
                  ">= 4x", r >= 4, note=f"1 job {t[1]:.3f} s; {len(list(pieces_out.glob('*.parquet')))} pieces"))
    out_text = child(f"""
        import resource, time, marloxio, pyarrow as pa
        pa.table(marloxio.scan({str(big)!r}, start=1.0, stop=2.0))  # the lazy imports
        base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        times = []
        for k in range({runs}):
            t0 = time.perf_counter()
            t = pa.table(marloxio.scan({str(big)!r}, start=50_000.0 + k, stop=50_001.0 + k))
            times.append(time.perf_counter() - t0)
            assert t.num_rows == 1000
        print(min(times), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base)
    """)
    seconds, grew = out_text.split()
    ok = float(seconds) < 0.010 and int(grew) < 32 * 1024
    table.add(Row("scan: 1 s window of 100 M samples", float(seconds), f"{int(grew) / 1024:.1f} MiB more",
                  "< 10 ms, < 32 MiB", ok))
    big.unlink()


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--files", type=int, default=20)
    p.add_argument("--samples", type=int, default=5_000_000)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--tmp", type=Path, default=None)
    a = p.parse_args()
    rows: list = []

    class Table:
        def section(self, title):
            rows.append(title)

        def add(self, row):
            rows.append(row)
            return row

    with tempfile.TemporaryDirectory(dir=a.tmp, prefix="marlox-dataset-") as tmp:
        section(Table(), Row, Path(tmp), a.runs, a.files, a.samples)
    for r in rows:
        if isinstance(r, str):
            print(r)
        else:
            secs = f"{r.seconds:9.3f}" if r.seconds is not None else " " * 9
            verdict = "" if r.ok is None else ("ok" if r.ok else "MISSED")
            print(f"  {r.what:<46} {secs} {r.ratio:>30}  {r.target:<22} {verdict}  {r.note}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
