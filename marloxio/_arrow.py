"""A channel as Arrow and Parquet: the one schema, its metadata, and the one
Parquet writer, for Channel.to_arrow(), Channel.to_parquet() and the export.

Columns. The wide layout has "time" and a value column named after the
channel (value_column()): the channel's name, or "value" when the channel has
no name or its name is "time" in any case, so that no two columns share a
name, also for readers that ignore case (DuckDB); a value column named other
than its channel has the channel's name in its field metadata ("name"). The
long layout has file, channel, unit (dictionary-encoded texts), time, value,
and datetime when asked for: many recordings in one dataset (marloxio._dataset).

Metadata. The time field: unit (the time unit). The value field: unit,
time_unit. The schema: dt and time_offset (the shortest text that reads
back to the very double), start_time (ISO 8601 as the file's date and time
say it, "2024-03-15T10:30:12.5", local time of the recorder), source (the
bytes of the recording's path), and what the caller adds. A field that does
not read is left out.

Encodings, chosen by measurement on 4 M samples: byte-stream-split with zstd
for the time axis, whose doubles share their upper bytes (23 MB instead of
29, and faster); the values of samples of 16 bits or fewer take a
dictionary, since they hold at most 65536 distinct doubles (the value column
shrinks to a third), those of wider samples byte-stream-split, where a
dictionary attempt only costs time before it gives up. A 100 M-sample int16
recording of 200 MB makes 210 MB of Parquet (pyarrow's defaults: 433 MB).
The long layout's labels take a dictionary of their one text, not null,
without statistics or compression: what the writer spends on them per row
is what it must (an index copied and run-length encoded).

Output. Into the atomic writer's Output of a regular file the writer puts
its pages through a native stream over the file's descriptor, never the
interpreter.
"""

from __future__ import annotations

import fcntl
import os
import stat
from collections.abc import Callable
from types import ModuleType
from typing import TYPE_CHECKING, Any, BinaryIO, Literal

from ._fields import require
from ._rows import pieces

if TYPE_CHECKING:
    import pyarrow as pa

    from ._channel import Channel

__all__ = ["ROW_GROUP_ROWS", "channel_schema", "to_table", "value_column", "write_parquet"]

# Rows per Parquet row group written from the file (8 MiB per float64
# column): what a writer holds at once, whatever the recording's length.
ROW_GROUP_ROWS = 1 << 20

Layout = Literal["wide", "long"]
_LABELS = ("file", "channel", "unit")


def value_column(name: str | None) -> str:
    """The value column's name of a channel named `name` (see the module's text)."""
    if name is None or name.casefold() == "time":
        return "value"
    return name


def _pyarrow(user: str) -> ModuleType:
    return require("pyarrow", "arrow", user)


def _text(value: str) -> str:
    """A text Arrow can hold: valid UTF-8, a byte that is not shown as U+FFFD."""
    return value.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def _metadata(ch: Channel, extra: dict[bytes, bytes] | None) -> dict[bytes, bytes]:
    start = ch.start_time_text
    meta = {k.encode(): v for k, v in (
        ("dt", None if ch.dt is None else repr(ch.dt).encode()),
        ("time_offset", None if ch.time_offset is None else repr(ch.time_offset).encode()),
        ("start_time", None if start is None else start.encode()),
        ("source", os.fsencode(ch.path))) if v is not None}
    if extra:
        meta.update(extra)
    return meta


def _field_metadata(**values: str | None) -> dict[str, str] | None:
    kept = {k: v for k, v in values.items() if v is not None}
    return kept or None


def channel_schema(ch: Channel, *, layout: Layout = "wide", metadata: dict[bytes, bytes] | None = None,
                   absolute_time: bool = False, user: str = "Channel.to_arrow()") -> pa.Schema:
    """The schema of the channel's table in `layout`, its metadata (see the
    module's text) and `metadata` added to the schema's; the long layout
    with absolute_time has a last column, datetime (timestamp[ns]: start
    time + time)."""
    pa_ = _pyarrow(user)
    time = pa_.field("time", pa_.float64(), metadata=_field_metadata(unit=ch.time_unit))
    if layout == "wide":
        column = value_column(ch.name)
        value = pa_.field(column, pa_.float64(), metadata=_field_metadata(
            unit=ch.unit, time_unit=ch.time_unit, name=ch.name if ch.name not in (None, column) else None))
        fields = [time, value]
    elif layout == "long":
        from ._dataset import dataset_schema
        units = {"time": time.metadata, "value": _field_metadata(unit=ch.unit, time_unit=ch.time_unit)}
        fields = [f.with_metadata(units[f.name]) if units.get(f.name) else f
                  for f in dataset_schema(pa_, absolute_time=absolute_time)]
    else:
        raise ValueError(f"layout must be 'wide' or 'long', not {layout!r}")
    schema: pa.Schema = pa_.schema(fields, metadata=_metadata(ch, metadata))
    return schema


def to_table(ch: Channel) -> pa.Table:
    """The wide table over the channel's time and samples, without a copy."""
    pa_ = _pyarrow("Channel.to_arrow()")
    schema = channel_schema(ch)
    table: pa.Table = pa_.Table.from_arrays([_column(pa_, ch.time), _column(pa_, ch.samples)], schema=schema)
    return table


def _column(pa_: ModuleType, a: Any, type: Any = None) -> Any:
    """An Arrow array over the memory of the 1-D numpy array `a` of numbers
    (as `type`: timestamps of int64), without a copy. pa.array() would do
    the same, but its first call in a process imports pandas (to ask
    whether the array is pandas'), a fifth of a second of every fresh
    worker."""
    if a.ndim != 1 or not a.flags.c_contiguous or a.dtype.byteorder not in "=|" or a.dtype.kind not in "fiu":
        return pa_.array(a, type)
    return pa_.Array.from_buffers(type or pa_.from_numpy_dtype(a.dtype), len(a), [None, pa_.py_buffer(a)])


_ZEROS: list[Any] = []


def _zeros(pa_: ModuleType, np: ModuleType) -> Any:
    """ROW_GROUP_ROWS int32 zeros, the labels' indices: one array for the
    process (Arrow arrays do not change), since 4 MiB taken and given back
    for each file leaves the allocator's heap with holes that a one-job
    export of many files keeps to its end (20 MiB of the bench's 20 files)."""
    if not _ZEROS:
        _ZEROS.append(_column(pa_, np.zeros(ROW_GROUP_ROWS, dtype=np.int32)))
    return _ZEROS[0]


def _one_text(pa_: ModuleType, np: ModuleType, text: str) -> Any:
    """A string array of the one text (pa.array() would import pandas)."""
    data = text.encode()
    return pa_.StringArray.from_buffers(1, pa_.py_buffer(np.array([0, len(data)], np.int32)), pa_.py_buffer(data))


def _encodings(ch: Channel, schema: pa.Schema) -> tuple[list[str], dict[str, str]]:
    """(the columns that take a dictionary, the encoding of the others)."""
    names = schema.names
    value = "value" if names[:3] == list(_LABELS) else names[-1]
    dictionary = [n for n in names if n in _LABELS and len(names) > 2]
    encoding = {"time": "BYTE_STREAM_SPLIT"}
    # 16-bit samples have few values; few samples fit a dictionary anyway.
    if len(ch) <= 65536 or ch.bits <= 16:
        dictionary.append(value)
    else:
        encoding[value] = "BYTE_STREAM_SPLIT"
    return dictionary, encoding


def write_parquet(ch: Channel, sink: str | bytes | BinaryIO | Any, schema: pa.Schema, *,
                  file_label: str | None = None, compression: str = "zstd",
                  before_group: Callable[[], None] | None = None,
                  user: str = "Channel.to_parquet()", first: int = 0, stop: int | None = None) -> None:
    """The channel's rows as Parquet into `sink` (an open binary file, such
    as _atomic's Output; a path of text or bytes is opened here), a row
    group of at most ROW_GROUP_ROWS rows at a time decoded from the file, so
    memory stays the same whatever the recording's length. `schema` comes
    from channel_schema(); for the long layout, `file_label` is the file
    column's text. before_group() runs before each row group (a stop flag).
    first, stop: only samples first .. stop - 1 (a piece of a recording
    written as several files)."""
    pa_ = _pyarrow(user)
    pq = require("pyarrow.parquet", "arrow", user)
    if isinstance(sink, (str, bytes)):
        with open(sink, "wb") as f:
            write_parquet(ch, f, schema, file_label=file_label, compression=compression,
                          before_group=before_group, user=user, first=first, stop=stop)
        return
    dictionary, encoding = _encodings(ch, schema)
    long = schema.names[:3] == list(_LABELS)
    if long:
        np = require("numpy", "numpy", user)
        zeros = _zeros(pa_, np)
        texts = [pa_.nulls(1, pa_.string()) if t is None else _one_text(pa_, np, _text(t))
                 for t in (file_label, ch.name, ch.unit)]
        # A label that has its text is never null: a required column has no
        # definition level to write for every row (a third of its cost).
        for i, t in enumerate(texts):
            if t[0].is_valid:
                schema = schema.set(i, schema.field(i).with_nullable(False))
    datetime = "datetime" in schema.names
    if datetime:
        from ._dataset import datetimes, ns_per_unit, start_ns
        begin, unit_ns = start_ns(ch), ns_per_unit(ch)
        if begin is None or unit_ns is None:
            raise ValueError("a datetime column needs a start time and a time unit in seconds")
        start, per_unit = begin, unit_ns
    # The label columns hold one text each: their statistics would cost a
    # third of the writing (min and max over every row) and tell no more
    # than the metadata and the dictionary page do. Nor are they compressed:
    # a page of theirs is a few bytes (one run of one index), and the
    # compressor made for each page costs more than the page (with many
    # writers at once, its memory is what they wait for).
    statistics = [n for n in schema.names if n not in _LABELS] if long else True
    codecs = {n: "none" if n in _LABELS else compression or "none" for n in schema.names} if long else compression
    native = _native_stream(pa_, sink)
    try:
        with pq.ParquetWriter(sink if native is None else native[0], schema, compression=codecs,
                              use_dictionary=dictionary, column_encoding=encoding,
                              write_statistics=statistics) as writer:
            for time, values in pieces(ch, ROW_GROUP_ROWS, first, stop):
                if before_group is not None:
                    before_group()
                rows = len(time)
                # The writer is done with the pieces when write_batch returns
                # (the batch is a whole row group), so their buffers can be
                # filled again.
                columns = [_column(pa_, time), _column(pa_, values)]
                if long:
                    # Index 0 of a dictionary of one: no bounds to check per row.
                    columns[:0] = [pa_.DictionaryArray.from_arrays(zeros.slice(0, rows), t, safe=False)
                                   for t in texts]
                if datetime:
                    columns.append(_column(pa_, datetimes(time, start, per_unit), pa_.timestamp("ns")))
                writer.write_batch(pa_.record_batch(columns, schema=schema), row_group_size=rows)
    finally:
        if native is not None:
            stream, at, wrote = native
            end = stream.tell()
            stream.close()
            wrote(end - at)


def _native_stream(pa_: ModuleType, sink: Any) -> tuple[Any, int, Callable[[int], None]] | None:
    """(an Arrow stream over the descriptor of `sink`, the offset it starts
    at, sink.wrote) when `sink` is the atomic writer's Output of a regular file, else
    None. Through a Python file every page the Parquet writer puts out takes
    the interpreter's lock, so that the writers of an export's threads wait
    for each other there; a native stream leaves the interpreter alone."""
    wrote = getattr(sink, "wrote", None)
    if not callable(wrote):
        return None
    fd = sink.fileno()
    if not stat.S_ISREG(os.fstat(fd).st_mode) or fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_APPEND:
        return None
    at = os.lseek(fd, 0, os.SEEK_CUR)
    return pa_.BufferedOutputStream(pa_.OSFile(os.dup(fd), mode="wb"), buffer_size=1 << 20), at, wrote
