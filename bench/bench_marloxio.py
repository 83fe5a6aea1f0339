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
  slice                   read(p) of a 200 MB recording (100 M int16) and
                          read_samples() + read_time() of 1000 samples from
                          its middle, in a fresh interpreter: the best time
                          (<= 50 ms) and how much the process grew (<= 32 MiB)
  info(p)                 of that recording, the value range streamed,
                          against marlox-info --json, which streams it too:
                          the program's peak resident memory (<= 64 MiB)
  20 loads                read(p).samples of the --samples int16 file 20
                          times in a row, and marlox(p) as often: the slowest
                          against their median (<= 2.00x), so that no load
                          pays for what another left
  to_parquet, 100 M       of that recording, row group by row group from the
                          file: its time and peak resident memory (<= 512
                          MiB; the samples and times alone take 1.6 GB)

run.py calls section(); the files come from its temporary directory.
"""

from __future__ import annotations

import gc
import json
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path
from typing import Any, Callable

from common import MEMORY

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

    # Every load alike: 20 in a row, each dropped before the next. A load is
    # what gives the samples: the module's reader decodes them on request, so
    # its load is the reader and its channel_array(), as read(p).samples is.
    raw, dtype = files[0]
    for label, load in (("read(p).samples", lambda: marloxio.read(raw).samples),
                        ("marlox(p).channel_array()", lambda: marlox.marlox(os.fsencode(raw)).channel_array())):
        times = []
        for _ in range(20):
            gc.collect()
            t0 = time.perf_counter()
            x = load()
            times.append(time.perf_counter() - t0)
            del x
        times.sort()
        median = (times[9] + times[10]) / 2
        r = times[-1] / median
        table.add(row(f"20 loads of {label}, {dtype}: slowest", times[-1], ratio(r, "their median"), "<= 2.00x",
                      r <= 2.0, note=f"median {median * 1e3:.1f} ms"))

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

    # read_many(): small files (their keys from the page cache) against a
    # loop of read(), and files that take long (no start time: the key
    # search reads each to its end) on the threads.
    sys.path.insert(0, str(REPO / "examples"))
    import rawfile

    many_dir = d / "many"
    many_dir.mkdir(exist_ok=True)
    for label, count, samples_each, drop, target, ok in (
            ("1,000 files of 100 samples", 1000, 100, (), "<= 1.05x", lambda r: r <= 1.05),
            ("16 files of 2 M samples, no |NT", 16, 2_000_000, ("NT",), "< 1.00x", lambda r: r < 1.0)):
        data = rawfile.channel(np.arange(samples_each, dtype=np.int16).tobytes(), drop=list(drop))
        paths = []
        for k in range(count):
            paths.append(many_dir / f"m{k}.raw")
            paths[-1].write_bytes(data)
        t_ours = best(runs, lambda: marloxio.read_many(paths))
        t_loop = best(runs, lambda: [marloxio.read(p) for p in paths])
        for p in paths:
            p.unlink()
        r = t_ours / t_loop
        table.add(row(f"read_many(), {label}", t_ours, ratio(r, "a loop of read()"), target, ok(r)))
        table.add(row("  [read(p) for p in paths]", t_loop))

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


BIG_SAMPLES = 100_000_000



def child(code: str) -> dict[str, Any]:
    """The JSON object a fresh interpreter prints for `code`; the current
    directory stays off its path, so the installed marloxio is the one
    imported, not the source tree's."""
    p = subprocess.run([sys.executable, "-c", MEMORY + textwrap.dedent(code)], capture_output=True, text=True,
                       env=dict(os.environ, PYTHONSAFEPATH="1"))
    if p.returncode != 0:
        raise RuntimeError(f"the measuring interpreter failed:\n{p.stderr}")
    result: dict[str, Any] = json.loads(p.stdout)
    return result


def lazy_section(table: Any, row: type, build: Path, d: Path, runs: int) -> None:
    """The rows of what marloxio decodes only when asked, on a 200 MB recording."""
    table.section("marloxio on a 200 MB recording (100 M int16): only what is asked")
    big = generate(d / "lazy_int16.raw", BIG_SAMPLES, "int16")
    try:
        out = child(f"""
            import time, marloxio
            clear_peak()
            before = kib("VmRSS")
            best = float("inf")
            for _ in range({max(runs, 3)}):
                t0 = time.perf_counter()
                ch = marloxio.read({str(big)!r})
                mid = len(ch) // 2
                ch.read_samples(mid - 500, mid + 500), ch.read_time(mid - 500, mid + 500)
                best = min(best, time.perf_counter() - t0)
            import json
            print(json.dumps({{"seconds": best, "grew": kib("VmHWM") - before}}))
        """)
        t, grew = out["seconds"], out["grew"]
        table.add(row("slice: read(p), 1000 from the middle", t, f"{t * 1e3:.3f} ms, +{grew / 1024:.1f} MiB",
                      "<= 50 ms, +32 MiB", t <= 0.05 and grew <= 32 * 1024))

        def info_once() -> dict[str, Any]:
            return child(f"""
                import time, json, marloxio
                t0 = time.perf_counter()
                marloxio.info({str(big)!r})
                print(json.dumps({{"seconds": time.perf_counter() - t0, "peak": kib("VmHWM")}}))
            """)

        infos = [info_once() for _ in range(max(1, min(runs, 3)))]
        t_info = min(i["seconds"] for i in infos)
        # The program's time and peak from the measure program, a small
        # parent whose memory no child inherits.
        result = d / "measure.out"
        argv = [str(build / "measure"), str(result), str(build / "marlox-info"), "--json", str(big)]
        progs = []
        for _ in range(max(1, min(runs, 3))):
            subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
            seconds, kib = result.read_text().split()
            progs.append((float(seconds), int(kib)))
        result.unlink()
        t_prog, peak_prog = min(p[0] for p in progs), max(p[1] for p in progs)
        table.add(row("info(p), the value range streamed", t_info, f"{t_info / t_prog:.2f}x marlox-info --json",
                      rss_kib=max(i["peak"] for i in infos)))
        table.add(row("  marlox-info --json, the samples streamed", t_prog, "", "<= 64 MiB peak",
                      peak_prog <= 64 * 1024, peak_prog))

        parquet = d / "lazy.parquet"
        results = []
        for _ in range(max(1, min(runs, 2))):
            results.append(child(f"""
                import time, json, marloxio
                t0 = time.perf_counter()
                marloxio.read({str(big)!r}).to_parquet({str(parquet)!r})
                print(json.dumps({{"seconds": time.perf_counter() - t0, "peak": kib("VmHWM")}}))
            """))
            size = parquet.stat().st_size
            parquet.unlink()
        t_pq = min(r["seconds"] for r in results)
        peak = max(r["peak"] for r in results)
        table.add(row(f"to_parquet(), 100 M int16 ({size / 1e6:.0f} MB)", t_pq, "", "<= 512 MiB peak",
                      peak <= 512 * 1024, peak, note="1.6 GB of samples and times"))
    finally:
        big.unlink()
