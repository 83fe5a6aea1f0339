"""scan(): recordings read in place as one table of the dataset's schema, an
Arrow stream that polars, DuckDB, pyarrow and pandas take directly."""

from __future__ import annotations

import datetime
import math
import os
from collections.abc import Iterable
from typing import Any, Literal

import numpy as np

from . import _stream
from ._channel import Channel
from ._fields import require
from ._dataset import (COLUMNS, DATETIME, Sources, datetime_key, find_recordings, given_sources, index_range,
                       label_text, ns_per_unit, start_ns, time_key, whole_number)
from ._errors import RawFileError, path_text
from ._many import default_jobs, read_many

__all__ = ["Scan", "scan", "BATCH_ROWS", "THREADS"]

# Rows per record batch: 7 MiB with every column.
BATCH_ROWS = 1 << 18

# The most threads a stream fills batches on, and so the most batches it
# holds at once (the default is no more than the processors).
THREADS = 8
MOST_THREADS = 1024  # what the native stream takes


def default_threads() -> int:
    return default_jobs(THREADS)


class Part:
    """One recording's rows in a scan: the channel (keys read, file let go
    of), its file label and the range [first, stop) of its samples."""

    __slots__ = ("channel", "file", "first", "stop")

    def __init__(self, channel: Channel, file: str, first: int, stop: int) -> None:
        self.channel, self.file, self.first, self.stop = channel, file, first, stop

    def rows(self) -> int:
        return self.stop - self.first

    def piece(self, first: int | None = None, stop: int | None = None) -> tuple[Any, ...]:
        """The native plan's piece for samples [first, stop) of the part."""
        ch = self.channel
        a = self.first if first is None else first
        b = self.stop if stop is None else stop
        start = start_ns(ch)
        per_unit = ns_per_unit(ch)
        ident = ch._identity
        return (os.fsencode(ch.path), label_text(path_text(ch.path)), ch._recording.summary_json(),
                label_text(self.file), ch.name, ch.unit, a, b, ch.dt, ch.time_offset,
                0 if start is None else start, float(per_unit or 0), ident is not None, *(ident or (0, 0, 0, 0, 0)))


def usable(ch: Channel) -> None:
    """Raises RawFileError unless every field the dataset's rows need reads:
    the name, the unit, the interval and the offset of the time axis."""
    for key, value in (("name", ch.name), ("unit", ch.unit), ("interval", ch.dt),
                       ("time_offset", ch.time_offset)):
        if value is None:
            reason = next((w.partition(": ")[2] for w in ch.warnings if w.startswith(key + ": ")),
                          f"{key} does not read")
            raise RawFileError(ch.path, reason)


def datetime_checked(ch: Channel, first: int, stop: int) -> None:
    """ValueError unless samples [first, stop) have datetimes in int64 ns:
    a start time, a known time unit, times that fit."""
    where = path_text(ch.path)
    if ch.start_time is None:
        raise ValueError(f"'{where}' has no start time, which absolute_time needs")
    per_unit = ns_per_unit(ch)
    if per_unit is None:
        raise ValueError(f"time unit {ch.time_unit!r} of '{where}' has no length in seconds, "
                         "which absolute_time needs")
    if stop <= first:
        return
    start = start_ns(ch)
    assert start is not None and ch.dt is not None and ch.time_offset is not None
    for i in (first, stop - 1):  # the times are monotonic: the ends bound them
        x = (float(i) * ch.dt + ch.time_offset) * float(per_unit)
        if not (math.isfinite(x) and -(2.0 ** 63) < x < 2.0 ** 63 and -(2 ** 63) < start + round(x) < 2 ** 63):
            raise ValueError(f"the times of '{where}' do not fit datetime64[ns] from its start time")


def number_bound(x: Any) -> float:
    """A bound on the time column: a number (a datetime needs absolute_time)."""
    if isinstance(x, (bool, str, datetime.date, np.datetime64)) or not hasattr(x, "__float__"):
        raise TypeError(f"start and stop are numbers on the time column, not {type(x).__name__}; "
                        "points in time need absolute_time=True")
    return float(x)


def window(ch: Channel, start: Any, stop: Any, absolute_time: bool) -> tuple[int, int]:
    """The samples of the channel whose time (or datetime) lies in
    [start, stop), as an exact index range."""
    n = len(ch)
    if start is None and stop is None:
        return 0, n
    assert ch.dt is not None and ch.time_offset is not None
    if absolute_time:
        from ._dataset import as_ns
        s: float | None = None if start is None else as_ns(start)
        e: float | None = None if stop is None else as_ns(stop)
        begin, per_unit = start_ns(ch), ns_per_unit(ch)
        assert begin is not None and per_unit is not None  # checked before
        key = datetime_key(ch.dt, ch.time_offset, begin, per_unit)
    else:
        s, e = (None if x is None else number_bound(x) for x in (start, stop))
        key = time_key(ch.dt, ch.time_offset)
    return index_range(n, key, s, e, increasing=not ch.dt < 0)


class Scan:
    """Recordings read in place, as one table of the dataset's schema (file,
    channel, unit, time, value; datetime with absolute_time). An Arrow
    stream source: ``__arrow_c_stream__`` gives a fresh stream on every
    call, which decodes record batches (at most batch_rows rows each, up to
    `threads` of them ahead, side by side) straight from the files, only the
    ranges planned. Made by :func:`scan`.

    >>> s = marloxio.scan("bench/2024-03", channels=["Druck"], start=10, stop=11)
    >>> polars.DataFrame(s)                         # or pyarrow.table(s)
    >>> duckdb.sql("select channel, avg(value) from s group by all")
    """

    def __init__(self, parts: list[Part], batch_rows: int, absolute_time: bool,
                 failed: list[tuple[str, str]], threads: int = 1) -> None:
        self._parts = parts
        self._batch_rows = batch_rows
        self.absolute_time = absolute_time
        #: (path, reason) of the recordings and directories left out (errors="skip")
        self.failed = failed
        self._plan = _stream.Plan([p.piece() for p in parts], batch_rows, absolute_time, threads)

    @property
    def columns(self) -> list[str]:
        return list(COLUMNS) + ([DATETIME] if self.absolute_time else [])

    @property
    def files(self) -> list[str]:
        """The file labels of the recordings scanned, in their order."""
        return [p.file for p in self._parts]

    def __len__(self) -> int:
        """The rows of the table, from the keys alone."""
        return int(self._plan.rows())

    def __arrow_c_schema__(self) -> Any:
        return self._plan.schema()

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        # The requested schema is a hint; the stream keeps its own.
        return self._plan.stream()

    def to_arrow(self) -> Any:
        """The whole table as a pyarrow Table (needs pyarrow)."""
        pa = require("pyarrow", "arrow", "Scan.to_arrow()")
        return pa.table(self)

    def to_batches(self) -> Any:
        """A pyarrow RecordBatchReader over a fresh stream (needs pyarrow)."""
        pa = require("pyarrow", "arrow", "Scan.to_batches()")
        return pa.RecordBatchReader.from_stream(self)

    def __repr__(self) -> str:
        return f"<marloxio.Scan: {len(self._parts)} recordings, {len(self)} rows>"


class _Columns:
    """A stream of some of a plan's columns, for engines that take objects
    with ``__arrow_c_stream__``."""

    def __init__(self, plan: Any, columns: list[str] | None) -> None:
        self._plan, self._columns = plan, columns

    def __arrow_c_schema__(self) -> Any:
        return self._plan.schema(self._columns)

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        return self._plan.stream(self._columns)


def plan_parts(sources: Sources, *, channels: Iterable[str] | str | None, start: Any, stop: Any,
               absolute_time: bool, errors: str, strict: bool = False) -> tuple[list[Part], list[tuple[str, str]]]:
    """The parts of a scan: every recording of the sources whose channel is
    asked for, its keys read (on threads), its window worked out."""
    if errors not in ("raise", "skip"):
        raise ValueError(f"errors must be 'raise' or 'skip', not {errors!r}")
    found, failed, _ = find_recordings(sources)
    wanted = None if channels is None else ({channels} if isinstance(channels, str) else set(channels))
    opened, failures = read_many([p for p, _ in found], errors="skip", strict=strict)
    rels = {p: rel for p, rel in found}
    bad: list[tuple[str, BaseException]] = [(path_text(p), e) for p, e in failures]
    parts: list[Part] = []
    for ch in opened:
        try:
            usable(ch)
            if wanted is not None and ch.name not in wanted:
                continue
            if absolute_time:
                datetime_checked(ch, 0, len(ch))
            a, b = window(ch, start, stop, absolute_time)
        except (RawFileError, ValueError) as e:
            bad.append((path_text(ch.path), e))
            continue
        parts.append(Part(ch, rels[os.fsdecode(ch.path)], a, b))
    if bad and errors == "raise":
        first = min(bad, key=lambda pe: pe[0])[1]
        if len(bad) > 1:
            first.add_note(f"{len(bad) - 1} more of the recordings failed as well")
        raise first
    failed.extend((p, e.said if isinstance(e, RawFileError) else str(e)) for p, e in bad)
    return parts, failed


def scan(*sources: Any, channels: Iterable[str] | str | None = None, start: Any = None, stop: Any = None,
         absolute_time: bool = False, batch_rows: int = BATCH_ROWS, threads: int | None = None,
         errors: Literal["raise", "skip"] = "raise", strict: bool = False) -> Scan:
    """The recordings of `sources` (files, and directories searched
    recursively for *.raw) in place, as one table of the dataset's schema:
    file, channel, unit (dictionary-encoded strings), time and value
    (float64, bit for bit the reader's), with ``absolute_time=True`` also
    datetime (timestamp[ns]: start time + time). Recordings come in the
    order of the sources, a directory's in name order, each in time order.

    Only the keys are read here (on threads); the samples are decoded by the
    stream, in batches of at most `batch_rows` rows, on `threads` threads
    side by side (default: one per processor, up to THREADS), each filling
    a batch of its own ahead of the consumer; they are handed out in order.
    A stream holds at most `threads` batches not yet handed out (with
    threads=1 exactly one, filled when it is asked for) and keeps the
    memory of as many released ones for the next.

    channels       names: only these channels' recordings are read
    start, stop    the window [start, stop) on the time column (in each
                   recording's time unit, seconds for nearly every one), or
                   with absolute_time on the datetime column (naive
                   datetimes): each recording's window becomes an exact
                   range of sample indices by i * dt + offset, and only
                   that range is read from its file
    errors         "raise": the first recording that cannot be scanned
                   raises (RawFileError, or ValueError for absolute_time
                   without a start time); "skip": it is left out and listed
                   in ``Scan.failed``
    strict         refuse recordings cut short, as read(strict=True) does
                   (else their whole samples are read, as read() does)

    >>> s = marloxio.scan("runs", channels="Pressure", start=1.0, stop=2.0)
    >>> polars.DataFrame(s)
    """
    given = given_sources(sources, "scan()")
    whole_number(batch_rows, "batch_rows")
    threads = default_threads() if threads is None else whole_number(threads, "threads")
    if threads > MOST_THREADS:
        raise ValueError(f"threads must be at most {MOST_THREADS}, not {threads}")
    parts, failed = plan_parts(given, channels=channels, start=start, stop=stop,
                               absolute_time=absolute_time, errors=errors, strict=strict)
    return Scan(parts, batch_rows, absolute_time, failed, threads)
