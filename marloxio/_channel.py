"""One raw file's channel: read(), info() and the class Channel."""

from __future__ import annotations

import datetime
import importlib
import json
import os
import re
import secrets
from collections.abc import Callable
from types import ModuleType
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import numpy.typing as npt

from . import _core
from ._errors import RawFileError, StrOrBytesPath, path_text

if TYPE_CHECKING:
    import pandas as pd
    import pyarrow as pa

__all__ = ["Channel", "info", "read"]


def require(module: str, extra: str, user: str) -> ModuleType:
    """An optional dependency, imported when a method first needs it."""
    try:
        return importlib.import_module(module)
    except ImportError as e:
        raise ImportError(f"{user} needs {module.split('.')[0]}, which is not installed: "
                          f"pip install 'marlox[{extra}]'") from e


def open_recording(path: StrOrBytesPath) -> tuple[_core.Recording, str | bytes]:
    """The file read by the core, and the path as given (os.fspath)."""
    fspath = os.fspath(path)
    try:
        return _core.Recording(fspath), fspath
    except _core.ReaderError as e:
        raise RawFileError(fspath, str(e)) from None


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
        self._recording = recording
        self._summary = s
        self._time: npt.NDArray[np.float64] | None = None
        self._samples: npt.NDArray[np.float64] = as_array(recording.samples())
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
        # The reader has read both to decode the samples.
        self.type_code = int(s["type_code"])
        self.bits = int(s["bits"])
        # A summary without the flag cannot tell; it says nothing against the file.
        self.complete = bool(s.get("complete", True))
        self.warnings = list(s.get("warnings", []))

    # --- the arrays

    @property
    def samples(self) -> npt.NDArray[np.float64]:
        """The samples, float64, read-only: bit for bit the reader's values,
        in the reader's own memory.

        >>> marloxio.read("pressure.raw").samples[:2]
        array([2.49275185, 2.51319926])
        """
        return self._samples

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

    def __array__(self, dtype: npt.DTypeLike | None = None, copy: bool | None = None) -> npt.NDArray[Any]:
        a = self._samples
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
        base = pd_.Series(self._samples, index=axis, name=self.name, copy=False)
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
        field_meta = {k: v for k, v in (("unit", self.unit), ("time_unit", self.time_unit)) if v is not None}
        start = self._summary.get("start_time")
        schema_meta: dict[str, str | bytes] = {k: v for k, v in (
            ("dt", None if self.dt is None else repr(self.dt)),
            ("time_offset", None if self.time_offset is None else repr(self.time_offset)),
            ("start_time", start if isinstance(start, str) else None),
            ("source", os.fsencode(self.path))) if v is not None}
        value = pa_.field(self.name if self.name is not None else "value", pa_.float64(),
                          metadata=field_meta or None)
        schema = pa_.schema([pa_.field("time", pa_.float64()), value], metadata=schema_meta)
        return pa_.Table.from_arrays([pa_.array(self.time), pa_.array(self._samples)], schema=schema)

    def to_parquet(self, path: StrOrBytesPath, *, compression: str = "zstd") -> None:
        """Writes :meth:`to_arrow`'s table as a Parquet file (zstd), its
        metadata kept. The file is written under a temporary name beside
        `path` and renamed when complete. Needs pyarrow (``marlox[arrow]``).

        >>> marloxio.read("pressure.raw").to_parquet("pressure.parquet")
        """
        pq = require("pyarrow.parquet", "arrow", "Channel.to_parquet()")
        table = self.to_arrow()

        def write(tmp: str | bytes) -> None:
            if isinstance(tmp, str):
                pq.write_table(table, tmp, compression=compression)
            else:
                # pyarrow takes text paths only; an open file takes any bytes.
                with open(tmp, "wb") as f:
                    pq.write_table(table, f, compression=compression)

        write_replacing(path, write)


def read(path: StrOrBytesPath, *, encoding: str | None = None) -> Channel:
    """Reads the channel of a raw file (str, bytes or os.PathLike), once, the
    interpreter lock released meanwhile.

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

    >>> marloxio.info("pressure.raw")["samples"]
    2000
    """
    recording, _ = open_recording(path)
    summary: dict[str, Any] = json.loads(recording.summary_json())
    return summary
