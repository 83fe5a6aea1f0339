"""The rows of the package marloxio in bench/run.py's table, each against
what a user of numpy, pandas and pyarrow would otherwise write, measured in
the same run on the same files:

  read(p).to_pandas()     against marlox(p).channel_array() + time_array()
                          + pandas.Series (<= 1.20x: no copy beyond those)
  ch.to_parquet(p)        against pyarrow.parquet.write_table of the same two
                          arrays, zstd (<= 1.20x)
  merge(paths)            4 channels of a quarter of --samples each, read and
                          merged, against marlox-merge reading them and
                          writing its table (< 1x)
  pandas.read_fwf         of marlox-convert's table of a 1 M sample file,
                          against read(p).to_pandas() of that file: what a
                          user does without this package (no target)

run.py calls section(); the files come from its temporary directory.
"""

from __future__ import annotations

import gc
import os
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Callable

REPO = Path(__file__).resolve().parent.parent

# (sample type, sampling interval) of the four merged channels, as run.py's
# merge rows have them.
LAYOUTS = {"equal": [("int16", 1e-3), ("uint16", 1e-3), ("float32", 1e-3), ("float64", 1e-3)],
           "mixed": [("int16", 1e-3), ("uint16", 2e-3), ("float32", 5e-4), ("float64", 3e-4)]}

SLOW_BUDGET = 30.0  # seconds after which a slow reference stops being repeated


def best(runs: int, fn: Callable[[], Any], before: Callable[[], None] | None = None) -> float:
    """The best wall time of `runs` calls of fn(); a call of seconds is
    repeated at least twice, then only while SLOW_BUDGET allows."""
    best_t, spent = float("inf"), 0.0
    for done in range(1, runs + 1):
        if before is not None:
            before()
        gc.collect()
        t0 = time.perf_counter()
        result = fn()
        t = time.perf_counter() - t0
        del result
        best_t, spent = min(best_t, t), spent + t
        if done >= 2 and spent > SLOW_BUDGET:
            break
    return best_t


def generate(path: Path, samples: int, dtype: str, dt: float = 1e-3) -> Path:
    subprocess.run([sys.executable, str(REPO / "examples" / "make_examples.py"), "--big", str(path),
                    "--samples", str(samples), "--type", dtype, "--dt", repr(dt)],
                   check=True, stdout=subprocess.DEVNULL)
    return path


def section(table: Any, row: type, build: Path, d: Path, files: list[tuple[Path, str]], samples: int,
            runs: int) -> None:
    """Adds the marloxio rows to run.py's table (`row` is its Row class)."""
    try:
        import numpy as np
        import pandas as pd
        import pyarrow as pa
        import pyarrow.parquet as pq

        import marlox
        import marloxio
    except ImportError as e:
        table.section(f"marloxio: skipped ({e}; `make bench` installs what it needs into .venv)")
        return

    def ratio(x: float, word: str) -> str:
        return f"{x:.2f}x {word}"

    table.section(f"marloxio, pyarrow {pa.__version__}")
    for raw, dtype in files:
        path = os.fsencode(raw)

        def theirs() -> Any:
            m = marlox.marlox(path)
            return pd.Series(m.channel_array(), index=pd.Index(m.time_array(), name="time"), name="Signal")

        ours = marloxio.read(raw).to_pandas()
        if not (np.array_equal(ours.to_numpy(), theirs().to_numpy())
                and np.array_equal(ours.index.to_numpy(), theirs().index.to_numpy())):
            raise RuntimeError(f"read().to_pandas() gives other values than the module ({raw})")
        del ours
        t_ours = best(runs, lambda: marloxio.read(raw).to_pandas())
        t_theirs = best(runs, theirs)
        r = t_ours / t_theirs
        table.add(row(f"read(p).to_pandas(), {dtype}", t_ours, ratio(r, "module + Series"), "<= 1.20x", r <= 1.2))
        table.add(row("  channel_array() + time_array() + Series", t_theirs))

    # Parquet: the same two arrays, written by pyarrow directly.
    raw, dtype = files[0]
    ch = marloxio.read(raw)
    times, values = ch.time, ch.samples
    out = d / "bench.parquet"

    def clear() -> None:
        if out.exists():
            out.unlink()

    t_ours = best(runs, lambda: ch.to_parquet(out), clear)
    t_theirs = best(runs, lambda: pq.write_table(pa.table({"time": times, ch.name: values}), str(out),
                                                 compression="zstd"), clear)
    size = out.stat().st_size
    clear()
    r = t_ours / t_theirs
    table.add(row(f"to_parquet(), {dtype} ({size / 1e6:.0f} MB)", t_ours, ratio(r, "write_table"), "<= 1.20x",
                  r <= 1.2))
    table.add(row("  pyarrow.parquet.write_table(zstd)", t_theirs))
    del ch, times, values

    # merge(): 4 channels read and merged, against marlox-merge's table.
    n = samples // 4
    for label, layout in LAYOUTS.items():
        inputs = [generate(d / f"mx_{label}{k}.raw", n, t, dt) for k, (t, dt) in enumerate(layout)]
        merged = d / "merged.txt"
        argv = [str(build / "marlox-merge"), *map(str, inputs), str(merged)]

        def merger() -> None:
            subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)

        def clear_merged() -> None:
            if merged.exists():
                merged.unlink()

        t_ours = best(runs, lambda: marloxio.merge(inputs))
        rows = len(marloxio.merge(inputs))
        t_theirs = best(runs, merger, clear_merged)
        clear_merged()
        for f in inputs:
            f.unlink()
        r = t_ours / t_theirs
        table.add(row(f"merge(), {label}: 4 x {n:,} samples", t_ours, ratio(r, "marlox-merge"), "< 1.00x",
                      r < 1.0, note=f"{rows:,} rows"))
        table.add(row("  marlox-merge writing its table", t_theirs))

    # For contrast: what a pandas user does with the converter's table.
    small = generate(d / "fwf.raw", 1_000_000, "int16")
    text = d / "fwf.txt"
    subprocess.run([str(build / "marlox-convert"), str(small), str(text)], check=True, stdout=subprocess.DEVNULL)
    t_fwf = best(runs, lambda: pd.read_fwf(text, widths=[25, 25], skiprows=2, header=None, names=["time", "Signal"]))
    t_ours = best(runs, lambda: marloxio.read(small).to_pandas())
    text.unlink()
    small.unlink()
    table.add(row("pandas.read_fwf(convert table), 1 M samples", t_fwf, ratio(t_fwf / t_ours, "read().to_pandas()"),
                  note="9 decimals: not the samples"))
    table.add(row("  read(p).to_pandas(), the same 1 M samples", t_ours))
