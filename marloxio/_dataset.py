"""A folder of recordings as one dataset: its one schema, the names of its
files, the recordings a source holds, and the rule that turns a time window
into a range of sample indices.

Every recording's rows have the same columns:

    file     the recording's path below its source root ("/" between
             components), dictionary-encoded string
    channel  the channel's name, dictionary-encoded string
    unit     the unit of its values, dictionary-encoded string
    time     float64, i * dt + time_offset as the reader computes it
    value    float64, bit for bit the reader's samples
    datetime timestamp[ns] (no zone, the recorder's local time), only when
             asked for: start time + time, rounded to the nearest ns

so the rows of many recordings stack into one table.
"""

from __future__ import annotations

import datetime
import os
from collections.abc import Iterable, Iterator
from typing import Any, Union

import numpy as np

from ._channel import Channel
from ._pandas import NS_PER_UNIT

__all__ = ["LABELS", "COLUMNS", "DATETIME", "dataset_schema", "visible_name", "find_recordings",
           "index_range", "start_ns", "Sources", "given_sources", "whole_number"]

LABELS = ("file", "channel", "unit")
COLUMNS = LABELS + ("time", "value")
DATETIME = "datetime"

StrPath = Union[str, "os.PathLike[str]"]
Sources = Union[StrPath, bytes, Iterable[Union[StrPath, bytes]]]



def given_sources(sources: tuple[Any, ...], caller: str) -> list[Any]:
    """The sources of scan(*sources) and its kin: the paths given, or those
    of the one iterable given. ValueError naming `caller` when there is
    none."""
    if len(sources) == 1 and not isinstance(sources[0], (str, bytes, os.PathLike)):
        sources = tuple(sources[0])
    if not sources:
        raise ValueError(f"{caller} needs at least one source")
    return list(sources)


def whole_number(value: Any, name: str) -> int:
    """`value` when it is a whole number of at least 1 (not a bool), else
    ValueError naming the argument."""
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ValueError(f"{name} must be a whole number of at least 1, not {value!r}")
    return value

def dataset_schema(pa: Any, *, absolute_time: bool = False, columns: Iterable[str] | None = None) -> Any:
    """The dataset's schema as a pyarrow Schema (`columns`: those only, in
    the dataset's order)."""
    text = pa.dictionary(pa.int32(), pa.string())
    fields = [pa.field(name, text) for name in LABELS]
    fields += [pa.field("time", pa.float64()), pa.field("value", pa.float64())]
    if absolute_time:
        fields.append(pa.field(DATETIME, pa.timestamp("ns")))
    if columns is not None:
        wanted = set(columns)
        fields = [f for f in fields if f.name in wanted]
    return pa.schema(fields)


# --- names ------------------------------------------------------------------------

def visible_name(rel: str) -> str:
    """An output's path below its destination with no component that dataset
    readers hide: a component that starts with "." or "_" has that first
    character percent-encoded ("_run/a.parquet" -> "%5Frun/a.parquet",
    ".hidden" -> "%2Ehidden"), so the name still tells where it came from;
    every other component is kept. "/" and os.sep both separate."""
    parts = rel.replace(os.sep, "/").split("/")
    return "/".join(f"%{ord(p[0]):02X}{p[1:]}" if p[:1] in (".", "_") else p for p in parts)


def label_text(text: str) -> str:
    """A text as an Arrow string holds it: valid UTF-8, bytes that are not
    (file names come as lone surrogates) replaced by U+FFFD."""
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


# --- sources ----------------------------------------------------------------------

def is_recording(name: str) -> bool:
    stem, ext = os.path.splitext(name)
    return bool(stem) and ext.lower() == ".raw"


def walk(top: str, failed: list[tuple[str, str]]) -> Iterator[tuple[str, str]]:
    """(path, path below top) of every recording under top, in name order.
    Symbolic links to directories are not entered, so a loop cannot hang the
    search; a directory that cannot be listed is a failure of its own."""
    stack = [""]
    while stack:
        rel = stack.pop()
        here = os.path.join(top, rel) if rel else top
        try:
            with os.scandir(here) as it:
                entries = sorted(it, key=lambda e: e.name)
        except OSError as e:
            failed.append((here, f"cannot list the directory: {e.strerror}"))
            continue
        subdirs = []
        for entry in entries:
            sub = os.path.join(rel, entry.name) if rel else entry.name
            try:
                real_dir = entry.is_dir(follow_symlinks=False)
                linked_dir = not real_dir and entry.is_symlink() and entry.is_dir()
            except OSError:
                real_dir = linked_dir = False
            if real_dir:
                subdirs.append(sub)
            elif not linked_dir and is_recording(entry.name):
                yield entry.path, sub
        stack.extend(reversed(subdirs))


def source_list(sources: Sources) -> list[str]:
    if isinstance(sources, (str, bytes, os.PathLike)):
        sources = [sources]
    return [os.fsdecode(s) for s in sources]


def find_recordings(sources: Sources) -> tuple[list[tuple[str, str]], list[tuple[str, str]], list[str]]:
    """The recordings of `sources` (files, and directories searched
    recursively for *.raw in any case) as (path, file) pairs, file being the
    path below its source root ("/"-separated; a file given itself: its
    name); the directories that could not be listed, (path, reason); and the
    sources that hold no recording. The same recording named twice counts
    once; two recordings with the same file raise ValueError. A source that
    does not exist raises FileNotFoundError."""
    found: list[tuple[str, str]] = []
    failed: list[tuple[str, str]] = []
    empty: list[str] = []
    owner: dict[str, str] = {}
    for src in source_list(sources):
        if os.path.isdir(src):
            pairs = [(p, rel.replace(os.sep, "/")) for p, rel in walk(src, failed)]
        elif os.path.lexists(src):
            pairs = [(src, os.path.basename(src))]
        else:
            raise FileNotFoundError(2, "No such file or directory", src)
        if not pairs:
            empty.append(src)
        for path, rel in pairs:
            first = owner.get(rel)
            if first is not None:
                if os.path.realpath(first) == os.path.realpath(path):
                    continue
                raise ValueError(f"{first} and {path} are both the recording {rel!r}")
            owner[rel] = path
            found.append((path, rel))
    return found, failed, empty


# --- time windows -----------------------------------------------------------------

def start_ns(ch: Channel) -> int | None:
    """The channel's start time in ns since 1970 (as the datetime index
    takes it), None when unknown."""
    if ch.start_time is None:
        return None
    return int(np.datetime64(ch.start_time, "ns").astype(np.int64))


def ns_per_unit(ch: Channel) -> int | None:
    return NS_PER_UNIT.get(ch.time_unit or "")


def as_ns(t: Any) -> int:
    """A naive point in time (datetime, numpy.datetime64, pandas Timestamp,
    ISO 8601 text) as ns since 1970."""
    if isinstance(t, datetime.datetime) and t.tzinfo is not None:
        raise ValueError(f"{t!r}: the recordings' start times have no time zone; give a naive time")
    if isinstance(t, (datetime.date, np.datetime64, str)):
        return int(np.asarray(t, dtype="datetime64[ns]").astype(np.int64))
    to = getattr(t, "to_datetime64", None)  # pandas Timestamp
    if to is not None:
        if getattr(t, "tzinfo", None) is not None:
            raise ValueError(f"{t!r}: the recordings' start times have no time zone; give a naive time")
        return int(to().astype("datetime64[ns]").astype(np.int64))
    raise TypeError(f"a point in time must be a datetime, not {type(t).__name__}")


def _first_index(n: int, ok: Any) -> int:
    """The first i in [0, n] for which ok(i) holds, ok being false up to some
    index and true from there on (n when it never holds)."""
    lo, hi = 0, n
    while lo < hi:
        mid = (lo + hi) // 2
        if ok(mid):
            hi = mid
        else:
            lo = mid + 1
    return lo


def index_range(n: int, key: Any, start: Any, stop: Any, increasing: bool) -> tuple[int, int]:
    """The samples i of [0, n) whose key(i) (their time, or their datetime
    in ns) lies in [start, stop), None being no bound, as a range [a, b):
    exact, since key(i) is computed as the column holds it. key must be
    monotonic (increasing, or not when increasing is False), which the time
    axis i * dt + offset is for dt >= 0 or dt < 0; a key that is NaN lies in
    no window."""
    if n == 0:
        return 0, 0
    k0 = key(0)
    if k0 != k0:  # NaN: every time is NaN, since NaN spreads
        return (0, n) if start is None and stop is None else (0, 0)
    if increasing:
        a = 0 if start is None else _first_index(n, lambda i: key(i) >= start)
        b = n if stop is None else _first_index(n, lambda i: key(i) >= stop)
    else:
        a = 0 if stop is None else _first_index(n, lambda i: key(i) < stop)
        b = n if start is None else _first_index(n, lambda i: key(i) < start)
    return a, max(a, b)


def time_key(dt: float, offset: float) -> Any:
    """sample i's time, i * dt + offset in doubles, one multiply and one add
    as the reader has it."""
    return lambda i: float(i) * dt + offset


def datetime_key(dt: float, offset: float, start: int, per_unit: int) -> Any:
    """sample i's datetime in ns: start + time * ns per unit, rounded to the
    nearest (ties to even), as the datetime column holds it."""
    k = float(per_unit)
    return lambda i: start + round((float(i) * dt + offset) * k)


# --- what every exported file says about itself -------------------------------

def float_text(x: float | None) -> str | None:
    """A number as the shortest text that reads back to it."""
    return None if x is None else repr(float(x))


def dataset_metadata(ch: Channel, file: str, layout: str, st: os.stat_result,
                     checksum: str | None = None) -> dict[bytes, bytes]:
    """The key-value metadata of an exported file, which every engine lists
    (DuckDB's parquet_kv_metadata, polars' read_parquet_metadata, pyarrow's
    schema.metadata): marlox.channel, marlox.unit, marlox.time_unit,
    marlox.dt, marlox.time_offset (shortest round-trip text), marlox.start_time
    (ISO 8601 as marlox-info writes it, "2024-03-15T10:30:12.5"),
    marlox.complete ("true"/"false"), marlox.source (the recording's path
    below its source root: nothing of the exporting machine's paths), and
    the incremental stamp: marlox.layout, marlox.source_size,
    marlox.source_mtime_ns, marlox.source_sha256 (with --checksum). A field
    that does not read is left out. The short keys dt, time_offset and
    start_time of Channel.to_arrow() are kept beside them, and source holds
    the relative path too."""
    start_text = ch.start_time_text
    meta: dict[str, str | None] = {
        "marlox.channel": ch.name, "marlox.unit": ch.unit, "marlox.time_unit": ch.time_unit,
        "marlox.dt": float_text(ch.dt), "marlox.time_offset": float_text(ch.time_offset),
        "marlox.start_time": start_text, "marlox.complete": "true" if ch.complete else "false",
        "marlox.source": file, "marlox.layout": layout,
        "marlox.source_size": str(st.st_size), "marlox.source_mtime_ns": str(st.st_mtime_ns),
        "marlox.source_sha256": checksum,
        "dt": float_text(ch.dt), "time_offset": float_text(ch.time_offset), "start_time": start_text,
        "source": file}
    return {k.encode(): label_text(v).encode() for k, v in meta.items() if v is not None}


def datetimes(time: Any, start: int, per_unit: int) -> Any:
    """start + time * ns per unit, rounded to the nearest ns (ties to
    even), as int64 ns: the datetime column of a range of times."""
    return np.rint(time * float(per_unit)).astype(np.int64) + np.int64(start)
