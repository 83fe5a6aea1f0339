"""The output formats by name: each one's extension, the layouts it has,
where it keeps its stamp, and its writer. A writer puts one channel at a
temporary path, a row group at a time from the file, calling check()
between groups (it raises to stop the export)."""

from __future__ import annotations

import dataclasses
import os
from typing import TYPE_CHECKING, Any, Callable, Optional

from .._channel import ROW_GROUP_ROWS, write_parquet
from .stamp import parquet_stamp

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

    from .._channel import Channel
    from .plan import Job

# ROW_GROUP_ROWS, rows per Parquet row group (16 MiB of doubles in the wide
# layout) and per CSV block, decoded from the file one group at a time:
# memory per write stays bounded, and an interrupted run notices the stop
# between two of them.

# writer(channel, job, input's stat, temporary path, check or None)
Writer = Callable[["Channel", "Job", os.stat_result, str, Optional[Callable[[], None]]], None]

LAYOUTS = ("wide", "long")


@dataclasses.dataclass(frozen=True)
class Format:
    name: str
    extension: str            # replaces the input's ".raw"
    write: Writer
    layouts: tuple[str, ...] = ("wide",)
    stamp_inside: bool = False  # the stamp is in the output's own metadata, else in a side file
    arrow: bool = True        # written by Arrow: pyarrow must be there before any work


def arrow() -> Any:
    try:
        import pyarrow
        import pyarrow.parquet  # noqa: F401
    except ImportError as e:
        raise ImportError("export needs pyarrow: pip install marlox[export]") from e
    return pyarrow


def _float_text(x: float | None) -> str | None:
    return None if x is None else repr(float(x))


def channel_metadata(ch: Channel, source: str) -> dict[bytes, bytes]:
    """The schema metadata of a channel's table, as Channel.to_arrow() has it."""
    meta = {"dt": _float_text(ch.dt), "time_offset": _float_text(ch.time_offset),
            "start_time": None if ch.start_time is None else str(ch.start_time),
            "source": source}
    return {k.encode(): v.encode("utf-8", "surrogateescape").decode("utf-8", "replace").encode()
            for k, v in meta.items() if v is not None}


def write_parquet_file(ch: Channel, job: Job, st: os.stat_result, tmp: str,
                       check: Callable[[], None] | None) -> None:
    """The wide table (time and the channel's values) or the long one (file,
    channel, unit, time, value), zstd-compressed in bounded row groups.

    Encodings chosen by measurement on 4 M samples: byte-stream-split with
    zstd for the time axis, whose doubles share their upper bytes (23 MB
    instead of 29, and faster); the values of 16-bit samples take a
    dictionary, since they hold at most 65536 distinct doubles (the value
    column shrinks to a third), those of wider samples byte-stream-split,
    where a dictionary attempt only costs time before it gives up."""
    pa = arrow()

    n = len(ch)
    # 16-bit samples have few values; few samples fit a dictionary anyway.
    few_values = n <= 65536 or ch.bits <= 16
    meta = channel_metadata(ch, job.source)
    meta.update(parquet_stamp(st, job.layout, ch.complete))
    value_name = ch.name if job.layout == "wide" else "value"
    if job.layout == "wide":
        schema = pa.schema([
            pa.field("time", pa.float64(), metadata={"unit": ch.time_unit}),
            pa.field(ch.name, pa.float64(), metadata={"unit": ch.unit, "time_unit": ch.time_unit}),
        ], metadata=meta)
        dictionary: list[str] = []
    else:
        text = pa.dictionary(pa.int32(), pa.string())
        schema = pa.schema([pa.field("file", text), pa.field("channel", text),
                            pa.field("unit", text), pa.field("time", pa.float64()),
                            pa.field("value", pa.float64())], metadata=meta)
        dictionary = ["file", "channel", "unit"]
        zeros = pa.array(_zeros_int32(min(n, ROW_GROUP_ROWS)))
        shown_file = job.file.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
        names = [pa.array([s]) for s in (shown_file, ch.name, ch.unit)]
    encoding = {"time": "BYTE_STREAM_SPLIT"}
    if few_values:
        dictionary.append(value_name)  # type: ignore[arg-type]
    else:
        encoding[value_name] = "BYTE_STREAM_SPLIT"  # type: ignore[index]

    def labels(rows: int) -> list[Any]:
        idx = zeros.slice(0, rows)
        return [pa.DictionaryArray.from_arrays(idx, lab) for lab in names]

    write_parquet(ch, tmp, schema, compression="zstd", use_dictionary=dictionary, column_encoding=encoding,
                  labels=labels if job.layout == "long" else None, before_group=check)


def _zeros_int32(n: int) -> npt.NDArray[np.int32]:
    import numpy as np
    return np.zeros(n, dtype=np.int32)


def csv_header(name: str) -> bytes:
    """"time,NAME", the name quoted as CSV quotes a field only where it must."""
    if any(c in name for c in ',"\r\n'):
        name = '"' + name.replace('"', '""') + '"'
    return f"time,{name}\n".encode("utf-8", "surrogateescape")


def write_csv_file(ch: Channel, job: Job, st: os.stat_result, tmp: str,
                   check: Callable[[], None] | None) -> None:
    """A header line, then "time,value" lines. Arrow writes each double as
    the shortest text that reads back to it (0.001, 1e+22, -0, nan, inf)."""
    pa = arrow()
    import pyarrow.csv as pacsv

    schema = pa.schema([pa.field("time", pa.float64()), pa.field("value", pa.float64())])
    options = pacsv.WriteOptions(include_header=False)
    with pa.OSFile(tmp, "wb") as sink:
        sink.write(csv_header(ch.name))  # type: ignore[arg-type]
        with pacsv.CSVWriter(sink, schema, write_options=options) as writer:
            for time, values in ch._pieces(ROW_GROUP_ROWS):
                if check:
                    check()
                writer.write_batch(pa.record_batch([pa.array(time), pa.array(values)], schema=schema))


def write_table_file(ch: Channel, job: Job, st: os.stat_result, tmp: str,
                     check: Callable[[], None] | None) -> None:
    """marlox-convert's table, by the writer marlox-convert uses, block by
    block from the file (the same bytes and failures)."""
    ch._write_table(tmp)


FORMATS: dict[str, Format] = {f.name: f for f in (
    Format("parquet", ".parquet", write_parquet_file, layouts=LAYOUTS, stamp_inside=True),
    Format("table", ".txt", write_table_file, arrow=False),
    Format("csv", ".csv", write_csv_file),
)}
