#!/usr/bin/env python3
"""Writes sample imc ".raw" channel files: a few small realistic ones for the
demo, or one big file for benchmarks. The output is the same bytes on every run.

  make_examples.py OUTDIR
      pressure.raw     int16 scaled to bar,  dt 1 ms,  2000 samples, "Pressure"
      temperature.raw  float32 in degC,      dt 10 ms,  200 samples, "Temperature"
      druck.raw        int16 scaled to bar,  dt 5 ms,   400 samples, "Druck_ä"
                       (the name in Windows-1252: byte E4)
      All in seconds, starting at 0 s; each a sine with a little noise.

  make_examples.py --big FILE [--samples N] [--type T] [--dt X]
      One channel of N samples (default 10000000) of type T (default int16;
      uint16 int16 uint64 int64 float32 float64), sampling interval X seconds
      (default 0.001): a 5 V sine with noise, repeating every 65536 samples.

Both forms may be combined. Prints the path of every file written.
"""

from __future__ import annotations

import argparse
import math
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import rawfile  # noqa: E402

TILE = 65536    # samples computed for a big file, then repeated
PERIOD = 4096   # samples per sine period in a big file; divides TILE


def wave(n: int, *, mean: float, amplitude: float, period: float, noise: float,
         seed: int) -> list[float]:
    """n points of mean + amplitude * sin(2 pi i / period) + uniform noise of
    +-noise, reproducible through the seed."""
    rng = random.Random(seed)
    return [mean + amplitude * math.sin(2 * math.pi * i / period) + rng.uniform(-noise, noise)
            for i in range(n)]


def counts(values: list[float], factor: float, offset: float = 0.0) -> list[int]:
    """The integer samples that scale (sample * factor + offset) to about `values`."""
    return [round((v - offset) / factor) for v in values]


def examples() -> dict[str, bytes]:
    """The small demo files by file name."""
    bar = 5 / 32767  # 5 bar over the int16 range
    pressure = wave(2000, mean=2.5, amplitude=0.5, period=500, noise=0.01, seed=1)
    temperature = wave(200, mean=21.5, amplitude=1.5, period=200, noise=0.05, seed=2)
    druck = wave(400, mean=1.2, amplitude=0.3, period=100, noise=0.01, seed=3)
    return {
        "pressure.raw": rawfile.channel(
            counts(pressure, bar), "int16", dt=1e-3, factor=bar, unit=b"bar",
            name=b"Pressure", comment=b"line pressure"),
        "temperature.raw": rawfile.channel(
            temperature, "float32", dt=1e-2, trafo=0, unit=b"degC",
            name=b"Temperature", comment=b"inlet temperature"),
        "druck.raw": rawfile.channel(
            counts(druck, bar), "int16", dt=5e-3, factor=bar, unit=b"bar",
            name="Druck_ä", comment="Kesseldruck über Grund"),
    }


# Per sample type: how a 5 V signal is stored (scaling switch, factor, offset).
BIG_SCALING = {
    "int16": (1, 10 / 32767, 0.0),
    "uint16": (1, 10 / 32767, -32768 * (10 / 32767)),
    "int64": (1, 1e-9, 0.0),               # nanovolts
    "uint64": (1, 1e-9, -10.0),            # nanovolts above -10 V
    "float32": (0, 1.0, 0.0),
    "float64": (0, 1.0, 0.0),
}


def big(n: int, dtype: str, dt: float) -> bytes:
    """One channel of n samples: a tile of TILE samples, repeated."""
    trafo, factor, offset = BIG_SCALING[dtype]
    volts = wave(TILE, mean=0.0, amplitude=5.0, period=PERIOD, noise=0.05, seed=7)
    tile = volts if not rawfile.DTYPES[dtype].integer else counts(volts, factor, offset)
    block = rawfile.repeat_block(tile, n, dtype)
    return rawfile.channel(block, dtype, dt=dt, trafo=trafo, factor=factor,
                           scale_offset=offset, unit=b"V", name=b"Signal",
                           comment=b"benchmark signal")


def write(path: str, data: bytes) -> None:
    with open(path, "wb") as f:
        f.write(data)
    print(path)


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog=__doc__.split("\n\n", 1)[1],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("outdir", nargs="?", metavar="OUTDIR",
                   help="directory for the small demo files (created if missing)")
    p.add_argument("--big", metavar="FILE", help="write one big channel file to FILE")
    p.add_argument("--samples", metavar="N", type=int,
                   help="samples in the big file (default 10000000)")
    p.add_argument("--type", metavar="T", choices=list(rawfile.DTYPES),
                   help="sample type of the big file (default int16)")
    p.add_argument("--dt", metavar="X", type=float,
                   help="sampling interval of the big file in seconds (default 0.001)")
    a = p.parse_args(argv)

    if a.outdir is None and a.big is None:
        p.error("give OUTDIR, --big FILE, or both")
    if a.big is None and (a.samples is not None or a.type is not None or a.dt is not None):
        p.error("--samples, --type and --dt describe the --big file")
    if a.samples is not None and a.samples < 0:
        p.error("--samples must not be negative")

    if a.outdir is not None:
        os.makedirs(a.outdir, exist_ok=True)
        for name, data in examples().items():
            write(os.path.join(a.outdir, name), data)
    if a.big is not None:
        parent = os.path.dirname(a.big)
        if parent:
            os.makedirs(parent, exist_ok=True)
        write(a.big, big(10_000_000 if a.samples is None else a.samples,
                         a.type or "int16", 1e-3 if a.dt is None else a.dt))
    return 0


if __name__ == "__main__":
    sys.exit(main())
