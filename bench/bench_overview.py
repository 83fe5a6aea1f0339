"""The overview and plot rows of bench/run.py's table, on a 200 MB recording
(100 M int16 samples) in the page cache:

  overview(2000)     Channel.overview(2000), read from the file, against
                     tsdownsample's parallel M4 (MinMax per bin, first and
                     last, n_out = 4 x 2000) on the same codes through a
                     fresh numpy.memmap of the file, measured turn about in
                     the same process (<= 1.50x). The recording is written
                     with its sample block at a multiple of 64 bytes, which
                     tsdownsample needs (an int16 array at an odd address
                     is refused); every bin's extremes are compared.
  marlox-plot        the recording to a 2000-pixel-wide PNG, the whole
                     program: interpreter, imports, overview, drawing and
                     writing (< 1 s).
  ch.plot()          read() and plot() into a 2000-pixel-wide figure, drawn
                     (Agg), in this process (< 1 s).

run.py calls section(); `make bench` pip-installs tsdownsample (only the
bench uses it) and matplotlib; a row whose library is missing says so. Run
alone (bench_overview.py [--build DIR] [--runs N] [--tmp DIR]), it prints
only these rows.
"""

from __future__ import annotations

import sys
from pathlib import Path
from typing import Any

from common import best_turns

REPO = Path(__file__).resolve().parent.parent
BIG_SAMPLES = 100_000_000
BINS = 2000


def aligned_recording(path: Path, samples: int, align: int = 64) -> int:
    """make_examples.py's big int16 channel, its comment padded so that the
    sample block starts at a multiple of `align`; returns that offset."""
    sys.path.insert(0, str(REPO / "examples"))
    import make_examples as me
    import rawfile

    trafo, factor, offset = me.BIG_SCALING["int16"]
    volts = me.wave(me.TILE, mean=0.0, amplitude=5.0, period=me.PERIOD, noise=0.05, seed=7)
    block = rawfile.repeat_block(me.counts(volts, factor, offset), samples, "int16")
    pad = 0
    for _ in range(4):
        data = rawfile.channel(block, "int16", trafo=trafo, factor=factor, scale_offset=offset, unit=b"V",
                               name=b"Signal", comment=b"benchmark signal" + b" " * pad)
        at = len(data) - 1 - len(block)
        if at % align == 0:
            path.write_bytes(data)
            return at
        # A longer comment moves the block as far (or one further, when a
        # length field gains a digit).
        pad += (align - at % align) % align
    raise RuntimeError("no padding puts the sample block at a multiple of 64")


def section(run: Any, table: Any, d: Path, runs: int) -> None:
    """The rows, into run.py's table (`run` is that module: Row, best_program)."""
    import numpy as np

    import marloxio

    table.section(f"overview and plots: a 200 MB recording ({BIG_SAMPLES // 1_000_000} M int16) in the page cache")
    big = d / "overview_int16.raw"
    at = aligned_recording(big, BIG_SAMPLES)
    try:
        ch = marloxio.read(big)
        runs_fast = max(runs, 20)
        try:
            from tsdownsample import M4Downsampler
        except ImportError:
            t = best_turns(runs_fast, lambda: ch.overview(BINS))[0]
            table.add(run.Row(f"overview({BINS})", t, note="tsdownsample not installed: no comparison"))
        else:
            m4 = M4Downsampler()

            def theirs() -> Any:
                codes = np.memmap(big, dtype="<i2", mode="r", offset=at, shape=(BIG_SAMPLES,))
                return m4.downsample(codes, n_out=4 * BINS, parallel=True)

            o = ch.overview(BINS)
            codes = np.memmap(big, dtype="<i2", mode="r", offset=at, shape=(BIG_SAMPLES,))
            rows = codes[theirs()].reshape(BINS, 4)
            if not (np.array_equal(rows.min(axis=1), codes[o.minimum_index])
                    and np.array_equal(rows.max(axis=1), codes[o.maximum_index])):
                raise run.Mismatch("overview() and tsdownsample's M4 disagree on the extremes")
            del codes, rows
            t_ours, t_theirs = best_turns(runs_fast, lambda: ch.overview(BINS), theirs)
            r = t_ours / t_theirs
            table.add(run.Row(f"overview({BINS})", t_ours, run.ratio_text(r, "tsdownsample M4"), "<= 1.50x",
                              r <= 1.5, note=f"{t_ours * 1e3:.2f} ms"))
            table.add(run.Row("  tsdownsample M4, parallel, fresh numpy.memmap", t_theirs,
                              note=f"{t_theirs * 1e3:.2f} ms"))
        t_fromfile = best_turns(min(runs, 5), lambda: np.fromfile(big, dtype="<i2", offset=at))[0]
        table.add(run.Row("  for scale: numpy.fromfile of the samples", t_fromfile))

        try:
            import matplotlib
            matplotlib.use("Agg")
            from matplotlib.backends.backend_agg import FigureCanvasAgg
            from matplotlib.figure import Figure
        except ImportError:
            table.add(run.Row("plots: skipped, matplotlib is not installed"))
            return
        plot_program = Path(sys.executable).parent / "marlox-plot"
        png = d / "overview.png"
        t, rss = run.best_program(runs, [str(plot_program), str(big), "-o", str(png), "--width", "2000"], png)
        table.add(run.Row("marlox-plot, 2000 px wide PNG", t, "", "< 1 s", t < 1.0, rss))

        def plot_once() -> None:
            fig = Figure(figsize=(20, 4), dpi=100)
            FigureCanvasAgg(fig)  # a figure alone draws nothing
            marloxio.read(big).plot(ax=fig.add_subplot())
            fig.canvas.draw()

        t = best_turns(runs, plot_once)[0]
        table.add(run.Row("read(p).plot(), 2000 px wide figure, drawn", t, "", "< 1 s", t < 1.0))
    finally:
        big.unlink()
        for leftover in (d / "overview.png",):
            if leftover.exists():
                leftover.unlink()


def main() -> int:
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import run  # noqa: E402  (the benchmark's table and runners)

    return run.alone(__doc__, lambda table, build, d, a: section(run, table, d, a.runs))


if __name__ == "__main__":
    sys.exit(main())
