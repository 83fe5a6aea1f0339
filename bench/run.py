#!/usr/bin/env python3
"""marlox side by side with what a user would otherwise reach for: one table.

  run.py [--build DIR] [--runs N] [--samples N] [--tmp DIR]

Every row is measured in this one run on the same files, generated once by
examples/make_examples.py into a temporary directory (a --samples int16 and
a --samples float64 channel, default 10 million samples each, and 4-channel
merge inputs of a quarter and half that size). Each figure is the best of
--runs runs (default 5; references that take many seconds get at least two
runs, and no more once they have used 30 s). The machines are shared and
noisy: the ratios, taken in the same run, are the figures that count.

  convert  marlox-convert against the iostream converter (std::ofstream with
           std::fixed, std::setprecision(9), std::setw(25)), an fprintf
           converter ("%25.9f%25.9f\\n") and the floor: the same number of
           bytes written from a filled buffer in 1 MiB writes. Every
           reference's table is compared byte for byte with marlox-convert's;
           a difference ends the benchmark with status 1.
  load     constructing a reader against reading the file into memory plus
           writing 8 bytes per sample into fresh memory (bench_load).
  merge    4 channels, on equal and on mixed intervals, at 1x and 2x the
           size, standard output to /dev/null, against the floor of writing
           its table and its console listing; the time per sample at 2x
           against 1x shows whether it grows linearly.
  Python   marlox(path) + channel_array() against numpy.fromfile of the
           sample block plus the scaling, the two run in turn (so that each
           finds the free pages the other left); the array and list methods against
           a.copy() and a.tolist(); print() against numpy.savetxt and
           pandas.DataFrame.to_csv of the same two columns (savetxt's file is
           compared with print()'s); 8 files from a pool of 4 threads against
           one after another. Needs marlox, numpy and pandas in this
           interpreter (`make bench` runs it in .venv after installing them).
  view     marlox-view on a 100 M-sample recording: page load to drawn in
           headless Chromium, the server's answer to a zoom, one client and
           twenty at once (bench_view.py).
  overview Channel.overview(2000) of a 100 M int16 recording against
           tsdownsample's parallel M4 on the same codes; marlox-plot and
           ch.plot() of it at 2000 pixels (bench_overview.py).
  dataset  a folder as one table (bench_dataset.py): the default export
           against --layout wide, polars and DuckDB over marloxio.scan
           against the same over the exported files, a 1 s window of a
           100 M-sample recording through the scan.
  memory   the peak resident memory of every program run; and what a Python
           process keeps after del of recordings from 1 MB to 400 MB loaded
           1, 4 and 20 times (bench_memory.py).

The programs come from --build (default $MARLOX_BUILD_DIR, else build-bench/
in the repository).
"""

from __future__ import annotations

import argparse
import gc
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Callable

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "examples"))
import bench_bounded  # noqa: E402
from common import Row, Table  # noqa: E402  (the table, shared with the bench_*.py files)
import bench_overview  # noqa: E402
import bench_dataset  # noqa: E402
import bench_marloxio  # noqa: E402
import make_examples  # noqa: E402
import rawfile  # noqa: E402
from bench_export import export_section  # noqa: E402  (marlox-export's rows)
from bench_memory import memory_section  # noqa: E402
from bench_view import view_section  # noqa: E402  (marlox-view's rows)

# (sample type, sampling interval) of the four merged channels.
EQUAL = [("int16", 1e-3), ("uint16", 1e-3), ("float32", 1e-3), ("float64", 1e-3)]
# 1 ms and 2 ms share every second row, 0.5 ms lies between them, 0.3 ms
# seldom meets the others exactly: about one row per sample of the last.
MIXED = [("int16", 1e-3), ("uint16", 2e-3), ("float32", 5e-4), ("float64", 3e-4)]

SLOW_BUDGET = 30.0  # seconds after which a reference stops being repeated
MEASURE = Path()  # the measure program of the build, set by main()
WORK = Path()  # the temporary directory, set by main()
MIB = 1 << 20


class Mismatch(Exception):
    pass


def generate(path: Path, samples: int, dtype: str, dt: float = 1e-3) -> Path:
    subprocess.run([sys.executable, str(REPO / "examples" / "make_examples.py"), "--big", str(path),
                    "--samples", str(samples), "--type", dtype, "--dt", repr(dt)],
                   check=True, stdout=subprocess.DEVNULL)
    return path


def run_once(argv: list[str]) -> tuple[float, int]:
    """Wall time and peak resident memory (KiB) of one run, taken by the
    measure program; standard output to /dev/null."""
    result = WORK / "measure.out"
    try:
        subprocess.run([str(MEASURE), str(result), *argv], check=True, stdout=subprocess.DEVNULL)
        seconds, kib = result.read_text().split()
    finally:
        result.unlink(missing_ok=True)
    return float(seconds), int(kib)


def repeat(runs: int, once, before=None) -> tuple[float, object]:
    """The best time of `runs` calls of once() -> (seconds, extra); a call
    of a few seconds or more is repeated at least twice, then only while
    SLOW_BUDGET allows. Returns (best seconds, extra of the best run)."""
    best, extra, spent, done = float("inf"), None, 0.0, 0
    while done < runs:
        if before is not None:
            before()
        t, x = once()
        spent += t
        done += 1
        if t < best:
            best, extra = t, x
        if done >= 2 and spent > SLOW_BUDGET:
            break
    return best, extra


def best_program(runs: int, argv: list[str], output: Path | None = None) -> tuple[float, int]:
    """Best wall time and the largest peak memory over the runs; the output
    file is removed before every run, so each creates it afresh."""
    peaks: list[int] = []

    def once():
        t, rss = run_once(argv)
        peaks.append(rss)
        return t, None

    def clear():
        if output is not None and output.exists():
            output.unlink()
        # Every run starts with nothing left to write back: a file just
        # generated, or written by a program measured before, would
        # otherwise go to disk during the next one's writes.
        os.sync()

    best, _ = repeat(runs, once, clear)
    return best, max(peaks)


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


def require_same(ours: Path, theirs: Path, what: str) -> None:
    if not same_bytes(ours, theirs):
        raise Mismatch(f"{what} wrote other bytes than marlox-convert ({theirs} vs {ours})")


def block_of(path: Path, dtype: str) -> tuple[int, int]:
    """Offset and sample count of the data key's sample block: after the
    fourth comma from "|CS", up to the file's last byte."""
    with open(path, "rb") as f:
        head = f.read(1 << 16)
    pos = head.index(b"|CS")
    for _ in range(4):
        pos = head.index(b",", pos) + 1
    size = path.stat().st_size
    return pos, (size - 1 - pos) // (rawfile.DTYPES[dtype].bits // 8)


def count_lines(path: Path) -> int:
    n = 0
    with open(path, "rb") as f:
        while block := f.read(1 << 24):
            n += block.count(b"\n")
    return n


def ratio_text(x: float, word: str) -> str:
    return f"{x:.2f}x {word}"


# --- the sections ------------------------------------------------------------

def convert_section(table: Table, build: Path, d: Path, raw: Path, dtype: str, samples: int,
                    runs: int) -> float:
    """Returns marlox-convert's best time."""
    ours = d / "marlox.txt"
    t_ours, rss_ours = best_program(runs, [str(build / "marlox-convert"), str(raw), str(ours)], ours)
    size = ours.stat().st_size
    table.section(f"convert {samples:,} {dtype} samples ({size / 1e6:.0f} MB of table)")
    budget_kib = (raw.stat().st_size + 8 * samples + 32 * MIB) // 1024
    table.add(Row("marlox-convert", t_ours, "1.00", f"RSS <= {budget_kib / 1024:.0f} MiB",
                  rss_ours <= budget_kib, rss_ours))
    if shutil.which("taskset"):
        one = d / "one_core.txt"
        t_one, rss_one = best_program(runs, ["taskset", "-c", "0", str(build / "marlox-convert"),
                                             str(raw), str(one)], one)
        require_same(ours, one, "marlox-convert on one core")
        one.unlink()
        table.add(Row("marlox-convert on one core (taskset -c 0)", t_one,
                      ratio_text(t_one / t_ours, "marlox-convert"), rss_kib=rss_one))
    for name, label, target in (("ref_iostream_convert", "iostream converter (setw, setprecision)", 15.0),
                                ("ref_fprintf_convert", 'fprintf converter ("%25.9f%25.9f\\n")', None)):
        theirs = d / f"{name}.txt"
        t, rss = best_program(runs, [str(build / name), str(raw), str(theirs)], theirs)
        require_same(ours, theirs, name)
        theirs.unlink()
        r = t / t_ours
        table.add(Row(label, t, ratio_text(r, "marlox's time"),
                      f">= {target:.0f}x" if target else "", r >= target if target else None, rss))
    floor = d / "floor.txt"
    t_floor, rss_floor = best_program(runs, [str(build / "write_floor"), str(floor), str(size)], floor)
    floor.unlink()
    r = t_ours / t_floor
    table.add(Row("write floor: same bytes in 1 MiB writes", t_floor, ratio_text(r, "floor (marlox)"),
                  "<= 2.50x", r <= 2.5, rss_floor))
    ours.unlink()
    return t_ours


def load_section(table: Table, build: Path, files: list[tuple[Path, str]], runs: int) -> None:
    table.section("load: constructing a reader")
    for raw, dtype in files:
        out = subprocess.run([str(build / "bench_load"), str(raw), str(runs)], check=True,
                             capture_output=True, text=True).stdout.split()
        fields = dict(zip(out[::2], out[1::2]))
        reader, floor = float(fields["reader"]), float(fields["floor"])
        r = reader / floor
        table.add(Row(f"reader, {dtype} file ({raw.stat().st_size / 1e6:.0f} MB)", reader,
                      ratio_text(r, "floor (marlox)"), "<= 1.50x", r <= 1.5, int(fields["peak_kib"])))
        table.add(Row("  read floor: one read + 8 B/sample", floor))


def merge_section(table: Table, build: Path, d: Path, base: int, runs: int) -> None:
    table.section(f"merge: 4 channels, standard output to /dev/null")
    per_sample: dict[str, list[float]] = {}
    for label, layout in (("equal", EQUAL), ("mixed", MIXED)):
        for scale in (1, 2):
            n = base * scale
            inputs = [str(generate(d / f"{label}{k}.raw", n, dtype, dt)) for k, (dtype, dt) in enumerate(layout)]
            out = d / "merged.txt"
            argv = [str(build / "marlox-merge"), *inputs, str(out)]
            t, rss = best_program(runs, argv, out)
            console = len(subprocess.run(argv, check=True, capture_output=True).stdout)
            size, rows = out.stat().st_size, count_lines(out) - 1
            out.unlink()
            floor = d / "floor.txt"
            t_floor, _ = best_program(runs, [str(build / "write_floor"), str(floor), str(size), str(console)],
                                      floor)
            floor.unlink()
            for f in inputs:
                os.unlink(f)
            r = t / t_floor
            per_sample.setdefault(label, []).append(t / (4 * n))
            table.add(Row(f"{label} intervals {scale}x: 4 x {n:,} samples", t, ratio_text(r, "floor (marlox)"),
                          "<= 3.00x", r <= 3.0, rss, note=f"{rows:,} rows, {size / 1e6:.0f} MB"))
            table.add(Row(f"  write floor: table + {console / 1e6:.0f} MB of console", t_floor))
    for label, (one, two) in per_sample.items():
        r = two / one
        table.add(Row(f"{label}: time per sample, 2x against 1x", None, f"{r:.2f}", "linear (about 1)",
                      0.8 <= r <= 1.25))


def python_section(table: Table, d: Path, files: list[tuple[Path, str]], t_convert: dict[str, float],
                   runs: int) -> None:
    try:
        import numpy as np
        import pandas as pd

        import marlox
    except ImportError as e:
        table.section(f"Python: skipped ({e}; `make bench` installs what it needs into .venv)")
        return

    def once_of(fn):
        def once():
            t0 = time.perf_counter()
            x = fn()
            t = time.perf_counter() - t0
            del x
            return t, None
        return once

    def timed(fn, output: Path | None = None):
        """Best time of fn(); an output file is removed before every run, as
        for the programs, so that none pays for truncating the last one."""
        def before():
            gc.collect()
            if output is not None and output.exists():
                output.unlink()
        return repeat(runs, once_of(fn), before)[0]

    def timed_in_turn(ours, theirs):
        """Best times of ours() and theirs(), run one after the other
        `runs` times: each finds the pages the other gave back, as in a
        program that does one load after another."""
        best_ours = best_theirs = float("inf")
        for _ in range(runs):
            best_ours = min(best_ours, repeat(1, once_of(ours), gc.collect)[0])
            best_theirs = min(best_theirs, repeat(1, once_of(theirs), gc.collect)[0])
        return best_ours, best_theirs

    table.section(f"Python {sys.version.split()[0]}, numpy {np.__version__}, pandas {pd.__version__}")
    for raw, dtype in files:
        offset, count = block_of(raw, dtype)
        trafo, factor, scale_offset = make_examples.BIG_SCALING[dtype]
        np_type = np.dtype(rawfile.DTYPES[dtype].numpy_code)
        path = os.fsencode(raw)

        ours = marlox.marlox(path).channel_array()
        theirs = np.fromfile(raw, dtype=np_type, count=count, offset=offset) * factor + scale_offset
        if not np.array_equal(ours, theirs):
            raise Mismatch(f"numpy.fromfile and the scaling give other values than channel_array() ({raw})")
        del ours, theirs

        def load():
            return marlox.marlox(path).channel_array()

        def numpy_load():
            return np.fromfile(raw, dtype=np_type, count=count, offset=offset) * factor + scale_offset

        t_ours, t_np = timed_in_turn(load, numpy_load)
        r = t_ours / t_np
        # float64 loads are held to 1.2x numpy, the others to 1.5x.
        limit = 1.2 if dtype == "float64" else 1.5
        table.add(Row(f"marlox(path) + channel_array(), {dtype}", t_ours, ratio_text(r, "numpy (marlox)"),
                      f"<= {limit:.2f}x", r <= limit))
        table.add(Row("  numpy.fromfile(block) * factor + offset", t_np))
        # The hidden cost: big loads clear their fresh pages on up to four
        # threads; on one processor that help is gone.
        cpus = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {min(cpus)})
        try:
            t_ours1, t_np1 = timed_in_turn(load, numpy_load)
        finally:
            os.sched_setaffinity(0, cpus)
        table.add(Row(f"  the same on one processor, {dtype}", t_ours1, ratio_text(t_ours1 / t_np1, "numpy (marlox)")))

    # The array and list methods at 10 and at 1 million samples.
    raw, dtype = files[0]
    m = marlox.marlox(os.fsencode(raw))
    small = marlox.marlox(os.fsencode(generate(d / "small.raw", 1_000_000, dtype)))
    a = m.channel_array()
    t_array, t_list = timed(m.channel_array), timed(m.get_channel)
    table.add(Row("get_channel() against channel_array(), 10 M", t_list,
                  ratio_text(t_list / t_array, "channel_array()")))
    for label, reader in (("10 M", m), ("1 M", small)):
        a = reader.channel_array()
        for name, ours, ref_name, ref in (("channel_array()", reader.channel_array, "a.copy()", a.copy),
                                          ("time_array()", reader.time_array, "a.copy()", a.copy),
                                          ("get_channel()", reader.get_channel, "a.tolist()", a.tolist),
                                          ("get_time()", reader.get_time, "a.tolist()", a.tolist)):
            t_o, t_r = timed(ours), timed(ref)
            r = t_o / t_r
            table.add(Row(f"{name} against {ref_name}, {label}", t_o, ratio_text(r, ref_name), "<= 1.50x",
                          r <= 1.5))
    del small, a

    # Writing the table: print() against what numpy and pandas users write.
    ours = d / "print.txt"
    out_bytes = os.fsencode(ours)
    t_print = timed(lambda: m.print(out_bytes), ours)
    t_conv = t_convert[dtype]
    r = t_print / t_conv
    table.add(Row(f"print(), {dtype}", t_print, ratio_text(r, "marlox-convert"), "<= 1.20x", r <= 1.2))
    times, values = m.time_array(), m.channel_array()
    columns = np.column_stack([times, values])
    with open(ours, "rb") as f:
        heading = f.readline() + f.readline()
    theirs = d / "savetxt.txt"

    def savetxt():
        np.savetxt(theirs, columns, fmt="%25.9f", delimiter="", header=heading[:-1].decode("latin-1"),
                   comments="", encoding="latin-1")
    t_savetxt = timed(savetxt, theirs)
    require_same(ours, theirs, "numpy.savetxt")
    theirs.unlink()
    r = t_savetxt / t_print
    table.add(Row('numpy.savetxt(fmt="%25.9f", delimiter="")', t_savetxt, ratio_text(r, "print()"), ">= 40x",
                  r >= 40))
    frame = pd.DataFrame({"Time": times, "Signal": values})
    csv = d / "pandas.csv"
    t_pandas = timed(lambda: frame.to_csv(csv, index=False, float_format="%.9f"), csv)
    csv.unlink()
    table.add(Row('pandas DataFrame.to_csv(float_format="%.9f")', t_pandas, ratio_text(t_pandas / t_print, "print()"),
                  note="comma-separated: other bytes"))
    ours.unlink()
    del m, times, values, columns, frame

    # Loading many files: a pool of 4 threads against one after another.
    copies = [d / f"pool{k}.raw" for k in range(8)]
    for c in copies:
        shutil.copyfile(raw, c)
    paths = [os.fsencode(c) for c in copies]
    with ThreadPoolExecutor(4) as pool:
        list(pool.map(marlox.marlox, paths))  # start the threads, fill the page cache
        t_seq = timed(lambda: [marlox.marlox(p) for p in paths])
        t_par = timed(lambda: list(pool.map(marlox.marlox, paths)))
    for c in copies:
        c.unlink()
    table.add(Row(f"8 files one after another ({dtype}, 10 M samples each)", t_seq))
    table.add(Row("8 files from a pool of 4 threads", t_par, ratio_text(t_seq / t_par, "speed-up")))


def alone(doc: str, measure: Callable[[Table, Path, Path, argparse.Namespace], None], **options: int) -> int:
    """main() of a bench_*.py file run on its own: --build (default
    $MARLOX_BUILD_DIR, else build-bench/), --runs, --tmp and an integer
    option for each of `options` (name=default); measure(table, build, d,
    args) fills the table in the temporary directory d. Prints the table;
    1 when a row missed its target."""
    p = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    p.add_argument("--build", type=Path, default=None)
    p.add_argument("--runs", type=int, default=5)
    for name, default in options.items():
        p.add_argument("--" + name.replace("_", "-"), type=int, default=default)
    p.add_argument("--tmp", type=Path, default=None)
    a = p.parse_args()
    global MEASURE, WORK
    build = (a.build or Path(os.environ.get("MARLOX_BUILD_DIR", REPO / "build-bench"))).resolve()
    MEASURE = build / "measure"
    table = Table()
    with tempfile.TemporaryDirectory(dir=a.tmp, prefix="marlox-bench-") as tmp:
        WORK = Path(tmp)
        measure(table, build, WORK, a)
    table.print()
    return 1 if table.missed() else 0


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", type=Path,
                   default=Path(os.environ.get("MARLOX_BUILD_DIR", REPO / "build-bench")))
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--samples", type=int, default=10_000_000)
    p.add_argument("--tmp", type=Path, default=None, help="where the temporary files go")
    a = p.parse_args()
    build = a.build.resolve()
    global MEASURE
    MEASURE = build / "measure"
    for prog in ("marlox-convert", "marlox-merge", "ref_iostream_convert", "ref_fprintf_convert", "write_floor",
                 "bench_load", "bench_slice", "measure"):
        if not (build / prog).exists():
            sys.exit(f"{build / prog} is missing: build first (cmake --build {build})")

    table = Table()
    print(f"{os.cpu_count()} cpus; best of {a.runs} runs each", flush=True)
    try:
        with tempfile.TemporaryDirectory(dir=a.tmp, prefix="marlox-bench-") as tmp:
            global WORK
            d = WORK = Path(tmp)
            files = [(generate(d / f"big_{t}.raw", a.samples, t), t) for t in ("int16", "float64")]
            t_convert = {}
            for raw, dtype in files:
                t_convert[dtype] = convert_section(table, build, d, raw, dtype, a.samples, a.runs)
            load_section(table, build, files, a.runs)
            merge_section(table, build, d, a.samples // 4, a.runs)
            python_section(table, d, files, t_convert, a.runs)
            bench_marloxio.section(table, Row, build, d, files, a.samples, a.runs)
            bench_marloxio.lazy_section(table, Row, build, d, a.runs)
            export_section(table, Row, d, a.runs)
            view_section(table, Row, d, a.runs)
            bench_dataset.section(table, Row, d, min(a.runs, 3))
            memory_section(table, Row, d)
            bench_bounded.section(sys.modules[__name__], table, build, d, files, a.runs)
            bench_overview.section(sys.modules[__name__], table, d, a.runs)
    except Mismatch as e:
        table.print()
        print(f"\nMISMATCH: {e}", file=sys.stderr)
        return 1
    table.print()
    missed = table.missed()
    if missed:
        print("\ntargets missed: " + "; ".join(r.what for r in missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
