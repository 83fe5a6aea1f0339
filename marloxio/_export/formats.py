"""The output formats by name: each one's extension, the layouts it has,
where it keeps its stamp, and its writer. A writer puts one channel into
`sink`, an open binary file (the atomic writer's Output), or, for a writer
that opens its file itself, the name to open; a row group at a time from
the file, calling check() between groups (it raises to stop the export)."""

from __future__ import annotations

import dataclasses
import os
from typing import TYPE_CHECKING, Any, Callable, Optional

from .._arrow import ROW_GROUP_ROWS, channel_schema, value_column, write_parquet
from .._dataset import dataset_metadata, ns_per_unit, start_ns
from .._rows import pieces, write_table

if TYPE_CHECKING:
    from .._channel import Channel
    from .plan import Job

# ROW_GROUP_ROWS, rows per Parquet row group (16 MiB of doubles in the wide
# layout) and per CSV block, decoded from the file one group at a time:
# memory per write stays bounded, and an interrupted run notices the stop
# between two of them.

# writer(channel, job, input's stat, check or None, sink)
Writer = Callable[["Channel", "Job", os.stat_result, Optional[Callable[[], None]], Any], None]

LAYOUTS = ("long", "wide")


@dataclasses.dataclass(frozen=True)
class Format:
    name: str
    extension: str            # replaces the input's ".raw"
    write: Writer
    layouts: tuple[str, ...] = ("wide",)
    stamp_inside: bool = False  # the stamp is in the output's own metadata, else in a side file
    arrow: bool = True        # written by Arrow: pyarrow must be there before any work
    by_name: bool = False     # the writer opens its file itself: sink is its name (bytes)


def arrow() -> Any:
    try:
        import pyarrow
        import pyarrow.parquet  # noqa: F401
    except ImportError as e:
        raise ImportError("export needs pyarrow: pip install marlox[export]") from e
    return pyarrow


def write_parquet_file(ch: Channel, job: Job, st: os.stat_result, check: Callable[[], None] | None,
                       sink: Any) -> None:
    """The long table of the dataset (file, channel, unit, time, value; with
    absolute_time also datetime) or the wide one (time and the channel's
    values) by the package's one schema and Parquet writer (marloxio._arrow:
    its encodings, bounded row groups), with the dataset's key-value
    metadata: what the file holds, its source below its root, the input's
    stamp."""
    arrow()
    if job.absolute_time:
        datetime_range(ch)  # a file that has no datetimes fails before anything is written
    meta = dataset_metadata(ch, job.file, job.layout, st, job.digest or None)
    first, stop = 0, None
    if job.piece is not None:
        index, first, stop = job.piece
        meta.update({b"marlox.piece": str(index).encode(), b"marlox.first_sample": str(first).encode(),
                     b"marlox.stop_sample": str(stop).encode()})
    schema = channel_schema(ch, layout="long" if job.layout == "long" else "wide", metadata=meta,
                            absolute_time=job.absolute_time, user="export")
    write_parquet(ch, sink, schema, file_label=job.file, before_group=check, user="export", first=first,
                  stop=stop)


def datetime_range(ch: Channel) -> tuple[int, int]:
    """The start (ns) and ns per time unit of a recording whose datetime
    column is asked for; ValueError (the file's failure) when it has none."""
    from .._scan import datetime_checked
    datetime_checked(ch, 0, len(ch))
    start, per_unit = start_ns(ch), ns_per_unit(ch)
    assert start is not None and per_unit is not None
    return start, per_unit


def csv_header(name: str) -> bytes:
    """"time,NAME", the name quoted as CSV quotes a field only where it must."""
    if any(c in name for c in ',"\r\n'):
        name = '"' + name.replace('"', '""') + '"'
    return f"time,{name}\n".encode("utf-8", "surrogateescape")


def write_csv_file(ch: Channel, job: Job, st: os.stat_result, check: Callable[[], None] | None,
                   sink: Any) -> None:
    """A header line, then "time,value" lines. Arrow writes each double as
    the shortest text that reads back to it (0.001, 1e+22, -0, nan, inf)."""
    pa = arrow()
    import pyarrow.csv as pacsv

    schema = pa.schema([pa.field("time", pa.float64()), pa.field("value", pa.float64())])
    options = pacsv.WriteOptions(include_header=False)
    sink.write(csv_header(value_column(ch.name)))
    with pacsv.CSVWriter(sink, schema, write_options=options) as writer:
        for time, values in pieces(ch, ROW_GROUP_ROWS):
            if check:
                check()
            writer.write_batch(pa.record_batch([pa.array(time), pa.array(values)], schema=schema))


def write_table_file(ch: Channel, job: Job, st: os.stat_result, check: Callable[[], None] | None,
                     sink: Any) -> None:
    """marlox-convert's table, by the writer marlox-convert uses, block by
    block from the file (the same bytes and failures)."""
    write_table(ch, sink)


FORMATS: dict[str, Format] = {f.name: f for f in (
    Format("parquet", ".parquet", write_parquet_file, layouts=LAYOUTS, stamp_inside=True),
    Format("table", ".txt", write_table_file, arrow=False, by_name=True),
    Format("csv", ".csv", write_csv_file),
)}
