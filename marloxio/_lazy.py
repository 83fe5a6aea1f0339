"""Lazy frames over recordings in place: scan_polars() (a polars IO source)
and to_dask() (a Dask DataFrame of one partition per recording or bounded
range of one). Both read through the scan's Arrow stream."""

from __future__ import annotations

import json
import math
from collections.abc import Iterable, Iterator
from typing import Any

from . import _stream
from ._fields import require
from ._dataset import COLUMNS, DATETIME, LABELS, Sources, given_sources, whole_number
from ._scan import BATCH_ROWS, Part, _Columns, plan_parts, window

__all__ = ["scan_polars", "to_dask"]

# Rows per Dask partition at most: about 120 MiB as pandas.
PARTITION_ROWS = 1 << 22


# --- the predicate: what of it turns into index ranges ------------------------

class Bounds:
    """What a predicate's top-level conjunction says about the time and
    datetime columns (a window [start, stop), None: unbounded) and which
    label values it allows (None: any). Everything else in the predicate is
    left to the filter that runs after."""

    def __init__(self) -> None:
        self.window: dict[str, list[Any]] = {"time": [None, None], DATETIME: [None, None]}
        self.labels: dict[str, set[str]] = {}

    def lower(self, column: str, value: Any) -> None:
        w = self.window[column]
        w[0] = value if w[0] is None else max(w[0], value)

    def upper(self, column: str, value: Any) -> None:
        w = self.window[column]
        w[1] = value if w[1] is None else min(w[1], value)


def _literal(node: Any, column: str) -> Any:
    """The number (time: float; datetime: ns) or text of a literal node,
    None when it is of another kind."""
    if not isinstance(node, dict) or "Literal" not in node:
        return None
    lit = node["Literal"]
    inner = lit.get("Dyn") or lit.get("Scalar") if isinstance(lit, dict) else None
    if not isinstance(inner, dict) or len(inner) != 1:
        return None
    (kind, value), = inner.items()
    if column == "time" and kind in ("Float", "Int", "Float64", "Float32", "Int64", "Int32", "UInt64",
                                     "UInt32", "Int16", "Int8", "UInt16", "UInt8"):
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            return float(value)
    if column in LABELS and kind == "String" and isinstance(value, str):
        return value
    return None


_FLIP = {"Gt": "Lt", "GtEq": "LtEq", "Lt": "Gt", "LtEq": "GtEq", "Eq": "Eq"}


def _comparison(node: dict[str, Any], bounds: Bounds) -> None:
    left, op, right = node.get("left"), node.get("op"), node.get("right")
    if isinstance(right, dict) and "Column" in right and not (isinstance(left, dict) and "Column" in left):
        left, right, op = right, left, _FLIP.get(str(op))
    if not (isinstance(left, dict) and isinstance(left.get("Column"), str)) or op is None:
        return
    column = left["Column"]
    value = _literal(right, column)
    if value is None or not isinstance(op, str):
        return
    if column == "time":
        # t > x is t >= the next double above x; t <= y is t < the next above y.
        if op == "GtEq":
            bounds.lower(column, value)
        elif op == "Gt":
            bounds.lower(column, math.nextafter(value, math.inf))
        elif op == "Lt":
            bounds.upper(column, value)
        elif op == "LtEq":
            bounds.upper(column, math.nextafter(value, math.inf))
        elif op == "Eq":
            bounds.lower(column, value)
            bounds.upper(column, math.nextafter(value, math.inf))
    elif column in LABELS and op == "Eq":
        allowed = bounds.labels.get(column)
        bounds.labels[column] = {value} if allowed is None else allowed & {value}


def _conjuncts(node: Any, bounds: Bounds) -> None:
    if not isinstance(node, dict):
        return
    if "BinaryExpr" in node:
        b = node["BinaryExpr"]
        if b.get("op") in ("And", "LogicalAnd"):
            _conjuncts(b.get("left"), bounds)
            _conjuncts(b.get("right"), bounds)
        else:
            _comparison(b, bounds)
    elif "Function" in node:
        f = node["Function"]
        between = (f.get("function") or {}).get("Boolean", {})
        inputs = f.get("input") or []
        if isinstance(between, dict) and "IsBetween" in between and len(inputs) == 3 \
                and isinstance(inputs[0], dict) and inputs[0].get("Column") == "time":
            closed = between["IsBetween"].get("closed", "Both")
            lo, hi = _literal(inputs[1], "time"), _literal(inputs[2], "time")
            if lo is not None:
                bounds.lower("time", lo if closed in ("Both", "Left") else math.nextafter(lo, math.inf))
            if hi is not None:
                bounds.upper("time", math.nextafter(hi, math.inf) if closed in ("Both", "Right") else hi)


def predicate_bounds(predicate: Any) -> Bounds:
    """The bounds a polars predicate sets, from its serialised form; a form
    this does not know sets none (the predicate is applied all the same)."""
    bounds = Bounds()
    if predicate is None:
        return bounds
    try:
        tree = json.loads(predicate.meta.serialize(format="json"))
    except Exception:
        return bounds
    _conjuncts(tree, bounds)
    return bounds


# --- polars ---------------------------------------------------------------------

def _polars_schema(pl: Any, absolute_time: bool) -> Any:
    schema = {name: pl.Categorical() for name in LABELS}
    schema.update(time=pl.Float64(), value=pl.Float64())
    if absolute_time:
        schema[DATETIME] = pl.Datetime("ns")
    return pl.Schema(schema)


def _ranges(part: Part, first: int, stop: int, rows: int) -> Iterator[tuple[int, int]]:
    for a in range(first, stop, rows):
        yield a, min(stop, a + rows)


def scan_polars(*sources: Any, channels: Iterable[str] | str | None = None, absolute_time: bool = False,
                batch_rows: int = BATCH_ROWS, errors: str = "raise", strict: bool = False) -> Any:
    """The recordings of `sources` as a polars LazyFrame of the dataset's
    schema, read in place through polars' IO plugins: only the columns a
    query uses are made (a query without `value` decodes no sample), and a
    filter's conditions on `time` (comparisons with numbers, is_between,
    joined by &) become exact ranges of sample indices, conditions
    ``channel == "..."``, ``file == "..."``, ``unit == "..."`` skip the
    other recordings before any is read; the filter itself is applied as
    well. Keys are read now; samples when the frame is collected. Needs
    polars.

    >>> lf = marloxio.scan_polars("runs")
    >>> lf.filter(pl.col("time").is_between(10, 11)).group_by("channel").agg(pl.col("value").mean()).collect()
    """
    pl = require("polars", "polars", "marloxio.scan_polars()")
    from polars.io.plugins import register_io_source

    parts, _ = plan_parts(given_sources(sources, "scan_polars()"), channels=channels, start=None, stop=None,
                          absolute_time=absolute_time, errors=errors, strict=strict)
    schema = _polars_schema(pl, absolute_time)
    every = list(schema.names())

    def source(with_columns: list[str] | None, predicate: Any, n_rows: int | None,
               batch_size: int | None) -> Iterator[Any]:
        wanted = every if with_columns is None else list(with_columns)
        needed = set(wanted)
        if predicate is not None:
            needed |= set(predicate.meta.root_names())
        read = [c for c in every if c in needed]
        bounds = predicate_bounds(predicate)
        rows = min(batch_rows, batch_size) if batch_size else batch_rows
        left = n_rows
        for part in parts:
            labels = {"file": part.file, "channel": part.channel.name, "unit": part.channel.unit}
            if any(labels[c] not in allowed for c, allowed in bounds.labels.items()):
                continue
            lo, hi = bounds.window["time"]
            first, stop = window(part.channel, lo, hi, False) if (lo, hi) != (None, None) else (0, len(part.channel))
            for a, b in _ranges(part, first, stop, rows):
                plan = _stream.Plan([part.piece(a, b)], rows, absolute_time)
                df = pl.DataFrame(_Columns(plan, read)) if read else pl.DataFrame(height=b - a)
                if predicate is not None:
                    df = df.filter(predicate)
                df = df.select(wanted)
                if left is not None:
                    if left <= 0:
                        return
                    df = df.head(left)
                    left -= df.height
                yield df

    return register_io_source(source, schema=schema)


# --- Dask -----------------------------------------------------------------------

class _Partition:
    """A Dask partition's function: one piece read into pandas, only the
    columns asked for. Picklable (the piece is plain values)."""

    def __init__(self, absolute_time: bool, columns: list[str] | None = None) -> None:
        self.absolute_time, self.columns = absolute_time, columns

    def __call__(self, piece: tuple[Any, ...], columns: list[str] | None = None) -> Any:
        pa = require("pyarrow", "dask", "marloxio.to_dask()")
        cols = columns if columns is not None else self.columns
        rows = max(1, piece[7] - piece[6])
        plan = _stream.Plan([piece], min(rows, BATCH_ROWS), self.absolute_time)
        order = [c for c in self._every() if cols is None or c in cols]
        table = pa.RecordBatchReader.from_stream(_Columns(plan, order)).read_all()
        frame = table.to_pandas()
        return frame if cols is None else frame[list(cols)]

    def _every(self) -> list[str]:
        return list(COLUMNS) + ([DATETIME] if self.absolute_time else [])


def to_dask(*sources: Any, channels: Iterable[str] | str | None = None, start: Any = None, stop: Any = None,
            absolute_time: bool = False, partition_rows: int = PARTITION_ROWS, errors: str = "raise",
            strict: bool = False) -> Any:
    """The recordings of `sources` as a Dask DataFrame of the dataset's
    schema through ``dask.dataframe.from_map``: one partition per recording,
    or per range of at most `partition_rows` samples of a longer one, each
    decoded from its file when computed (only the columns a computation
    uses). channels, start, stop, absolute_time, errors, strict as for :func:`scan`; the
    file, channel and unit columns are pandas categoricals. Needs
    dask[dataframe].

    >>> marloxio.to_dask("runs").groupby("channel", observed=True).value.mean().compute()
    """
    dd = require("dask.dataframe", "dask", "marloxio.to_dask()")
    pa = require("pyarrow", "dask", "marloxio.to_dask()")
    given = given_sources(sources, "to_dask()")
    whole_number(partition_rows, "partition_rows")
    parts, _ = plan_parts(given, channels=channels, start=start, stop=stop,
                          absolute_time=absolute_time, errors=errors, strict=strict)
    pieces = [part.piece(a, b) for part in parts for a, b in _ranges(part, part.first, part.stop, partition_rows)]
    from ._dataset import dataset_schema
    meta = dataset_schema(pa, absolute_time=absolute_time).empty_table().to_pandas()
    try:
        from dask.dataframe.utils import clear_known_categories
        meta = clear_known_categories(meta)  # type: ignore[no-untyped-call]
    except ImportError:
        pass
    if not pieces:
        return dd.from_pandas(meta, npartitions=1)
    return dd.from_map(_Partition(absolute_time), pieces, meta=meta, label="marloxio-scan",
                       enforce_metadata=False)
