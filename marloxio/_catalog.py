"""The catalog: one row per recording of a folder, from the keys alone.

``marloxio.catalog(SOURCE...)`` gives it for raw folders; every export
writes it into its destination as the Parquet file ``DEST/_catalog`` (no
extension, so that no dataset reader takes it for data: pyarrow skips "_"
names, and ``DEST/**/*.parquet`` globs do not match it), read by name with
any engine: ``pandas.read_parquet("DEST/_catalog")``,
``duckdb.sql("select * from read_parquet('DEST/_catalog')")``.

Columns: file (the recording's path below its source root), outputs (the
files written for it, below the destination), channel, unit, time_unit, dt,
time_offset, start_time (timestamp[ns], the recorder's local time),
samples, duration (samples * dt, in the time unit), minimum and maximum
(with values=True or from an export; else null), complete, warnings,
source_size, source_mtime (timestamp[ns, UTC]), status and reason.
"""

from __future__ import annotations

import json
import os
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import numpy as np

from ._atomic import write_atomic
from ._channel import Channel
from ._fields import require, summary_number
from ._dataset import Sources, find_recordings, given_sources, label_text
from ._errors import RawFileError, path_text
from ._many import default_jobs, read_many

__all__ = ["CATALOG_NAME", "catalog", "catalog_schema", "catalog_table", "recording_row", "failed_row"]

CATALOG_NAME = "_catalog"

_FIELDS: tuple[tuple[str, str], ...] = (
    ("file", "string"), ("outputs", "list"), ("channel", "string"), ("unit", "string"),
    ("time_unit", "string"), ("dt", "float64"), ("time_offset", "float64"), ("start_time", "timestamp"),
    ("samples", "int64"), ("duration", "float64"), ("minimum", "float64"), ("maximum", "float64"),
    ("complete", "bool"), ("warnings", "list"), ("source_size", "int64"), ("source_mtime", "mtime"),
    ("status", "string"), ("reason", "string"))

COLUMNS = tuple(name for name, _ in _FIELDS)


def catalog_schema(pa: Any) -> Any:
    kinds = {"string": pa.string(), "list": pa.list_(pa.string()), "float64": pa.float64(),
             "int64": pa.int64(), "bool": pa.bool_(), "timestamp": pa.timestamp("ns"),
             "mtime": pa.timestamp("ns", tz="UTC")}
    return pa.schema([pa.field(name, kinds[kind]) for name, kind in _FIELDS])


def _text(value: str | None) -> str | None:
    return None if value is None else label_text(value)


def recording_row(ch: Channel, file: str, st: os.stat_result | None, *, status: str,
                  outputs: list[str] | None = None, summary: dict[str, Any] | None = None,
                  reason: str | None = None) -> dict[str, Any]:
    """The catalog row of a recording read (its keys), `summary` the
    marloxio.info() object when the value range is known."""
    n = len(ch)
    start = None if ch.start_time is None else np.datetime64(ch.start_time, "ns")
    row: dict[str, Any] = {
        "file": label_text(file), "outputs": [label_text(o) for o in outputs or []],
        "channel": _text(ch.name), "unit": _text(ch.unit), "time_unit": _text(ch.time_unit),
        "dt": ch.dt, "time_offset": ch.time_offset, "start_time": start, "samples": n,
        "duration": None if ch.dt is None else n * ch.dt,
        "minimum": None, "maximum": None, "complete": ch.complete,
        "warnings": [label_text(w) for w in ch.warnings], "status": status, "reason": reason}
    if summary is not None:
        row["minimum"] = summary_number(summary.get("minimum"))
        row["maximum"] = summary_number(summary.get("maximum"))
    row.update(stat_fields(st))
    return row


def stat_fields(st: os.stat_result | None) -> dict[str, Any]:
    """source_size and source_mtime (ns since 1970, UTC) of a stat."""
    if st is None:
        return {"source_size": None, "source_mtime": None}
    return {"source_size": st.st_size, "source_mtime": st.st_mtime_ns}


def failed_row(file: str, st: os.stat_result | None, reason: str, *, status: str = "failed",
               outputs: list[str] | None = None) -> dict[str, Any]:
    """The row of a recording that could not be read: what the file system
    tells, and why."""
    row: dict[str, Any] = {name: None for name in COLUMNS}
    row.update({"file": label_text(file), "outputs": list(outputs or []), "warnings": [],
                "status": status, "reason": label_text(reason)})
    row.update(stat_fields(st))
    return row


def catalog_table(rows: list[dict[str, Any]]) -> Any:
    """The rows as a pyarrow Table of the catalog's schema."""
    pa = require("pyarrow", "arrow", "the catalog")
    schema = catalog_schema(pa)
    columns = []
    for field in schema:
        values = [r.get(field.name) for r in rows]
        if field.name == "source_mtime":
            columns.append(pa.array(values, pa.int64()).cast(field.type))
        else:
            columns.append(pa.array(values, field.type))
    return pa.Table.from_arrays(columns, schema=schema)


def _stat(path: str) -> os.stat_result | None:
    try:
        return os.stat(path)
    except OSError:
        return None


def catalog(*sources: Any, values: bool = False, strict: bool = False) -> Any:
    """One row per recording of `sources` (files, and directories searched
    recursively for *.raw), as a pyarrow Table of the catalog's columns (the
    same as an export's ``DEST/_catalog``), from the keys alone: status "ok",
    or "failed" with the reader's reason. With ``values=True`` the samples
    are streamed once per recording for minimum and maximum. Needs pyarrow.

    >>> marloxio.catalog("runs").to_pandas()[["file", "channel", "samples"]]
    """
    require("pyarrow", "arrow", "marloxio.catalog()")
    found, unlisted, _ = find_recordings(given_sources(sources, "catalog()"))
    paths = [p for p, _ in found]
    opened, failures = read_many(paths, errors="skip", strict=strict)
    channels = {os.fsdecode(ch.path): ch for ch in opened}
    reasons = {path_text(p): (e.said if isinstance(e, RawFileError) else str(e)) for p, e in failures}

    def row(path: str, rel: str) -> dict[str, Any]:
        ch = channels.get(path)
        st = _stat(path)
        if ch is None:
            return failed_row(rel, st, reasons.get(path, "cannot be read"))
        summary = None
        if values:
            try:
                summary = value_range(ch)
            except RawFileError as e:
                return failed_row(rel, st, e.said)
        return recording_row(ch, rel, st, status="ok", summary=summary)

    if values and len(found) > 1:
        # The value range is streamed with the interpreter lock released.
        with ThreadPoolExecutor(default_jobs(len(found)), thread_name_prefix="marloxio") as pool:
            rows = list(pool.map(lambda pr: row(*pr), found))
    else:
        rows = [row(p, rel) for p, rel in found]
    for where, reason in unlisted:
        rows.append(failed_row(where, None, reason))
    return catalog_table(rows)


def value_range(ch: Channel, first: int = 0, stop: int | None = None) -> dict[str, Any]:
    """The recording's summary with its minimum and maximum, the samples
    streamed once. Of a range (samples first .. stop - 1, a piece of the
    recording) only {"minimum", "maximum"} of those samples, by the
    reader's overview of it in one bin: NaN left out, NaN when every sample
    is. A read of the file like any other: it must still be the one read."""
    try:
        if first == 0 and stop is None:
            summary: dict[str, Any] = json.loads(ch._read(ch._recording.info_json))
            return summary
        n = (len(ch) if stop is None else stop) - first
        if n <= 0:
            return {"minimum": None, "maximum": None}
        low, high = np.empty(1), np.empty(1)
        ch._read(lambda: ch._recording.overview(first, n, 1, None, None, None, low, high, None, None))
        return {"minimum": float(low[0]), "maximum": float(high[0])}
    finally:
        ch._recording.close()



# --- the catalog of an export -------------------------------------------------

def catalog_path(dest: str) -> str:
    return os.path.join(dest, CATALOG_NAME)


def read_catalog(dest: str) -> Any:
    """DEST's catalog as a pyarrow Table, None when there is none or it does
    not read as one."""
    pa = require("pyarrow", "arrow", "the catalog")
    pq = require("pyarrow.parquet", "arrow", "the catalog")
    try:
        # A name of any bytes, opened here; read by ParquetFile, which lets
        # go of the file when it is closed (pq.read_table's dataset scanner
        # dropped it later on a thread of its own, also after the
        # interpreter had ended, which ended the process).
        with open(catalog_path(dest), "rb") as f, pq.ParquetFile(f) as pf:
            table = pf.read()
        return table.select(list(COLUMNS)).cast(catalog_schema(pa))
    except (OSError, KeyError, ValueError, pa.ArrowException):
        return None


def previous_rows(table: Any) -> dict[str, tuple[int, int, int]]:
    """file -> (source_size, source_mtime in ns, row index) of a catalog's
    rows that describe a recording read (converted or skipped)."""
    if table is None:
        return {}
    pa = require("pyarrow", "arrow", "the catalog")
    files = table.column("file").to_pylist()
    sizes = table.column("source_size").to_pylist()
    mtimes = table.column("source_mtime").cast(pa.int64()).to_pylist()
    status = table.column("status").to_pylist()
    return {f: (s, m, i) for i, (f, s, m, st) in enumerate(zip(files, sizes, mtimes, status))
            if st in ("converted", "skipped") and f is not None}


def assemble(rows: list[dict[str, Any] | int], previous: Any, statuses: list[str]) -> Any:
    """The catalog's table of `rows`, each a new row or the index of a row of
    the previous catalog, whose status becomes statuses[k]."""
    pa = require("pyarrow", "arrow", "the catalog")
    new = [r for r in rows if isinstance(r, dict)]
    old = [r for r in rows if isinstance(r, int)]
    parts = [catalog_table(new)]
    if old:
        parts.append(previous.take(pa.array(old, pa.int64())))
    table = pa.concat_tables(parts)
    # back into the order of `rows`
    order, k_new, k_old = [], 0, len(new)
    for r in rows:
        if isinstance(r, dict):
            order.append(k_new)
            k_new += 1
        else:
            order.append(k_old)
            k_old += 1
    table = table.take(pa.array(order, pa.int64()))
    return table.set_column(table.schema.get_field_index("status"), "status", pa.array(statuses, pa.string()))


def write_catalog(dest: str, table: Any) -> None:
    """DEST/_catalog, written under a hidden temporary name and renamed into
    place: readers find the old catalog or the new one, whole."""
    pq = require("pyarrow.parquet", "arrow", "the catalog")
    write_atomic(catalog_path(dest), lambda f: pq.write_table(table, f, compression="zstd"))
