"""One raw file's channel: read(), info() and the class Channel."""

from __future__ import annotations

import datetime
import importlib
import json
import operator
import os
import re
import secrets
from collections.abc import Callable, Iterator
from types import ModuleType
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import numpy.typing as npt

from . import _core
from ._errors import RawFileError, StrOrBytesPath, path_text
from ._overview import Overview, overview

if TYPE_CHECKING:
    import pandas as pd
    import pyarrow as pa

__all__ = ["Channel", "info", "read"]

# Rows per Parquet row group written from the file (8 MiB per float64
# column): what a writer holds at once, whatever the recording's length.
ROW_GROUP_ROWS = 1 << 20


def require(module: str, extra: str, user: str) -> ModuleType:
    """An optional dependency, imported when a method first needs it."""
    try:
        return importlib.import_module(module)
    except ImportError as e:
        raise ImportError(f"{user} needs {module.split('.')[0]}, which is not installed: "
                          f"pip install 'marlox[{extra}]'") from e


def open_recording(path: StrOrBytesPath) -> tuple[_core.Recording, str | bytes]:
    """The file opened by the core (its keys read, no sample decoded), and
    the path as given (os.fspath)."""
    fspath = os.fspath(path)
    try:
        return _core.Recording(fspath), fspath
    except _core.ReaderError as e:
        raise RawFileError(fspath, str(e)) from None


def reading(path: str | bytes, call: Callable[[], Any]) -> Any:
    """call(), a read of the core's, with the reader's failure told as the
    file's: a field that does not read, a file that went away or shrank."""
    try:
        return call()
    except _core.ReaderError as e:
        raise RawFileError(path, str(e)) from None


# --- texts ---------------------------------------------------------------------

# Windows-1252 leaves five bytes unassigned; Windows itself decodes them as
# the control characters of the same number, and so does this package.
_CP1252 = tuple(chr(b) if b in b"\x81\x8d\x8f\x90\x9d" else bytes((b,)).decode("cp1252")
                for b in range(256))


def decode_text(stored: bytes, encoding: str | None) -> str:
    """A text of the file: with the given codec, else UTF-8 when the bytes
    are valid UTF-8, else Windows-1252 (what recorders in the field write)."""
    if encoding is not None:
        return stored.decode(encoding)
    try:
        return stored.decode("utf-8")
    except UnicodeDecodeError:
        return "".join(_CP1252[b] for b in stored)


def as_array(block: _core.Block) -> npt.NDArray[np.float64]:
    """A block of the core as a numpy array over its memory, which the
    array keeps alive; read-only when the block is."""
    return np.frombuffer(memoryview(block), dtype=np.float64)


def stored_bytes(text: str) -> bytes:
    """The bytes behind a text of the summary, where every byte that is not
    part of valid UTF-8 comes as a lone surrogate (surrogateescape)."""
    return text.encode("utf-8", "surrogateescape")


# --- numbers and the start time --------------------------------------------------

def summary_number(value: object) -> float | None:
    """A number of the summary: JSON numbers, and "nan", "inf", "-inf" as
    strings; None (null) for a field that does not read."""
    if value is None:
        return None
    if isinstance(value, (int, float, str)):
        return float(value)
    raise TypeError(f"not a number in the summary: {value!r}")


_ISO_TIME = re.compile(r"(\d{4})-(\d{1,2})-(\d{1,2})T(\d{1,2}):(\d{1,2}):(\d{1,2})(?:\.(\d+))?")


def parse_start_time(text: object) -> datetime.datetime | None:
    """The summary's start time ("2024-03-15T10:30:12.5", local time of the
    recorder) as a naive datetime, the fraction rounded to microseconds; None
    when absent or not representable."""
    if not isinstance(text, str):
        return None
    m = _ISO_TIME.fullmatch(text)
    if m is None:
        return None
    try:
        year, month, day, hour, minute, second = (int(g) for g in m.groups()[:6])
        start = datetime.datetime(year, month, day, hour, minute, second)
        if m[7]:
            scale = 10 ** len(m[7])
            start += datetime.timedelta(microseconds=(int(m[7]) * 2_000_000 + scale) // (2 * scale))
    except (ValueError, OverflowError):
        return None
    return start


# Nanoseconds per unit of the time axis, for index="datetime".
_NS_PER_UNIT = {"ns": 1, "us": 1_000, "\u00b5s": 1_000, "\u03bcs": 1_000, "ms": 1_000_000,
                "s": 1_000_000_000, "min": 60_000_000_000, "h": 3_600_000_000_000}

_FIELD_KEYS = ("name", "unit", "time_unit", "interval", "time_offset", "type_code", "bits")


def write_replacing(path: StrOrBytesPath, write: Callable[[str | bytes], None]) -> None:
    """Calls write(temporary path) for a new file in the directory of `path`
    and moves it to `path` once complete; on failure it is removed, so no
    partial file is ever found under the final name."""
    final = os.fspath(path)
    for _ in range(100):
        tag = secrets.token_hex(6)
        tmp: str | bytes
        if isinstance(final, bytes):
            head, tail = os.path.split(final)
            tmp = os.path.join(head, b"." + tail + b"." + tag.encode() + b".tmp")
        else:
            head_s, tail_s = os.path.split(final)
            tmp = os.path.join(head_s, f".{tail_s}.{tag}.tmp")
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        except FileExistsError:
            continue
        except OSError as e:
            # Named after the file asked for, not the temporary one.
            raise OSError(e.errno, e.strerror, final) from None
        break
    else:
        raise FileExistsError(f"no free temporary name beside '{path_text(final)}'")
    os.close(fd)
    try:
        write(tmp)
        try:
            os.replace(tmp, final)
        except OSError as e:
            raise OSError(e.errno, e.strerror, final) from None
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


# --- the channel -------------------------------------------------------------------

class Channel:
    """The channel of one raw file: samples, time axis and what the file says
    about them. Made by :func:`read` (``Channel(path)`` is the same).

    Opening reads the keys only: ``len(ch)`` and every property come from
    them. Samples are decoded when asked: ``ch.samples`` and ``ch.time`` all
    of them, once; ``read_samples()``, ``read_time()`` and ``iter_chunks()``
    a range at a time, in memory that does not grow with the file. The file
    is open only while ranges are read from it (until the channel is gone,
    its samples are all decoded, or iter_chunks() ends); opened again, it
    must still hold the recording that was read, else RawFileError "the
    file changed since it was opened".

    Texts are ``str`` (UTF-8 when valid, else Windows-1252, or ``encoding=``);
    a field that does not read is None and its reason is in ``warnings``.

    >>> ch = marloxio.read("pressure.raw")
    >>> ch.name, ch.unit, ch.dt, len(ch)
    ('Pressure', 'bar', 0.001, 2000)
    """

    __slots__ = ("path", "name", "unit", "time_unit", "dt", "time_offset", "start_time", "comment",
                 "type_code", "bits", "complete", "warnings", "_recording", "_samples", "_time",
                 "_summary", "_stored", "_reasons")

    path: str | bytes
    name: str | None
    unit: str | None
    time_unit: str | None
    dt: float | None
    time_offset: float | None
    start_time: datetime.datetime | None
    comment: str | None
    type_code: int
    bits: int
    complete: bool
    warnings: list[str]

    def __init__(self, path: StrOrBytesPath, *, encoding: str | None = None) -> None:
        recording, fspath = open_recording(path)
        s: dict[str, Any] = json.loads(recording.summary_json())
        # The file is opened again when samples are read: a channel that is
        # only looked at holds no descriptor.
        recording.close()
        self._recording = recording
        self._summary = s
        self._time: npt.NDArray[np.float64] | None = None
        self._samples: npt.NDArray[np.float64] | None = None
        # The stored bytes of the texts, compared as bytes by merge().
        self._stored = {k: stored_bytes(s[k]) for k in ("name", "unit", "time_unit", "comment")
                        if isinstance(s.get(k), str)}
        # Why a field did not read: its warning is "KEY: MESSAGE".
        self._reasons: dict[str, str] = {}
        for w in s.get("warnings", []):
            k, sep, message = w.partition(": ")
            if sep and k in _FIELD_KEYS:
                self._reasons.setdefault(k, message)

        def text(key: str) -> str | None:
            stored = self._stored.get(key)
            return None if stored is None else decode_text(stored, encoding)

        self.path = fspath
        self.name = text("name")
        self.unit = text("unit")
        self.time_unit = text("time_unit")
        self.comment = text("comment")
        self.dt = summary_number(s.get("interval"))
        self.time_offset = summary_number(s.get("time_offset"))
        self.start_time = parse_start_time(s.get("start_time"))
        # The reader has read both to check the sample block.
        self.type_code = int(s["type_code"])
        self.bits = int(s["bits"])
        # A summary without the flag cannot tell; it says nothing against the file.
        self.complete = bool(s.get("complete", True))
        self.warnings = list(s.get("warnings", []))

    # --- the arrays

    @property
    def samples(self) -> npt.NDArray[np.float64]:
        """The samples, float64, read-only: bit for bit the reader's values,
        decoded from the file on first use (8 bytes a sample), the same
        array after. Raises RawFileError when the file cannot be read any
        more, MemoryError.

        >>> marloxio.read("pressure.raw").samples[:2]
        array([2.49275185, 2.51319926])
        """
        a = self._samples
        if a is None:
            a = self._samples = as_array(reading(self.path, self._recording.samples))
        return a

    @property
    def time(self) -> npt.NDArray[np.float64]:
        """The time axis, float64, read-only: ``i * dt + time_offset`` for
        sample i, exactly as the reader computes it (made on first use).
        Raises RawFileError when the interval or the offset does not read.

        >>> marloxio.read("pressure.raw").time[:3]
        array([0.   , 0.001, 0.002])
        """
        t = self._time
        if t is None:
            try:
                block = self._recording.time()
            except _core.ReaderError as e:
                raise RawFileError(self.path, str(e)) from None
            t = self._time = as_array(block)
        return t

    def __len__(self) -> int:
        return len(self._recording)

    # --- ranges, decoded when asked

    def _range(self, start: int | None, stop: int | None) -> tuple[int, int]:
        """[start, stop) as slices count (None: the end, negative: from the
        end, stop before start: nothing), within the samples: IndexError
        for an end beyond them, which a slice would cut silently."""
        n = len(self)
        first = 0 if start is None else operator.index(start)
        last = n if stop is None else operator.index(stop)
        a = first + n if first < 0 else first
        b = last + n if last < 0 else last
        if not (0 <= a <= n and 0 <= b <= n):
            raise IndexError(f"samples {start}:{stop} are beyond the {n} of '{path_text(self.path)}'")
        return a, max(a, b)

    def read_samples(self, start: int | None = 0, stop: int | None = None) -> npt.NDArray[np.float64]:
        """Samples start .. stop - 1 as a new float64 array, decoded from the
        file alone (or taken from ``samples`` once that is there): bit for
        bit ``samples[start:stop]``. Bounds count as a slice's (None: the
        end; negative: from the end; stop before start: empty), but one
        beyond the samples raises IndexError instead of being cut. Raises
        RawFileError when the file cannot be read any more.

        >>> ch = marloxio.read("pressure.raw")
        >>> ch.read_samples(1000, 1003)
        array([2.49824519, 2.49885556, 2.50648518])
        """
        a, b = self._range(start, stop)
        out = np.empty(b - a, dtype=np.float64)
        reading(self.path, lambda: self._recording.fill_samples(a, out))
        return out

    def read_time(self, start: int | None = 0, stop: int | None = None) -> npt.NDArray[np.float64]:
        """The times of samples start .. stop - 1 (bounds as read_samples()),
        a new float64 array: bit for bit ``time[start:stop]``. Raises
        RawFileError when the interval or the offset does not read.

        >>> marloxio.read("pressure.raw").read_time(-2)
        array([1.998, 1.999])
        """
        a, b = self._range(start, stop)
        out = np.empty(b - a, dtype=np.float64)
        reading(self.path, lambda: self._recording.fill_time(a, out))
        return out

    def iter_chunks(self, size: int) -> Iterator[tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]]:
        """(time, values) pairs of new float64 arrays for consecutive ranges
        of at most `size` samples, from the first sample to the last, each
        decoded when its turn comes: the channel goes by in the memory of
        the chunks kept. Raises ValueError for a size below 1, RawFileError
        as read_time() and read_samples() do.

        >>> for t, v in marloxio.read("pressure.raw").iter_chunks(500):
        ...     print(len(t), round(v.max(), 3))
        500 3.006
        500 3.005
        500 3.008
        500 3.009
        """
        size = operator.index(size)
        if size < 1:
            raise ValueError(f"a chunk holds at least 1 sample, not {size}")
        return self._chunks(size)

    def _chunks(self, size: int) -> Iterator[tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]]:
        n = len(self)
        try:
            for start in range(0, n, size):
                stop = min(n, start + size)
                yield self.read_time(start, stop), self.read_samples(start, stop)
        finally:
            self._recording.close()

    def _pieces(self, rows: int) -> Iterator[tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]]:
        """(time, values) of consecutive ranges of at most `rows` samples,
        decoded into two buffers that are used again for the next range:
        for writers that are done with a piece when they ask for the next.
        The time axis is checked first, so a channel without samples fails
        as its time does."""
        n = len(self)
        rows = max(1, min(rows, n))
        times = np.empty(rows, dtype=np.float64)
        values = np.empty(rows, dtype=np.float64)
        recording = self._recording
        reading(self.path, lambda: recording.fill_time(0, times[:0]))
        try:
            for start in range(0, n, rows):
                t, v = times[:min(rows, n - start)], values[:min(rows, n - start)]
                reading(self.path, lambda: recording.fill_time(start, t))
                reading(self.path, lambda: recording.fill_samples(start, v))
                yield t, v
        finally:
            recording.close()

    def overview(self, bins: int, start: float | None = None, stop: float | None = None, *,
                 index: bool = False) -> Overview:
        """First, last, minimum and maximum of the samples in each of `bins`
        bins (fewer when the range holds fewer samples: one sample each), for
        drawing at one pixel column per bin; made from the file (mapped, on
        several threads for big ranges), exact: as numbers what numpy finds
        over each bin's samples. The range: samples with start <= time <=
        stop on the time axis (None: the first, the last), or with
        ``index=True`` positions as read_samples() takes them. See
        :class:`marloxio.Overview`.

        >>> o = marloxio.read("pressure.raw").overview(2000, 0.5, 1.0)
        >>> len(o), o.exact
        (501, True)
        """
        return overview(self, bins, start, stop, index=index)

    def _write_table(self, path: str | bytes) -> None:
        """marlox-convert's table of this file, the same bytes, made block by
        block from the file; OSError naming `path` when it cannot be written."""
        reading(self.path, lambda: self._recording.write_table(path))

    def __array__(self, dtype: npt.DTypeLike | None = None, copy: bool | None = None) -> npt.NDArray[Any]:
        a = self.samples
        if dtype is not None and np.dtype(dtype) != a.dtype:
            if copy is False:
                raise ValueError("the samples are float64: another dtype needs a copy")
            return a.astype(dtype)
        return a.copy() if copy else a

    def __repr__(self) -> str:
        unit = f" [{self.unit}]" if self.unit is not None else ""
        every = f"every {self.dt!r} {self.time_unit or ''}".rstrip() if self.dt is not None else "interval unknown"
        start = self.start_time.isoformat(sep=" ") if self.start_time is not None else "start unknown"
        cut = ", incomplete" if not self.complete else ""
        return (f"<marloxio.Channel {self.name!r}{unit}: {len(self)} samples {every}, {start}{cut}, "
                f"from '{path_text(self.path)}'>")

    # --- conversions

    def _attrs(self) -> dict[str, Any]:
        return {"unit": self.unit, "time_unit": self.time_unit, "dt": self.dt,
                "time_offset": self.time_offset, "start_time": self.start_time, "path": self.path}

    def _datetimes(self) -> npt.NDArray[np.datetime64]:
        """start_time + time as datetime64[ns], each time rounded to the
        nearest nanosecond."""
        where = path_text(self.path)
        if self.start_time is None:
            raise ValueError(f"'{where}' has no start time, which index='datetime' needs")
        ns_per_unit = _NS_PER_UNIT.get(self.time_unit or "")
        if ns_per_unit is None:
            raise ValueError(f"time unit {self.time_unit!r} of '{where}' is not one of "
                             f"{', '.join(_NS_PER_UNIT)}")
        start = int(np.datetime64(self.start_time, "ns").astype(np.int64))
        ns = np.rint(self.time * float(ns_per_unit))
        limit = 2.0 ** 63
        if len(ns) and not (np.isfinite(ns).all() and -limit < ns.min() and ns.max() < limit
                            and -(2 ** 63) < start + int(ns.min()) and start + int(ns.max()) < 2 ** 63):
            raise ValueError(f"the times of '{where}' do not fit datetime64[ns] from its start time")
        return (start + ns.astype(np.int64)).view("datetime64[ns]")

    def to_pandas(self, index: Literal["time", "datetime"] = "time") -> pd.Series:
        """The samples as a pandas Series named after the channel, on the
        time axis (index "time", in the time unit) or, with
        ``index="datetime"``, on start_time + time (a DatetimeIndex; ValueError
        when the start time is unknown). ``attrs``: unit, time_unit, dt,
        time_offset, start_time, path. Needs pandas (``marlox[pandas]``). The
        arrays are not copied; with pandas' copy-on-write (pandas 3) the
        first change of a value copies them, before that (pandas 2) the
        Series is read-only.

        >>> s = marloxio.read("pressure.raw").to_pandas()
        >>> s.index.name, s.attrs["unit"]
        ('time', 'bar')
        """
        pd_ = require("pandas", "pandas", "Channel.to_pandas()")
        if index == "time":
            axis = pd_.Index(self.time, name="time", copy=False)
        elif index == "datetime":
            axis = pd_.DatetimeIndex(self._datetimes(), name="time")
        else:
            raise ValueError(f"index must be 'time' or 'datetime', not {index!r}")
        # The samples are the reader's read-only memory. The Series handed
        # out is a shallow copy of one that stays alive with it: under
        # pandas' copy-on-write the first write into either copies the
        # values, so the Series can be changed like any other and the
        # channel's samples stay as read.
        base = pd_.Series(self.samples, index=axis, name=self.name, copy=False)
        series = base.copy(deep=False)
        series._marloxio_base = base
        series.attrs.update(self._attrs())
        return series

    def to_arrow(self) -> pa.Table:
        """A pyarrow Table of two float64 columns, "time" and the channel's
        name, over the same memory. The value field's metadata holds unit and
        time_unit; the schema's dt, time_offset (shortest round-trip text),
        start_time (ISO 8601, as the summary has it) and source (the path's
        bytes); a field that does not read is left out. Raises RawFileError
        when the time axis does not read. Needs pyarrow (``marlox[arrow]``).

        >>> t = marloxio.read("pressure.raw").to_arrow()
        >>> t.column_names, t.schema.metadata[b"dt"]
        (['time', 'Pressure'], b'0.001')
        """
        pa_ = require("pyarrow", "arrow", "Channel.to_arrow()")
        return pa_.Table.from_arrays([pa_.array(self.time), pa_.array(self.samples)], schema=self._schema(pa_))

    def _schema(self, pa_: ModuleType) -> pa.Schema:
        """The schema of to_arrow()'s table, with its metadata."""
        field_meta = {k: v for k, v in (("unit", self.unit), ("time_unit", self.time_unit)) if v is not None}
        start = self._summary.get("start_time")
        schema_meta: dict[str, str | bytes] = {k: v for k, v in (
            ("dt", None if self.dt is None else repr(self.dt)),
            ("time_offset", None if self.time_offset is None else repr(self.time_offset)),
            ("start_time", start if isinstance(start, str) else None),
            ("source", os.fsencode(self.path))) if v is not None}
        value = pa_.field(self.name if self.name is not None else "value", pa_.float64(),
                          metadata=field_meta or None)
        schema: pa.Schema = pa_.schema([pa_.field("time", pa_.float64()), value], metadata=schema_meta)
        return schema

    def to_parquet(self, path: StrOrBytesPath, *, compression: str = "zstd") -> None:
        """Writes :meth:`to_arrow`'s table as a Parquet file (zstd), its
        metadata kept, one row group of 2**20 rows at a time decoded from the
        file: memory stays the same whatever the recording's length. The
        file is written under a temporary name beside `path` and renamed
        when complete. Raises RawFileError when the time axis does not read.
        Needs pyarrow (``marlox[arrow]``).

        >>> marloxio.read("pressure.raw").to_parquet("pressure.parquet")
        """
        pa_ = require("pyarrow", "arrow", "Channel.to_parquet()")
        require("pyarrow.parquet", "arrow", "Channel.to_parquet()")
        schema = self._schema(pa_)
        write_replacing(path, lambda tmp: write_parquet(self, tmp, schema, compression=compression))


def write_parquet(ch: Channel, where: str | bytes, schema: pa.Schema, *, compression: str = "zstd",
                  use_dictionary: bool | list[str] = True, column_encoding: dict[str, str] | None = None,
                  labels: Callable[[int], list[Any]] | None = None,
                  before_group: Callable[[], None] | None = None) -> None:
    """The channel's rows as a Parquet file at `where` (a path of text, or of
    bytes, which pyarrow takes only as an open file), a row group of at most
    ROW_GROUP_ROWS rows at a time from Channel._pieces(): the columns time
    and values, after labels(rows) when given; before_group() runs before
    each group. The table of to_parquet() and of marlox-export's Parquet."""
    pa_ = require("pyarrow", "arrow", "Channel.to_parquet()")
    pq = require("pyarrow.parquet", "arrow", "Channel.to_parquet()")

    def write(sink: Any) -> None:
        with pq.ParquetWriter(sink, schema, compression=compression, use_dictionary=use_dictionary,
                              column_encoding=column_encoding) as writer:
            for time, values in ch._pieces(ROW_GROUP_ROWS):
                if before_group is not None:
                    before_group()
                rows = len(time)
                # The writer is done with the pieces when write_batch returns
                # (the batch is a whole row group), so their buffers can be
                # filled again.
                columns = [pa_.array(time), pa_.array(values)]
                if labels is not None:
                    columns[:0] = labels(rows)
                writer.write_batch(pa_.record_batch(columns, schema=schema), row_group_size=rows)

    if isinstance(where, str):
        write(where)
    else:
        with open(where, "wb") as f:
            write(f)


def read(path: StrOrBytesPath, *, encoding: str | None = None) -> Channel:
    """Opens the channel of a raw file (str, bytes or os.PathLike) and reads
    its keys, the interpreter lock released meanwhile; no sample is decoded
    until asked for (Channel.samples, read_samples(), ...).

    Raises FileNotFoundError, IsADirectoryError, PermissionError (errno and
    filename set) before the reader runs, RawFileError for a file the reader
    rejects, ValueError for a path with a zero byte, MemoryError.

    >>> ch = marloxio.read("pressure.raw")
    >>> ch.samples.dtype, ch.time[1]
    (dtype('float64'), np.float64(0.001))
    """
    return Channel(path, encoding=encoding)


def info(path: StrOrBytesPath) -> dict[str, Any]:
    """What ``marlox-info --json`` writes for the file, as a dict: path, name,
    unit, time_unit, interval, time_offset, start_time, comment, type_code,
    bits, samples, first_time, last_time, minimum, maximum, complete,
    warnings. Texts are str with undecodable bytes as lone surrogates
    (``os.fsencode``-style); "nan", "inf" and "-inf" are strings. Raises as
    :func:`read` does.

    The samples are decoded a block at a time for minimum and maximum, in
    memory that does not grow with the file.

    >>> marloxio.info("pressure.raw")["samples"]
    2000
    """
    recording, fspath = open_recording(path)
    summary: dict[str, Any] = json.loads(reading(fspath, recording.info_json))
    return summary
