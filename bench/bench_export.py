"""The rows of marlox-export in the benchmark table (bench/run.py calls
export_section), or on their own:

  bench_export.py [--files N] [--samples N] [--tmp DIR]

N files (default 40) of --samples int16 samples (default 4 M) are converted
to Parquet, outputs removed before every run; one run each, the better of
two for the parallel ones, which take a second or two:
  - marloxio.export() with jobs=1, with all usable cores, and on a Dask
    LocalCluster of 4 worker processes (one thread each);
  - the loop a pandas user writes: for each file the module's arrays into a
    DataFrame, then DataFrame.to_parquet() (pyarrow, its defaults);
  - the Parquet writing alone, for one file's arrays: export's writer against
    pyarrow.parquet.write_table with its defaults (best of --runs), and the
    file sizes with and without byte-stream-split.
The outputs of every run are checked against the module's arrays. Then
2 000 and 10 000 small recordings (2 000 to 50 000 int16 samples): the
export on all cores against the floor of the same run (the same arrays
written with the same settings by a pool of as many processes; beside it,
for comparison only, the same pool flushing each file to the disk as the
export does; the recordings and what earlier steps wrote are on the disk
before each clock starts), the rerun
with all up to date against stating the inputs and reading the outputs'
footers, and a Dask LocalCluster of 4 against the local runner with 4
(--small N... runs these rows alone).
The machine may be shared: the core count and the load average are printed
with the figures, and the ratios of one run are what counts.
"""

from __future__ import annotations

import argparse
import gc
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import common  # noqa: E402  (puts examples/ on the path)
import make_examples  # noqa: E402
from common import Row  # noqa: E402

common.use_installed_marloxio()


def _targets(cores: int) -> tuple[float, float]:
    """Speed-up wanted over the pandas loop and over one job: 8x and 5x with
    15 cores, 2.5x and 1.2x with 2, in a straight line between."""
    c = min(max(cores, 2), 15)
    f = (c - 2) / 13
    return 2.5 + f * (8 - 2.5), 1.2 + f * (5 - 1.2)


def _ratio(x: float, word: str) -> str:
    return f"{x:.2f}x {word}"


def export_section(table, Row, d: Path, runs: int = 3, files: int = 40, samples: int = 4_000_000,
                   small_counts: tuple[int, ...] = (2000, 10000)) -> None:
    try:
        import numpy as np
        import pandas as pd
        import pyarrow as pa
        import pyarrow.parquet as pq
        from distributed import Client, LocalCluster

        import marlox
        import marloxio
        from marloxio._export.formats import write_parquet_file
        from marloxio._export.plan import Job
        from marloxio._export.runners import usable_cores
        from marloxio._export.task import open_channel
    except ImportError as e:
        table.section(f"marlox-export: skipped ({e}; `make bench` installs what it needs into .venv)")
        return

    cores = usable_cores()
    load = os.getloadavg()[0]
    table.section(f"marlox-export: {files} files of {samples // 1_000_000} M int16 samples to Parquet, "
                  f"{cores} usable cores, load average {load:.1f} at the start")
    src = d / "export-src"
    src.mkdir()
    data = make_examples.big(samples, "int16", 1e-3)
    for i in range(files):
        (src / f"rec{i:02}.raw").write_bytes(data)
    del data
    mb = files * (src / "rec00.raw").stat().st_size / 1e6
    out = d / "export-out"
    raws = sorted(src.iterdir())
    m0 = marlox.marlox(os.fsencode(raws[0]))
    want_t, want_v = m0.time_array(), m0.channel_array()
    del m0

    def check(path: Path, time_col: str, value_col: str) -> None:
        t = pq.read_table(path, columns=[time_col, value_col])
        if not (np.array_equal(t[time_col].to_numpy(), want_t) and
                np.array_equal(t[value_col].to_numpy(), want_v)):
            raise RuntimeError(f"{path} does not hold the module's arrays")

    def fresh() -> None:
        shutil.rmtree(out, ignore_errors=True)
        gc.collect()

    def timed_export(**kw) -> float:
        fresh()
        t0 = time.perf_counter()
        report = marloxio.export(src, out, layout="wide", progress=False, **kw)
        t = time.perf_counter() - t0
        if report.failed or len(report.converted) != files:
            raise RuntimeError(f"export failed: {report.failed[:3]}")
        check(out / "rec00.parquet", "time", "Signal")
        check(out / f"rec{files - 1:02}.parquet", "time", "Signal")
        return t

    def pandas_loop() -> float:
        fresh()
        out.mkdir()
        t0 = time.perf_counter()
        for raw in raws:
            m = marlox.marlox(os.fsencode(raw))
            frame = pd.DataFrame({"time": m.time_array(), "Signal": m.channel_array()})
            frame.to_parquet(out / (raw.stem + ".parquet"))
            del m, frame
        t = time.perf_counter() - t0
        check(out / "rec00.parquet", "time", "Signal")
        return t

    t_pandas = pandas_loop()
    t_one = timed_export(jobs=1)
    # The parallel runs take a second or two, where a neighbour's burst
    # weighs more: the better of two.
    t_all = min(timed_export(jobs=cores) for _ in range(2))
    with LocalCluster(n_workers=4, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        # A worker imports the package and pyarrow once in its life: before the clock starts.
        client.run(lambda: [__import__(m) for m in ("marloxio._export.task", "pyarrow.parquet", "marlox")])
        t_dask = min(timed_export(client=client) for _ in range(2))
    fresh()
    want_pandas, want_jobs = _targets(cores)
    r_pandas, r_one = t_pandas / t_all, t_one / t_all
    table.add(Row("pandas loop: arrays, DataFrame, to_parquet", t_pandas, note=f"{mb / t_pandas:.0f} MB/s"))
    table.add(Row("marloxio.export(jobs=1)", t_one, _ratio(t_pandas / t_one, "pandas loop"),
                  note=f"{mb / t_one:.0f} MB/s"))
    table.add(Row(f"marloxio.export(jobs={cores})", t_all, _ratio(r_pandas, "pandas loop"),
                  f">= {want_pandas:.1f}x", r_pandas >= want_pandas, note=f"{mb / t_all:.0f} MB/s"))
    table.add(Row("  the same against jobs=1", t_all, _ratio(r_one, "jobs=1"), f">= {want_jobs:.1f}x",
                  r_one >= want_jobs))
    table.add(Row("marloxio.export(client=LocalCluster of 4)", t_dask, _ratio(t_pandas / t_dask, "pandas loop"),
                  note=f"{mb / t_dask:.0f} MB/s, {t_one / t_dask:.2f}x jobs=1"))

    # The Parquet writing alone, for one file's arrays.
    ch = open_channel(str(raws[0]))
    st = raws[0].stat()
    job = Job(source=str(raws[0]), shown=str(raws[0]), output="", dest="", file=raws[0].name, layout="wide")
    whole = marloxio.read(str(raws[0]))  # the same arrays in memory, for pyarrow's writer
    arrow = pa.table({"time": whole.time, whole.name: whole.samples})
    ours, theirs = d / "ours.parquet", d / "theirs.parquet"

    def best(fn, path: Path) -> float:
        times = []
        for _ in range(max(runs, 1)):
            path.unlink(missing_ok=True)
            t0 = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t0)
        return min(times)
    t_ours = best(lambda: write_parquet_file(ch, job, st, None, str(ours)), ours)
    t_theirs = best(lambda: pq.write_table(arrow, theirs), theirs)
    check(ours, "time", "Signal")
    r = t_ours / t_theirs
    table.add(Row("export's Parquet writer, one file's arrays", t_ours, _ratio(r, "write_table"),
                  "<= 1.20x", r <= 1.2, note=f"{ours.stat().st_size / 1e6:.1f} MB"))
    table.add(Row("  pyarrow.parquet.write_table, its defaults", t_theirs,
                  note=f"{theirs.stat().st_size / 1e6:.1f} MB (snappy, dictionaries)"))
    # Sizes of the choices: byte-stream-split on the time axis (ours), and
    # without it; the values take a dictionary in both (16-bit samples).
    for label, kw in (("zstd, no byte-stream-split, value dictionary",
                       dict(use_dictionary=[ch.name])),
                      ("zstd, byte-stream-split on both, no dictionary",
                       dict(use_dictionary=False,
                            column_encoding={"time": "BYTE_STREAM_SPLIT", ch.name: "BYTE_STREAM_SPLIT"}))):
        t = best(lambda: pq.write_table(arrow, theirs, compression="zstd", **kw), theirs)
        table.add(Row(f"  {label}", t, _ratio(t / t_ours, "ours"),
                      note=f"{theirs.stat().st_size / 1e6:.1f} MB"))
    ours.unlink()
    theirs.unlink()
    shutil.rmtree(src)
    if small_counts:
        small_files_section(table, Row, d, small_counts)


# --- many small files ---------------------------------------------------------------

def _small_recordings(d: Path, n: int) -> Path:
    """n recordings of 2 000 to 50 000 int16 samples (a test bench's many
    short runs), the same sizes in the same order for every n."""
    import random

    src = d / f"small-{n}"
    src.mkdir()
    rng = random.Random(5)
    cache: dict[int, bytes] = {}
    for i in range(n):
        k = rng.randrange(2000, 50001, 1000)
        if k not in cache:
            cache[k] = make_examples.big(k, "int16", 1e-3)
        (src / f"r{i:05}.raw").write_bytes(cache[k])
    return src


def _floor_share(args: tuple[list[str], str] | tuple[list[str], str, bool]) -> float:
    """Seconds a process takes to write the arrays of its share of the
    recordings as export writes them (read beforehand, 200 at a time, off
    the clock): the floor of a pool of processes. A third item True: each
    file flushed to the disk after it is written (fsync), as export flushes
    its outputs."""
    import marloxio
    import pyarrow.parquet as pq
    from marloxio._arrow import _encodings, channel_schema, to_table

    paths, out = args[:2]
    flush = len(args) > 2 and args[2]
    spent = 0.0
    for k in range(0, len(paths), 200):
        chs = [marloxio.read(p) for p in paths[k:k + 200]]
        tables = [(to_table(ch), _encodings(ch, channel_schema(ch))) for ch in chs]
        t0 = time.perf_counter()
        for (table, (dictionary, encoding)), p in zip(tables, paths[k:k + 200]):
            name = os.path.join(out, os.path.basename(p) + ".parquet")
            pq.write_table(table, name, compression="zstd", use_dictionary=dictionary, column_encoding=encoding)
            if flush:
                fd = os.open(name, os.O_RDONLY)
                os.fsync(fd)
                os.close(fd)
        spent += time.perf_counter() - t0
    return spent


def small_files_section(table, Row, d: Path, counts=(2000, 10000)) -> None:
    """10 000 small files on all cores against the floor of the same run,
    2 000 beside them for the growth; the rerun with everything up to date
    against stating every input and reading every output's footer; Dask's
    LocalCluster of 4 against the local runner with 4."""
    from concurrent.futures import ProcessPoolExecutor

    import marloxio
    import pyarrow.parquet as pq
    from distributed import Client, LocalCluster
    from marloxio._export import usable_cores

    cores = usable_cores()
    table.section(f"marlox-export: many small files (2 000 to 50 000 int16 samples each), Parquet, wide layout, "
                  f"{cores} usable cores, load average {os.getloadavg()[0]:.1f} at the start")
    per_file = {}
    for n in counts:
        src = _small_recordings(d, n)
        # On the disk before the clock starts, as a user's recordings are:
        # else their writeback (and what earlier rows left) runs during the
        # first timed step, and the file system's journal waits for it.
        os.sync()
        out = d / f"small-out-{n}"
        t0 = time.perf_counter()
        report = marloxio.export(src, out, layout="wide", progress=False)
        t_export = time.perf_counter() - t0
        if report.failed or len(report.converted) != n:
            raise RuntimeError(f"export failed: {report.failed[:3]}")
        per_file[n] = t_export / n
        floor_out = d / f"small-floor-{n}"
        floor_out.mkdir()
        paths = sorted(str(p) for p in src.iterdir())
        os.sync()
        with ProcessPoolExecutor(cores) as pool:
            t_floor = max(pool.map(_floor_share, [(paths[k::cores], str(floor_out)) for k in range(cores)]))
            # The same, each file flushed as export flushes its own: beside
            # the row, not its measure.
            shutil.rmtree(floor_out)
            floor_out.mkdir()
            os.sync()
            t_flushed = max(pool.map(_floor_share, [(paths[k::cores], str(floor_out), True) for k in range(cores)]))
        r = t_export / t_floor
        table.add(Row(f"{n} small files, all cores", t_export, _ratio(r, "floor"), "<= 2.00x", r <= 2.0,
                      note=f"{t_export / n * 1e3:.2f} ms a file"))
        table.add(Row(f"  floor: the same arrays written by {cores} processes", t_floor))
        table.add(Row("    the same, each file flushed (fsync)", t_flushed,
                      _ratio(t_export / t_flushed, "flushed floor")))
        if n == counts[-1]:
            t0 = time.perf_counter()
            again = marloxio.export(src, out, layout="wide", progress=False)
            t_rerun = time.perf_counter() - t0
            if len(again.skipped) != n:
                raise RuntimeError("the rerun converted files")
            t0 = time.perf_counter()
            for p in paths:
                os.stat(p)
            for p in out.rglob("*.parquet"):
                pq.read_metadata(p)
            t_look = time.perf_counter() - t0
            r = t_rerun / t_look
            table.add(Row(f"  rerun, all {n} up to date", t_rerun, _ratio(r, "stat + footers"), "<= 3.00x",
                          r <= 3.0))
            table.add(Row("  stat every input, read every output's footer", t_look))
            # Dask against the local runner, 4 each, on the first 2 000; the
            # better of two each, taken in turns (a second or two each, where
            # a neighbour's burst or the cluster's own start weighs much).
            few = sorted(src.iterdir())[:2000]

            def fresh_export(where: Path, **kw) -> float:
                shutil.rmtree(where, ignore_errors=True)
                os.sync()
                return _timed(lambda: marloxio.export(few, where, layout="wide", progress=False, **kw))

            t_local = t_dask = float("inf")
            with LocalCluster(n_workers=4, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
                    Client(cluster) as client:
                client.run(lambda: [__import__(m) for m in ("marloxio._export.task", "pyarrow.parquet")])
                for _ in range(2):
                    t_local = min(t_local, fresh_export(d / "local4", jobs=4))
                    t_dask = min(t_dask, fresh_export(d / "dask4", client=client))
            r = t_dask / t_local
            table.add(Row("  2000 of them on a Dask LocalCluster of 4", t_dask, _ratio(r, "local, 4 jobs"),
                          "<= 1.10x", r <= 1.1))
            table.add(Row("  the same, local runner with 4 jobs", t_local))
        shutil.rmtree(floor_out)
        shutil.rmtree(out)
        shutil.rmtree(src)
    if len(counts) > 1:
        a, b = counts[0], counts[-1]
        table.add(Row(f"  time a file, {b} against {a}", None, _ratio(per_file[b] / per_file[a], f"{a}"),
                      "<= 1.25x", per_file[b] / per_file[a] <= 1.25))


def _timed(fn) -> float:
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--files", type=int, default=40)
    p.add_argument("--samples", type=int, default=4_000_000)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--tmp", type=Path, default=None)
    p.add_argument("--small", type=int, nargs="*", metavar="N",
                   help="the many-small-files rows alone, for these file counts (make bench: 2000 10000)")
    a = p.parse_args()

    class Table:
        def section(self, title):
            print(title, flush=True)

        def add(self, r):
            secs = f"{r.seconds:9.3f}" if r.seconds is not None else " " * 9
            verdict = "" if r.ok is None else ("  ok" if r.ok else "  MISSED")
            print(f"  {r.what:<48} {secs} {r.ratio:>24}  {r.target + verdict:<16} {r.note}".rstrip(),
                  flush=True)

    with tempfile.TemporaryDirectory(dir=a.tmp, prefix="marlox-bench-export-") as tmp:
        if a.small:
            small_files_section(Table(), Row, Path(tmp), tuple(a.small))
        else:
            export_section(Table(), Row, Path(tmp), a.runs, a.files, a.samples, small_counts=())
    return 0


if __name__ == "__main__":
    sys.exit(main())
