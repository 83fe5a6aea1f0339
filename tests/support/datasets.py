"""The mixed folder of recordings that the dataset tests (scan, catalog,
the default export) read as one table, and what each of its files holds."""

from __future__ import annotations

from pathlib import Path

import numpy as np

import marloxio
from rawfile import channel


def write_mixed(root: Path) -> dict[str, bytes]:
    """The mixed folder below root: names, units, sample types and intervals
    differ; folders that dataset readers hide ("_run", ".hidden"); non-ASCII
    names; a time unit other than seconds; a recording cut short (750 of its
    1000 samples on disk). Returns file -> bytes written."""
    files = {
        "pressure.raw": channel(np.arange(3000) % 500 - 250, "int16", dt=1e-3, name="Druck_ä", unit="bar",
                                factor=0.01, scale_offset=1.0),
        "_run/temp.raw": channel(np.linspace(-1, 1, 500), "float64", dt=0.01, name=b"Temp", unit=b"degC",
                                 time_offset=2.5),
        ".hidden/count.raw": channel(np.arange(100), "int64", dt=0.5, name=b"Count", unit=b"-"),
        "sub/Drück.raw": channel(np.arange(1000), "uint16", dt=1e-4, name="Druck_ä", unit="bar",
                                 time_offset=-0.05),
        "sub/deep/flow.RAW": channel(np.arange(200) * 0.25, "float32", dt=2.0, time_unit=b"ms",
                                     name=b"Flow", unit=b"l/min"),
    }
    whole = channel(np.arange(1000), "int16", dt=1e-3, name=b"Cut", unit=b"V")
    files["sub/cut.raw"] = whole[:-500]
    for rel, data in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_bytes(data)
    return files


def recordings(root: Path) -> dict[str, marloxio.Channel]:
    """file (path below root, "/") -> the channel, of every *.raw below root."""
    return {p.relative_to(root).as_posix(): marloxio.read(p) for p in sorted(root.rglob("*"))
            if p.suffix.lower() == ".raw" and p.is_file()}


def float_bits(a) -> np.ndarray:
    """Doubles as their bit patterns, an array: equal bits, NaN and -0.0 included."""
    return np.ascontiguousarray(np.asarray(a, dtype=np.float64)).view(np.int64)


def plain(table):
    """A pyarrow table with its dictionary columns as plain strings, in one
    chunk: equal rows give equal tables whatever the batches' dictionaries."""
    import pyarrow as pa
    schema = pa.schema([pa.field(f.name, f.type.value_type if pa.types.is_dictionary(f.type) else f.type)
                        for f in table.schema])
    return table.cast(schema).combine_chunks()


def rows_by_file(files, time, value) -> dict[str, tuple[np.ndarray, np.ndarray]]:
    """file -> (time, value) of a table's columns, each file's rows in the
    table's order."""
    files = np.asarray(files, dtype=object)
    time, value = np.asarray(time, dtype=np.float64), np.asarray(value, dtype=np.float64)
    return {f: (time[files == f], value[files == f]) for f in dict.fromkeys(files.tolist())}


def check_rows(got: dict[str, tuple[np.ndarray, np.ndarray]], root: Path) -> None:
    """Every recording below root is there with its own rows, bit for bit
    the reader's times and values, in time order, and nothing else."""
    want = recordings(root)
    assert sorted(got) == sorted(want)
    for rel, ch in want.items():
        time, value = got[rel]
        assert np.array_equal(float_bits(time), float_bits(ch.time)), rel
        assert np.array_equal(float_bits(value), float_bits(ch.samples)), rel
