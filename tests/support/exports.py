"""The export tests' generated tree of recordings and the checks of what an
export writes for it."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np

import marlox
from rawfile import SCENARIOS, channel

from support.privileges import unprivileged
from support.programs import bits

# marlox-export as pip installed it, beside this interpreter; child
# interpreters leave the current directory off their path (PYTHONSAFEPATH), so
# the tree's marloxio/ is never taken for the installed one.
CLI = [os.path.join(os.path.dirname(sys.executable), "marlox-export")]
CLI_ENV = dict(os.environ, PYTHONSAFEPATH="1")
TEMP_SUFFIX = ".marlox-tmp"


def cut_recording() -> bytes:
    """An int16 recording whose last 40 samples never reached the disk: the
    data key's length field still counts them."""
    return channel(range(100), "int16", factor=0.5, name=b"Cut")[:-81] + b";"


# Inputs below the tree's top that convert, by their path there.
GOOD = {
    "run1/a.raw": SCENARIOS["int16_voltage"],
    "run1/b \xe4.RAW": SCENARIOS["cp1252_name"],            # space, non-ASCII, upper-case extension
    "run1/nested/deep/c.Raw": SCENARIOS["float64_extremes"],
    "run 2/Temperatur \u00fc.raw": SCENARIOS["float32"],
    "run 2/shifted.raw": SCENARIOS["time_offset"],
    "no_samples.raw": SCENARIOS["empty_block"],
    "cut.raw": cut_recording,
    "run1/" + "\u00fc" * 123 + ".raw": SCENARIOS["one_sample"],  # an output name of 254 bytes
    # Bytes that Windows-1252 and Latin-1 read differently (0x80 is the euro
    # sign, 0x9f a Y with diaeresis).
    "run3/Preis.raw": lambda: channel([1.5, -2.0, 3.25], "float64", name=b"Preis_\x80\x9f", unit=b"\x80/kWh"),
}
# What the package shows of the texts those recordings store: UTF-8 where
# valid, else Windows-1252; written out here, not decoded by Python's codecs
# (text_of() takes plain ASCII as it is).
TEXTS = {b"Voltage_1": "Voltage_1", b"Druck_\xe4": "Druck_\u00e4", b"Extremes": "Extremes",
         b"Temperature": "Temperature", b"Shifted": "Shifted", b"Empty": "Empty", b"Cut": "Cut",
         b"Single": "Single", b"Preis_\x80\x9f": "Preis_\u20ac\u0178", b"V": "V", b"bar": "bar", b"1": "1",
         b"degC": "degC", b"\x80/kWh": "\u20ac/kWh", b"s": "s"}


def text_of(stored: bytes) -> str:
    if stored in TEXTS:
        return TEXTS[stored]
    assert stored.isascii(), f"{stored!r}: write what the package must show of it into TEXTS"
    return stored.decode("ascii")
# Inputs that cannot be read, with the reason given for each.
# A reason says what is wrong in words, the reader's own text after them.
BAD = {"empty.raw": "not a raw file: no key code found (the file is empty) "
                    "[didn't find any predefined marker => probably not a valid .raw-file]",
       "run1/pipe.raw": "not a regular file"}  # a FIFO: opening it would wait for a writer
IGNORED = ["run 2/notes.txt", "run1/a.raw.bak", "run1/README"]
# The cut recording converts its whole samples; --strict refuses it.
CUT_WARNING = "cut short: 60 of 100 samples recovered"
CUT_REFUSED = "cut short: only 60 of 100 samples are in the file, and strict reading refuses a cut file"


def make_tree(root: Path, unreadable: bool = False) -> Path:
    """The generated tree: nested folders, odd names, ignored files, a
    symbolic-link loop and a link to a folder (neither followed)."""
    for rel, build in GOOD.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(build())
    (root / "empty.raw").write_bytes(b"")
    os.mkfifo(root / "run1/pipe.raw")
    for rel in IGNORED:
        (root / rel).write_bytes(b"not a recording\n")
    (root / "run1" / "loop").symlink_to("..")
    (root / "linked").symlink_to("run1")
    if unreadable:
        (root / "unreadable.raw").write_bytes(SCENARIOS["one_sample"]())
        (root / "unreadable.raw").chmod(0o200)
    return root


def files_below(d: Path) -> set[str]:
    return {str(p.relative_to(d)) for p in d.rglob("*") if p.is_file() or p.is_symlink()}


def module_arrays(raw: Path):
    m = marlox.marlox(os.fsencode(raw))
    t = m.time_array()
    # The module refuses the values of a channel without samples.
    return m, t, m.channel_array() if len(t) else t


def check_parquet(out: Path, raw: Path) -> None:
    """An exported table, in either layout: the long one (file, channel,
    unit, time, value: the dataset's) or the wide one (time and the
    channel's name), time and values as the module reads them, the units in
    the field metadata and the interval in the file's."""
    m, t, v = module_arrays(raw)
    import pyarrow.parquet as pq
    from marloxio._arrow import ROW_GROUP_ROWS
    table = pq.read_table(out)
    name = text_of(m.channel_name())
    if table.column_names[:3] == ["file", "channel", "unit"]:
        assert table.column_names[3:5] == ["time", "value"]
        assert set(table["channel"].unique().cast("string").to_pylist()) <= {name}
        value = "value"
    else:
        assert table.column_names == ["time", name]
        value = name
    assert np.array_equal(bits(table["time"].to_numpy()), bits(t))
    assert np.array_equal(bits(table[value].to_numpy()), bits(v))
    field = table.schema.field(value)
    assert field.metadata[b"unit"] == text_of(m.unit()).encode()
    assert field.metadata[b"time_unit"] == text_of(m.time_unit()).encode()
    assert float(table.schema.metadata[b"dt"]) == m.dt()
    assert float(table.schema.metadata[b"marlox.dt"]) == m.dt()
    # Bounded row groups: none larger than the writer's size.
    f = pq.ParquetFile(out)
    assert all(f.metadata.row_group(i).num_rows <= ROW_GROUP_ROWS
               for i in range(f.metadata.num_row_groups))


def no_temps(d: Path) -> None:
    left = [p for p in d.rglob("*") if p.name.endswith(TEMP_SUFFIX)]
    assert not left, left



def run_cli(*args, cwd: Path, as_nobody: bool = False, timeout: float = 60):
    """marlox-export args... in cwd; without root's overrides when asked."""
    return subprocess.run([*CLI, *map(str, args)], cwd=cwd, capture_output=True, text=True,
                          env=CLI_ENV, timeout=timeout,
                          preexec_fn=unprivileged() if as_nobody else None)


def interrupt_at_first_output(dest: Path) -> None:
    """Sends SIGINT to this process once `dest` holds its first *.parquet
    (or after 60 s), from a thread of its own, so that the export the caller
    starts next is interrupted midway. The signal goes to this process
    alone, not to a process group: a runner must pass the stop on to its
    workers itself."""
    def interrupt() -> None:
        deadline = time.monotonic() + 60
        while not list(dest.glob("*.parquet")) and time.monotonic() < deadline:
            time.sleep(0.005)
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt, daemon=True).start()
