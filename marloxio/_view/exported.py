"""A recording of an export's destination, read from its Parquet outputs:
what the viewer needs of a channel (its fields, len(), read_time(),
read_samples(), overview()), from the columns time and value the export
wrote. The raw file itself is not reachable from the destination (the
catalog and the outputs name it only below its source folder)."""

from __future__ import annotations

import threading
from typing import Any

import numpy as np
import numpy.typing as npt

from .._errors import RawFileError
from .._fields import parse_start_time, require
from .._overview import Overview, bin_starts

Floats = npt.NDArray[np.float64]
_LABELS = ("time", "datetime", "file", "channel", "unit")


def _number(meta: dict[bytes, bytes], key: str) -> float | None:
    text = meta.get(f"marlox.{key}".encode(), meta.get(key.encode()))
    try:
        return None if text is None else float(text)
    except ValueError:
        return None


class Exported:
    """The recording behind `outputs` (Parquet files of one export, in the
    order of its pieces), described by its catalog row. Its columns are read
    whole when a first range is asked for (16 bytes a sample) and kept."""

    def __init__(self, outputs: list[str], row: dict[str, Any]) -> None:
        pq = require("pyarrow.parquet", "arrow", "marlox-view of an export's destination")
        self.outputs = outputs
        self.path = outputs[0]
        meta: dict[bytes, bytes] = pq.read_schema(outputs[0]).metadata or {}
        self.name: str | None = row.get("channel")
        self.unit: str | None = row.get("unit")
        self.time_unit: str | None = row.get("time_unit")
        self.dt = row.get("dt") if row.get("dt") is not None else _number(meta, "dt")
        self.time_offset = row.get("time_offset") if row.get("time_offset") is not None \
            else _number(meta, "time_offset")
        # The start time's text as the metadata holds it: the file's own.
        self.start_time_text: str | None = meta.get(b"marlox.start_time", meta.get(b"start_time", b"")).decode(
            "utf-8", "replace") or None
        self.start_time = parse_start_time(self.start_time_text)
        self.complete = bool(row.get("complete", True))
        self.warnings: list[str] = list(row.get("warnings") or [])
        self.samples = int(row.get("samples") or 0)
        self._columns: tuple[Floats, Floats] | None = None
        self._lock = threading.Lock()

    def __len__(self) -> int:
        return self.samples

    def _load(self) -> tuple[Floats, Floats]:
        with self._lock:
            if self._columns is None:
                pq = require("pyarrow.parquet", "arrow", "marlox-view of an export's destination")
                times, values = [], []
                for path in self.outputs:
                    try:
                        # The long layout's column "value", or the wide one's named after the channel.
                        names = pq.read_schema(path).names
                        value = "value" if "value" in names else next(n for n in names if n not in _LABELS)
                        table = pq.read_table(path, columns=["time", value])
                    except (OSError, KeyError, ValueError, StopIteration) as e:
                        raise RawFileError(path, f"does not read as the export's output: {e}") from None
                    times.append(table.column("time").to_numpy())
                    values.append(table.column(value).to_numpy())
                t = np.concatenate(times).astype(np.float64, copy=False)
                v = np.concatenate(values).astype(np.float64, copy=False)
                assert self.dt is not None and self.time_offset is not None
                axis = np.arange(len(t), dtype=np.float64) * self.dt + self.time_offset
                if len(t) != self.samples or not np.array_equal(t, axis):
                    raise RawFileError(self.path, "its time column is not the recording's time axis")
                self._columns = t, v
            return self._columns

    def read_time(self, start: int = 0, stop: int | None = None) -> Floats:
        if start == stop == 0:  # the time axis is there: nothing to read
            return np.empty(0)
        return self._load()[0][start:stop].copy()

    def read_samples(self, start: int = 0, stop: int | None = None) -> Floats:
        return self._load()[1][start:stop].copy()

    def overview(self, bins: int, start: int, stop: int, *, index: bool = True) -> Overview:
        """Per bin of samples start .. stop - 1: first, last, minimum and
        maximum (NaN skipped; NaN for a bin of NaN only) and where the first
        minimum and maximum are."""
        assert index
        t, v = self._load()
        count = stop - start
        nb = min(bins, count)
        firsts = bin_starts(start, count, nb)
        rel = firsts - start
        part = v[start:stop]
        nan = np.isnan(part)
        low = np.where(nan, np.inf, part)
        high = np.where(nan, -np.inf, part)
        mins = np.minimum.reduceat(low, rel)
        maxs = np.maximum.reduceat(high, rel)
        sizes = np.diff(np.append(rel, count))
        at = np.arange(count, dtype=np.int64)
        min_at = np.minimum.reduceat(np.where(low == np.repeat(mins, sizes), at, count), rel)
        max_at = np.minimum.reduceat(np.where(high == np.repeat(maxs, sizes), at, count), rel)
        empty = np.logical_and.reduceat(nan, rel)
        minimum = np.where(empty, np.nan, part[np.minimum(min_at, count - 1)])
        maximum = np.where(empty, np.nan, part[np.minimum(max_at, count - 1)])
        last = part[np.append(rel[1:], count) - 1]
        return Overview(t[firsts], part[rel], last, minimum, maximum, firsts, start + np.where(empty, rel, min_at),
                        start + np.where(empty, rel, max_at), stop, self.name, self.unit, self.time_unit)
